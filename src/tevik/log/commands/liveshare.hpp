#pragma once
// Work that the clients of the live channel (livecore.hpp) share: done once for all who ask
// while it is under way, however many they are, so that a crowd of pages costs what one does
// (a snapshot of the test suite, the kept suite's reply); the listings of the run directory
// that every client's "files" gets, their loops and what each is sent when; and the memory
// such work freed, given back.
//
//   auto snapshots = std::make_shared<SnapshotFlights>();
//   ++snapshots->joins;                                         // a client joined
//   sio::Message reply = co_await snapshots->share(take, late); // the snapshot in flight, or take()'s
//
//   Listings listings(sio, "/liveview", runinfo, FILES_INTERVAL, [&] { return Listings::Run::going; });
//   co_await listings.files(client);                      // "files": a listing, then its loop
//   listings.wake();                                      // the run ended: the loops end now
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "tevik/log/commands/parser/live.hpp"
#include "tevik/log/commands/runinfo.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::log::commands {

// Hands the memory freed back to the system, on the pool (runtime::give_back_freed_memory),
// with a debug line once it is done, after work whose memory will not be asked for again soon;
// a failure (the pool stopping) is dropped: nobody waits for it.
runtime::Task<void> give_back_freed_memory();

// The "get_testsuite" message of `sections` (LiveSectionRecord maps, as the kept suite holds
// them or as a list) on namespace `nsp`: {cmd: "get_testsuite", data: {event: "get_testsuite",
// sections}}. Written straight into the message: a large suite is never copied on the way.
sio::Message testsuite_reply(const std::string& nsp, const parser::KeptTestSuite::View& sections);
sio::Message testsuite_reply(const std::string& nsp, const Json& sections);

// The "get_testsuite" message of the kept suite as it stands: encoded on the pool, once a
// version of the suite for all who ask meanwhile, and kept until the suite changes.
class KeptSuiteReply {
public:
    struct Encoded {
        std::uint64_t version; // of the suite it holds
        sio::Message message;
    };

    KeptSuiteReply(std::string nsp, std::shared_ptr<const parser::KeptTestSuite> kept)
        : nsp_(std::move(nsp)), kept_(std::move(kept)) {}
    KeptSuiteReply(const KeptSuiteReply&) = delete;
    KeptSuiteReply& operator=(const KeptSuiteReply&) = delete;

    // The message of the suite as it was when asked, or later.
    runtime::Task<Encoded> current();

private:
    std::string nsp_;
    std::shared_ptr<const parser::KeptTestSuite> kept_;
    runtime::AsyncLock turn_; // held while it encodes
    std::optional<Encoded> last_;
};

// One piece of work that many wait for, and its outcome once it is in.
struct SharedWork {
    SharedWork();
    // Runs `work` to its outcome, then `over` (the work is no longer under way), then wakes
    // every waiter.
    runtime::Task<void> run(runtime::Task<sio::Message> work, const std::function<void()>& over);
    // Completes once the outcome is in.
    runtime::Task<void> settled();
    // The outcome once it is in: its message, or its failure raised.
    runtime::Task<sio::Message> result();

    std::optional<runtime::Outcome<sio::Message>> outcome;
    boost::asio::steady_timer done; // cancelled once the outcome is in
};

// The test-suite snapshot being taken, which later askers wait for and share: one in flight at
// a time, so that a page waits for one snapshot at most. A snapshot begun before a client
// joined may lack the sections broadcast before the join, which that client never saw: such a
// client is answered once the snapshot is in with the reply that `late` makes of it (the suite
// as the channel keeps it then, the snapshot and every event since).
struct SnapshotFlights : std::enable_shared_from_this<SnapshotFlights> {
    // The reply for the clients that joined after the flight began, made of its snapshot's.
    using Late = std::function<runtime::Task<sio::Message>(sio::Message taken)>;

    struct Flight : SharedWork {
        Flight(std::uint64_t joins, Late late) : joins(joins), late(std::move(late)) {}
        std::uint64_t joins; // the clients joined when it began
        Late late;
        // Its late reply, made once for all who need it.
        std::shared_ptr<SharedWork> late_reply;
    };

