#include "tevik/log/commands/liveshare.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/logging/logger.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/allocator.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {
namespace {

namespace asio = boost::asio;
using runtime::Task;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

logging::Logger& liveshare_logger() {
    static const auto logger = logging::getLogger("tevik.log.commands.liveshare");
    return *logger;
}

// The "files" reply with `listing`, the JSON text of a listing.
sio::Message files_reply(const std::string& nsp, const std::string& listing) {
    return sio::Message(nsp, "liveview", [&listing](std::string& json) {
        // Room for the whole text at once: grown piece by piece, the text of a large listing
        // would hold up to twice its size for as long as every client's queue holds it.
        json.reserve(json.size() + listing.size() + 32);
        json += R"({"cmd":"files","data":)";
        json += listing;
        json += '}';
    });
}

// One walk of the run directory below `runinfo`, as the "files" reply of its listing.
Task<sio::Message> walk_run_directory(std::shared_ptr<RunInfoFileHandler> runinfo, std::string nsp) {
    liveshare_logger().debug("Walking the run directory");
    const std::string listing = co_await runinfo->listing_text();
    liveshare_logger().debug("Walked the run directory: %s bytes of listing",
                             py::grouped(static_cast<std::int64_t>(listing.size())));
    co_return files_reply(nsp, listing);
}

} // namespace

Task<void> give_back_freed_memory() {
    try {
        co_await runtime::give_back_freed_memory();
    } catch (...) {
        runtime::rethrow_if_cancelled(std::current_exception());
        co_return;
    }
    liveshare_logger().debug("Gave the freed memory back to the system");
}

sio::Message testsuite_reply(const std::string& nsp, const parser::KeptTestSuite::View& sections) {
    return sio::Message(nsp, "liveview", [&sections](std::string& json) {
        json += R"({"cmd":"get_testsuite","data":{"event":"get_testsuite","sections":[)";
        bool first = true;
        sections.each([&](const Json& record) {
            if (!std::exchange(first, false)) json += ',';
            append_json(json, record);
        });
        json += "]}}";
    });
}

sio::Message testsuite_reply(const std::string& nsp, const Json& sections) {
    return sio::Message(nsp, "liveview", [&sections](std::string& json) {
        json += R"({"cmd":"get_testsuite","data":{"event":"get_testsuite","sections":)";
        append_json(json, sections);
        json += "}}";
    });
}

Task<KeptSuiteReply::Encoded> KeptSuiteReply::current() {
    const auto turn = co_await turn_.lock();
    const auto version = kept_->version();
    if (!last_ || last_->version != version) {
        // Let go of first: the suite's last text and a new one are not held side by side.
        last_.reset();
        auto job = [nsp = nsp_, sections = kept_->sections()] { return testsuite_reply(nsp, sections); };
        sio::Message encoded = co_await runtime::run_blocking(std::move(job));
        last_.emplace(Encoded{version, std::move(encoded)});
    }
    co_return *last_;
}

SharedWork::SharedWork() : done(runtime::io(), asio::steady_timer::time_point::max()) {}

Task<void> SharedWork::run(Task<sio::Message> work, const std::function<void()>& over) {
    outcome.emplace(co_await runtime::settle(std::move(work)));
    over();
    done.cancel();
}

Task<void> SharedWork::settled() {
    while (!outcome) co_await done.async_wait(use_tuple);
}

Task<sio::Message> SharedWork::result() {
    co_await settled();
    co_return outcome->value();
}

// --- Snapshots -------------------------------------------------------------------------

Task<sio::Message> SnapshotFlights::share(std::function<Task<sio::Message>()> take, Late late) {
    const auto asked = joins;
    auto flight = flying;
    if (!flight) {
        flight = flying = std::make_shared<Flight>(joins, std::move(late));
        // Not the asker's task: its askers share it, whichever of them goes first.
        runtime::spawn(fly(shared_from_this(), flight, take()));
    }
    co_await flight->settled();
    if (flight->joins >= asked) co_return flight->outcome->value();
    co_return co_await late_reply(flight);
}

Task<void> SnapshotFlights::fly(std::shared_ptr<SnapshotFlights> self, std::shared_ptr<Flight> flight,
                                Task<sio::Message> take) {
    co_await flight->run(std::move(take), [&] {
        if (self->flying == flight) self->flying.reset();
    });
}

namespace {

Task<void> make_late_reply(std::shared_ptr<SnapshotFlights::Flight> flight) {
    co_await flight->late_reply->run(flight->late(flight->outcome->value()), [] {});
}

} // namespace

