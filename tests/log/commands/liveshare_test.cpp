// The walks of the run directory that the live channel's clients share: a walk under way
// answers everyone who asks meanwhile, its failure too, and a loop's first listing is its
// command's; walks here end when the test ends them, so that who shares which is certain.
#include "tevik/log/commands/liveshare.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sio/loop.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = ListingLoop::Clock;
using runtime::Task;
using sio::run_until;

constexpr std::chrono::milliseconds kHour = 1h;

// Walk n (from 1) carries n characters: a listing's size tells which walk it came from.
sio::Message listing_of_walk(std::size_t n) {
    return sio::Message("/liveview", "liveview", sio::args(std::string(n, 'x')));
}

Task<sio::Message> held_walk(std::shared_ptr<asio::steady_timer> gate, std::size_t n, bool fails) {
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    if (fails) throw py::OSError("the run directory is away");
    co_return listing_of_walk(n);
}

// Walks that go on until end(n); those begun while `failing` is set fail.
struct HeldWalks {
    ListingWalks::Walker walker() {
        return [this] {
            gates.push_back(std::make_shared<asio::steady_timer>(runtime::io(), Clock::time_point::max()));
            return held_walk(gates.back(), gates.size(), failing);
        };
    }
    void end(std::size_t n) { gates.at(n - 1)->cancel(); }

    std::vector<std::shared_ptr<asio::steady_timer>> gates;
    bool failing = false;
};

// What one asker got: the size of its listing or none, or its failure.
struct Asked {
    bool asking = false;
    bool done = false;
    std::optional<std::size_t> size;
    std::exception_ptr failure;
};

template <class Listing>
Task<void> take(Listing listing, std::shared_ptr<Asked> asked) {
    asked->asking = true;
    try {
        const std::optional<sio::Message> got = co_await std::move(listing);
        if (got) asked->size = got->size();
    } catch (...) {
        asked->failure = std::current_exception();
    }
    asked->done = true;
}

// Asks in a task of its own, which has joined a walk or begun one once `asking` is set.
template <class Listing>
std::shared_ptr<Asked> ask(Listing listing) {
    auto asked = std::make_shared<Asked>();
    runtime::spawn(take(std::move(listing), asked));
    return asked;
}

class ListingWalksTest : public ::testing::Test {
protected:
    HeldWalks held;
    std::shared_ptr<ListingWalks> walks = std::make_shared<ListingWalks>(held.walker(), kHour);
};

TEST_F(ListingWalksTest, AWalkUnderWayAnswersEveryoneWhoAsksMeanwhileAndNoOneAfterItEnded) {
    const std::vector<std::shared_ptr<Asked>> askers{ask(walks->listing()), ask(walks->listing()),
                                                     ask(walks->listing())};
    ASSERT_TRUE(run_until([&] { return askers[0]->asking && askers[1]->asking && askers[2]->asking; }));
    EXPECT_EQ(walks->walks(), 1u);
    held.end(1);
    ASSERT_TRUE(run_until([&] { return askers[0]->done && askers[1]->done && askers[2]->done; }));
    for (const auto& asker : askers) EXPECT_EQ(asker->size, listing_of_walk(1).size());

    const auto later = ask(walks->listing());
    ASSERT_TRUE(run_until([&] { return later->asking; }));
    EXPECT_EQ(walks->walks(), 2u);
    held.end(2);
    ASSERT_TRUE(run_until([&] { return later->done; }));
    EXPECT_EQ(later->size, listing_of_walk(2).size());
}

TEST_F(ListingWalksTest, AFailedWalkFailsEveryoneItServedAndTheNextAskerWalksAgain) {
    held.failing = true;
    const auto first = ask(walks->listing());
    const auto second = ask(walks->listing());
    ASSERT_TRUE(run_until([&] { return first->asking && second->asking; }));
    held.failing = false;
    held.end(1);
    ASSERT_TRUE(run_until([&] { return first->done && second->done; }));
    for (const auto& asker : {first, second}) EXPECT_THROW(std::rethrow_exception(asker->failure), py::OSError);

    const auto again = ask(walks->listing());
    ASSERT_TRUE(run_until([&] { return again->asking; }));
    held.end(2);
    ASSERT_TRUE(run_until([&] { return again->done; }));
    EXPECT_EQ(again->size, listing_of_walk(2).size());
}

TEST_F(ListingWalksTest, ALoopsFirstListingIsItsCommandsOfAWalkUnderWayOrBegunForIt) {
    const auto command = ask(walks->listing());
    ASSERT_TRUE(run_until([&] { return command->asking; }));
    const auto joining = ask(walks->due_listing(walks->loop()));
    ASSERT_TRUE(run_until([&] { return joining->asking; }));
    held.end(1);
    ASSERT_TRUE(run_until([&] { return command->done && joining->done; }));
    EXPECT_EQ(joining->size, listing_of_walk(1).size());

    // That walk is the newest, and fresh for the loops it served; not for a new loop's first.
    const auto first = ask(walks->due_listing(walks->loop()));
    ASSERT_TRUE(run_until([&] { return first->asking; }));
    EXPECT_EQ(walks->walks(), 2u);
    held.end(2);
    ASSERT_TRUE(run_until([&] { return first->done; }));
    EXPECT_EQ(first->size, listing_of_walk(2).size());
}

} // namespace
} // namespace tevik::log::commands