    // The reply of the snapshot in flight, or of one `take` starts (`late` then serving it):
    // the snapshot's own when the asker joined before it began, else the late one.
    runtime::Task<sio::Message> share(std::function<runtime::Task<sio::Message>()> take, Late late);

    static runtime::Task<void> fly(std::shared_ptr<SnapshotFlights> self, std::shared_ptr<Flight> flight,
                                   runtime::Task<sio::Message> take);
    // The flight's late reply, made by the first who needs it; the flight's failure, when it
    // failed.
    static runtime::Task<sio::Message> late_reply(std::shared_ptr<Flight> flight);

    std::uint64_t joins = 0;
    std::shared_ptr<Flight> flying;
};

class ListingWalks;
// A walk of the run directory, under way or done.
struct ListingWalk;

// One client's loop of listings: when its next listing is due, and what pauses it until then.
class ListingLoop {
public:
    using Clock = boost::asio::steady_timer::clock_type;

    explicit ListingLoop(Clock::time_point due);

    // Whether its next listing is due.
    bool due() const;
    // Waits until the loop is due, or cancel() is called.
    runtime::Task<void> pause();
    // Ends a pause now (the client left, the run ended): its owner looks whether to go on.
    void cancel();

private:
    friend class ListingWalks;
    Clock::time_point next_;
    // When the walk of its last listing began; none before its first.
    std::optional<Clock::time_point> had_;
    boost::asio::steady_timer timer_;
};

// The walks of the run directory whose listings every client's "files" shares: at most one
// walk under way, its listing one text for all who get it, however many ask.
//
// A "files" command gets the listing of the walk under way, or of one begun for it: never of a
// walk that ended before it came. A client's loop is due an interval after the walk of its
// last listing began. Once due (and its client has read what it was sent before) it gets the
// newest walk's listing, under way or done, when that walk began after the one of its last
// listing and less than an interval ago; else it begins a walk. So a walk for the loops begins
// only once the newest is an interval old, however long a walk takes and however slowly each
// client reads: the loops take their listings from the same walks, one an interval for all of
// them, and a client that read long gets the newest listing when it is done.
class ListingWalks : public std::enable_shared_from_this<ListingWalks> {
public:
    using Clock = ListingLoop::Clock;
    // One walk of the run directory, as the "files" reply that carries its listing.
    using Walker = std::function<runtime::Task<sio::Message>()>;

    ListingWalks(Walker walker, std::chrono::milliseconds interval);

    // A loop of listings, due at `due`; it takes walks until it goes.
    std::shared_ptr<ListingLoop> loop(Clock::time_point due = Clock::now());
    // The listing for a "files" command: of the walk under way, or of one begun now. With the
    // asking client's `loop`, that walk serves the loop too: its next listing is due an
    // interval after the walk began.
    runtime::Task<sio::Message> listing(std::shared_ptr<ListingLoop> loop = {});
    // The loop's listing once it is due: the newest walk's, or of one begun now (see above);
    // its first, its command's, as listing()'s; none when it is not due (a command's listing
    // came meanwhile). A walk that fails fails this listing alone: the loop is due again an
    // interval after the walk began.
    runtime::Task<std::optional<sio::Message>> due_listing(std::shared_ptr<ListingLoop> loop);

    // Ends the pause of every loop now: its owner looks whether to go on.
    void wake();
    // A loop has ended. Once none is left, the newest listing goes, and the memory freed goes
    // back to the system.
    void forget(const ListingLoop& loop);
    // The size of the newest listing (0 before the first): about what the next one takes.
    std::size_t listing_size() const noexcept { return listing_size_; }

    // The walks begun so far.
    std::uint64_t walks() const noexcept { return walks_; }

private:
    // The walk under way, or a new one.
    std::shared_ptr<ListingWalk> walk();
    // Whether a loop is left (those gone forgotten).
    bool has_loops();
    // The walk's outcome, once it is in; `loop`, when given, is due again an interval after it
    // began.
    runtime::Task<sio::Message> outcome(std::shared_ptr<ListingWalk> walk, ListingLoop* loop);
    static runtime::Task<void> run(std::shared_ptr<ListingWalks> self, std::shared_ptr<ListingWalk> walk,
                                   runtime::Task<sio::Message> work);

