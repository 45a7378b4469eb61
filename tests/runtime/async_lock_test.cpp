/*
 * Exercises AsyncLock, a coroutine mutex whose awaited lock() yields a movable Guard that releases
 * when destroyed or reassigned. The tests check three things: holders enter in the order they
 * asked, even when each suspends on the pool and on the loop while holding the lock; exceptions
 * and moves release it correctly; and a waiter cancelled while queued drops out, so the next
 * waiter is granted the lock.
 */
#include "tevik/runtime/async_lock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "tevik/runtime/gather.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::runtime {
namespace {

using namespace std::chrono_literals;

// Holds the lock across a pool job, the way an extraction does.
Task<void> critical(AsyncLock& lock, std::vector<std::string>& log, std::string name) {
    auto guard = co_await lock.lock();
    log.push_back(name + " in");
    // Both suspensions let the other tasks run; the log stays paired only if those tasks are still
    // blocked on the lock.
    co_await run_blocking([] {});
    co_await sleep_for(0ms);
    log.push_back(name + " out");
}

TEST(AsyncLock, SerialisesHoldersInArrivalOrderAcrossPoolJobs) {
    AsyncLock lock;
    std::vector<std::string> log;
    auto run = [&]() -> Task<void> {
        std::vector<Task<void>> tasks;
        for (auto name : {"a", "b", "c"}) tasks.push_back(critical(lock, log, name));
        co_await gather_or_throw(std::move(tasks));
    };
    run_until_complete(run());
    // Each "in" is followed by its own "out", so no two holders overlapped, and a, b, c is the
    // order in which the tasks were started.
    EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
    EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, GuardReleasesOnFailureAndOnMove) {
    AsyncLock lock;
    auto run = [&]() -> Task<void> {
        try {
            auto guard = co_await lock.lock();
            throw std::runtime_error("inside");
        } catch (const std::runtime_error&) {}
        EXPECT_FALSE(lock.locked());
        auto first = co_await lock.lock();
        AsyncLock::Guard moved = std::move(first);
        // The moved-from guard no longer owns the lock, so its destruction at scope end must not
        // release it a second time.
        EXPECT_FALSE(first.owns_lock());
        EXPECT_TRUE(moved.owns_lock());
        EXPECT_TRUE(lock.locked());
        // Assigning an empty guard releases the lock that the moved-to guard held.
        moved = AsyncLock::Guard();
        EXPECT_FALSE(lock.locked());
    };
    run_until_complete(run());
}

TEST(AsyncLock, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
    AsyncLock lock;
    std::vector<std::string> log;
    auto waiter = [&](std::string name) -> Task<void> {
        try {
            auto guard = co_await lock.lock();
            log.push_back(name + " locked");
        } catch (...) {
            log.push_back(name + (is_cancellation(std::current_exception()) ? " cancelled" : " failed"));
        }
    };
    boost::asio::cancellation_signal signal;
    auto run = [&]() -> Task<void> {
        // Holding the lock first forces both waiters to queue behind it.
        auto guard = co_await lock.lock();
        // Only the first waiter is bound to the signal, so the terminal emit cancels it and leaves
        // the second queued.
        boost::asio::co_spawn(io(), waiter("first"),
                              boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
        spawn(waiter("second"));
        // Lets both waiters reach lock() and queue before the signal is emitted.
        co_await sleep_for(0ms);
        signal.emit(boost::asio::cancellation_type::terminal);
        co_await sleep_for(0ms);
        log.push_back("released");
        // Releasing here must skip the cancelled first waiter and hand the lock to the second; the
        // 1 ms sleep gives the second a chance to run before the task ends.
        guard = AsyncLock::Guard();
        co_await sleep_for(1ms);
    };
    run_until_complete(run());
    EXPECT_EQ(log, (std::vector<std::string>{"first cancelled", "released", "second locked"}));
    EXPECT_FALSE(lock.locked());
}

} // namespace
} // namespace tevik::runtime
