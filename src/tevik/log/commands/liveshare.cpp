#include "tevik/log/commands/liveshare.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevik::log::commands {
namespace {

namespace asio = boost::asio;
using runtime::Task;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

} // namespace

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

Task<sio::Message> SnapshotFlights::share(std::function<Task<sio::Message>()> take) {
    const auto asked = joins;
    for (;;) {
        auto flight = flying;
        if (!flight) {
            flight = flying = std::make_shared<Flight>(joins);
            // Not the asker's task: its askers share it, whichever of them goes first.
            runtime::spawn(fly(shared_from_this(), flight, take()));
        }
        co_await flight->settled();
        if (flight->joins >= asked) co_return flight->outcome->value();
    }
}

Task<void> SnapshotFlights::fly(std::shared_ptr<SnapshotFlights> self, std::shared_ptr<Flight> flight,
                                Task<sio::Message> take) {
    co_await flight->run(std::move(take), [&] {
        if (self->flying == flight) self->flying.reset();
    });
}

// --- Listings --------------------------------------------------------------------------

struct ListingWalk : SharedWork {
    explicit ListingWalk(ListingLoop::Clock::time_point began) : began(began) {}
    ListingLoop::Clock::time_point began;
};

ListingLoop::ListingLoop(Clock::time_point due) : next_(due), timer_(runtime::io()) {}

bool ListingLoop::due() const { return !handed_.expired() || Clock::now() >= next_; }

Task<void> ListingLoop::pause() {
    pausing_ = true;
    timer_.expires_at(next_);
    co_await timer_.async_wait(use_tuple);
    pausing_ = false;
}

void ListingLoop::cancel() { timer_.cancel(); }

ListingWalks::ListingWalks(Walker walker, std::chrono::milliseconds interval)
    : walker_(std::move(walker)), interval_(interval) {}

std::shared_ptr<ListingLoop> ListingWalks::loop(Clock::time_point due) {
    auto loop = std::make_shared<ListingLoop>(due);
    loops_.push_back(loop);
    return loop;
}

Task<sio::Message> ListingWalks::listing(std::shared_ptr<ListingLoop> loop) {
    const auto walk = under_way_ ? under_way_ : begin(loop.get());
    sio::Message listing = co_await walk->result();
    if (loop) {
        loop->next_ = walk->began + interval_;
        loop->handed_.reset();
    }
    co_return listing;
}

Task<std::optional<sio::Message>> ListingWalks::due_listing(std::shared_ptr<ListingLoop> loop) {
    auto walk = std::exchange(loop->handed_, {}).lock();
    if (!walk) {
        if (Clock::now() < loop->next_) co_return std::nullopt;
        walk = under_way_ ? under_way_ : begin(loop.get());
    }
    sio::Message listing = co_await walk->result();
    loop->next_ = walk->began + interval_;
    co_return listing;
}

std::shared_ptr<ListingWalk> ListingWalks::begin(const ListingLoop* asker) {
    const auto walk = under_way_ = std::make_shared<ListingWalk>(Clock::now());
    ++walks_;
    // Not the asker's task: every client it serves shares it, whichever asked first.
    runtime::spawn(run(shared_from_this(), walk, walker_()));
    const auto within = walk->began + interval_ / 2;
    std::erase_if(loops_, [](const std::weak_ptr<ListingLoop>& loop) { return loop.expired(); });
    for (const auto& each : loops_) {
        const auto loop = each.lock();
        if (loop.get() == asker || !loop->pausing_ || !loop->handed_.expired() || loop->next_ > within) continue;
        loop->handed_ = walk;
        loop->timer_.cancel();
    }
    return walk;
}

Task<void> ListingWalks::run(std::shared_ptr<ListingWalks> self, std::shared_ptr<ListingWalk> walk,
                             Task<sio::Message> work) {
    co_await walk->run(std::move(work), [&] {
        if (self->under_way_ == walk) self->under_way_.reset();
    });
}

} // namespace tevik::log::commands