    Walker walker_;
    std::chrono::milliseconds interval_;
    // The walk begun last, under way or done: the loops due take its listing while it is fresh.
    std::shared_ptr<ListingWalk> newest_;
    std::vector<std::weak_ptr<ListingLoop>> loops_;
    std::size_t listing_size_ = 0;
    std::uint64_t walks_ = 0;
};

// The "error" that answers a failed command `cmd` (the value the client sent): it names the
// command and says why. A round of a "files" loop whose listing failed is answered so too.
Json failed_command_reply(const Json& cmd, std::exception_ptr failure);

// A client of the live channel, as the work its clients share sees it.
struct ChannelClient {
    // A reply built once the client's turn has come; none: nothing to send.
    using Build = std::function<runtime::Task<std::optional<sio::Message>>()>;

    explicit ChannelClient(std::string sid) : sid(std::move(sid)) {}

    // One reply to the client, built by `build` once the client's earlier replies built so
    // have gone into its queue: a client has one such reply in the making at a time (a stored
    // log, a listing), however many commands it sends, so that what they hold stays within its
    // budget. Nothing once the client has left.
    runtime::Task<void> answer(sio::Server& sio, Build build);

    const std::string sid;
    // Its "files" loop while one runs: its pause is cancelled when the client leaves, and its
    // next listing moved on when it asks for the files again.
    std::shared_ptr<ListingLoop> files;
    bool gone = false;

private:
    // Held while one of its replies is in the making.
    runtime::AsyncLock answering_;
};

// The "files" command of every client: the run directory's listing now, then, while the run
// goes on, again every interval, from walks that the clients share (ListingWalks).
class Listings {
public:
    // Where the run stands: its reporter connected, the run ended (or the viewer cleans up), or
    // its reporter gone before the end.
    enum class Run { going, ended, reporter_gone };

    // Lists `runinfo`'s directory for the clients of namespace `nsp` of `sio`, every `interval`
    // while `run` says the run goes on.
    Listings(sio::Server& sio, std::string nsp, std::shared_ptr<RunInfoFileHandler> runinfo,
             std::chrono::milliseconds interval, std::function<Run()> run);

    // "files": the run directory's listing now and every interval while the run goes on and
    // the client stays; nothing once the run has ended, one listing once the reporter is gone.
    // One loop a client: a later "files" while its loop runs is answered at once (or fails on
    // its own), and the loop's next listing comes an interval after it. A walk under way
    // answers every "files" that comes meanwhile, and the loops share their walks. A listing
    // that fails fails its round: the client gets the "error" of a failed command, and its loop
    // lists again an interval after; a listing past its bounds (ValueError) ends the loop.
    runtime::Task<void> files(std::shared_ptr<ChannelClient> client);
    // Wakes every loop, which ends at once once the run has ended or the reporter is gone, not
    // an interval later.
    void wake();

    // The walks of the run directory begun so far.
    std::uint64_t walks() const noexcept { return walks_->walks(); }

private:
    // One listing to the client, once it has read the listing before (never two at once, and
    // never one it has no room for, so that no client is ended for listings): with `loop`, that
    // loop's once it is due (none when a command's listing came meanwhile), else a command's,
    // from which the client's loop, if it has one, goes on. False, and nothing sent, when the
    // client has left or the run has ended meanwhile. A failed listing fails it.
    runtime::Task<bool> send_listing(std::shared_ptr<ChannelClient> client, std::shared_ptr<ListingLoop> loop = {});

    // A round of the client's loop failed: the loop ends for a failure it would meet again
    // every interval, the client is told of any other.
    runtime::Task<void> fail_round(std::shared_ptr<ChannelClient> client, std::exception_ptr failure);

    sio::Server& sio_;
    const std::string nsp_;
    std::function<Run()> run_;
    std::shared_ptr<ListingWalks> walks_;
};

} // namespace tevik::log::commands