Task<sio::Message> SnapshotFlights::late_reply(std::shared_ptr<Flight> flight) {
    if (!flight->outcome->ok()) co_return flight->outcome->value(); // its failure, raised
    if (!flight->late_reply) {
        flight->late_reply = std::make_shared<SharedWork>();
        runtime::spawn(make_late_reply(flight));
    }
    co_return co_await flight->late_reply->result();
}

// --- Listings --------------------------------------------------------------------------

struct ListingWalk : SharedWork {
    explicit ListingWalk(ListingLoop::Clock::time_point began) : began(began) {}
    ListingLoop::Clock::time_point began;
};

ListingLoop::ListingLoop(Clock::time_point due) : next_(due), timer_(runtime::io()) {}

bool ListingLoop::due() const { return Clock::now() >= next_; }

Task<void> ListingLoop::pause() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(use_tuple);
}

void ListingLoop::cancel() { timer_.cancel(); }

ListingWalks::ListingWalks(Walker walker, std::chrono::milliseconds interval)
    : walker_(std::move(walker)), interval_(interval) {}

std::shared_ptr<ListingLoop> ListingWalks::loop(Clock::time_point due) {
    has_loops(); // the loops gone are forgotten here too
    auto loop = std::make_shared<ListingLoop>(due);
    loops_.push_back(loop);
    return loop;
}

void ListingWalks::wake() {
    for (const auto& each : loops_)
        if (const auto loop = each.lock()) loop->cancel();
}

Task<sio::Message> ListingWalks::listing(std::shared_ptr<ListingLoop> loop) {
    // Named, not a temporary of the co_await: g++ 12 frees a temporary argument too early.
    const auto taken = walk();
    co_return co_await outcome(taken, loop.get());
}

Task<std::optional<sio::Message>> ListingWalks::due_listing(std::shared_ptr<ListingLoop> loop) {
    if (!loop->due()) co_return std::nullopt;
    // A loop's first listing is its command's: of a walk under way or begun for it.
    const bool fresh = loop->had_ && newest_ && newest_->began > *loop->had_ &&
                       (!newest_->outcome || Clock::now() < newest_->began + interval_);
    const auto taken = fresh ? newest_ : walk();
    co_return co_await outcome(taken, loop.get());
}

std::shared_ptr<ListingWalk> ListingWalks::walk() {
    if (newest_ && !newest_->outcome) return newest_;
    const auto walk = newest_ = std::make_shared<ListingWalk>(Clock::now());
    ++walks_;
    // Not the asker's task: every client it serves shares it, whichever asked first.
    runtime::spawn(run(shared_from_this(), walk, walker_()));
    return walk;
}

Task<sio::Message> ListingWalks::outcome(std::shared_ptr<ListingWalk> walk, ListingLoop* loop) {
    co_await walk->settled();
    if (loop) {
        loop->had_ = walk->began;
        loop->next_ = walk->began + interval_;
    }
    co_return walk->outcome->value();
}

void ListingWalks::forget(const ListingLoop& gone) {
    std::erase_if(loops_, [&gone](const std::weak_ptr<ListingLoop>& each) {
        const auto loop = each.lock();
        return !loop || loop.get() == &gone;
    });
    if (!loops_.empty() || !newest_ || !newest_->outcome) return;
    // No loop to hand the newest listing to: it goes, and with it what the clients have read.
    newest_.reset();
    runtime::spawn(give_back_freed_memory());
}

bool ListingWalks::has_loops() {
    std::erase_if(loops_, [](const std::weak_ptr<ListingLoop>& loop) { return loop.expired(); });
    return !loops_.empty();
}

Task<void> ListingWalks::run(std::shared_ptr<ListingWalks> self, std::shared_ptr<ListingWalk> walk,
                             Task<sio::Message> work) {
    co_await walk->run(std::move(work), [&] {
        if (walk->outcome->ok()) self->listing_size_ = walk->outcome->value().size();
        // Kept only for loops to come: the commands that asked have the walk.
        if (self->newest_ == walk && !self->has_loops()) self->newest_.reset();
    });
    // What the walk freed, on whichever worker it ran, and the listings before it that every
    // client has read by now: a heap keeps what its thread freed, so that walks landing on one
    // worker after another would each hold a listing's peak there for good.
    co_await give_back_freed_memory();
    liveshare_logger().debug("Gave back what the walk freed");
}

// --- The clients' "files" --------------------------------------------------------------

Json failed_command_reply(const Json& cmd, std::exception_ptr failure) {
    const std::string text = "Encounter exception while handling cmd " + py::str(cmd) + ".";
    return Json{{"cmd", "error"}, {"received_cmd", cmd}, {"data", text + " " + py::failure_text(failure)}};
}

Task<void> ChannelClient::answer(sio::Server& sio, Build build) {
    const auto turn = co_await answering_.lock();
    if (gone) co_return; // what waited for its turn is of no use now
    std::optional<sio::Message> reply = co_await build();
    if (reply) co_await sio.emit(std::move(*reply), sid);
}

Listings::Listings(sio::Server& sio, std::string nsp, std::shared_ptr<RunInfoFileHandler> runinfo,
                   std::chrono::milliseconds interval, std::function<Run()> run)
    : sio_(sio),
      nsp_(nsp),
      run_(std::move(run)),
      walks_(std::make_shared<ListingWalks>(
          [runinfo = std::move(runinfo), nsp = std::move(nsp)] { return walk_run_directory(runinfo, nsp); },
          interval)) {}

void Listings::wake() { walks_->wake(); }

Task<bool> Listings::send_listing(std::shared_ptr<ChannelClient> client, std::shared_ptr<ListingLoop> loop) {
    bool ended = false;
    co_await client->answer(sio_, [this, &client, &loop, &ended]() -> Task<std::optional<sio::Message>> {
        // Once the client has read the listing before: then the newest is chosen for it.
        co_await sio_.room_for(client->sid, nsp_, walks_->listing_size());
        if (client->gone) co_return std::nullopt;
        std::optional<sio::Message> listing;
        if (loop)
            listing = co_await walks_->due_listing(loop);
        else
            listing = co_await walks_->listing(client->files);
        // Nothing once the run has ended meanwhile: "terminate" has gone out before.
        ended = client->gone || run_() == Run::ended;
        if (ended) co_return std::nullopt;
        co_return listing;
    });
    co_return !ended && !client->gone;
}

Task<void> Listings::files(std::shared_ptr<ChannelClient> client) {
    if (run_() == Run::ended) co_return;
    // Once the reporter is gone nothing tells of the run directory's changes: a listing for
    // each command, no loop. While the client's loop runs, a later command is answered on its
    // own, so that it has an answer of its own (a listing, or the failure that says why there
    // is none) also while the loop's listing fails, and the loop's interval goes on from it.
    if (run_() == Run::reporter_gone || client->files) {
        co_await send_listing(client);
        co_return;
    }
    const auto loop = walks_->loop();
    client->files = loop;
    // However the loop ends, the client may start another one.
    struct LoopEnd {
        std::shared_ptr<ChannelClient> client;
        std::shared_ptr<ListingLoop> loop;
        std::shared_ptr<ListingWalks> walks;
        ~LoopEnd() {
            if (client->files == loop) client->files.reset();
            walks->forget(*loop);
        }
    } loop_end{client, loop, walks_};
    // The client's state is tested first: once it has left, the channel may be gone too.
    const auto goes_on = [this, client] { return !client->gone && run_() == Run::going; };
    while (goes_on()) {
        std::exception_ptr failure;
        try {
            if (!co_await send_listing(client, loop)) break;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_await fail_round(client, failure);
        // A later "files" moves the next listing on; the client's leaving, the run's end and
        // the reporter's going cancel the pause.
        while (goes_on() && !loop->due()) co_await loop->pause();
    }
}

Task<void> Listings::fail_round(std::shared_ptr<ChannelClient> client, std::exception_ptr failure) {
    runtime::rethrow_if_cancelled(failure);
    // A listing past its bounds would fail at every interval, each time after a walk of as
    // much as the bounds allow: the loop ends, with the command's error.
    try {
        std::rethrow_exception(failure);
    } catch (const py::ValueError&) {
        throw;
    } catch (...) {}
    // Any other failure (the run directory unreadable for a while) fails this round alone: the
    // client is told why, and its loop lists again at its next interval.
    liveshare_logger().debug("A listing of the files loop failed:", logging::ExcInfo(failure));
    ChannelClient::Build error = [&]() -> Task<std::optional<sio::Message>> {
        co_return sio::Message(nsp_, "liveview", sio::args(failed_command_reply("files", failure)));
    };
    co_await client->answer(sio_, std::move(error));
}

} // namespace tevik::log::commands
