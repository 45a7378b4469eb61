/*
 * Tests the event-loop runtime. run_until_complete drives a task on the calling thread and
 * rethrows its failure, run_blocking moves a job to a pool thread and resumes on the loop, spawn
 * queues detached tasks, sleep_for suspends on a timer, and stop ends run_forever. Failures of
 * spawned tasks go to a replaceable handler, except cancellation, which is recognised as
 * operation_aborted, whether direct or wrapped in multiple_exceptions. Several tests spawn before
 * the loop runs, relying on spawned tasks waiting until the loop next turns.
 */
#include "tevik/runtime/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/py/errors.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::runtime {
namespace {

using namespace std::chrono_literals;

// Builds the error a cancelled asio operation completes with, which is_cancellation treats as
// cancellation.
std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoopThread) {
    const auto caller = std::this_thread::get_id();
    auto result = run_until_complete([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto input = std::make_unique<int>(41);
        // Move-only input in, move-only result out. The job is named because
        // g++ 12 destroys a capturing lambda temporary twice in a co_await
        // expression.
        auto job = [input = std::move(input), caller] {
            EXPECT_NE(std::this_thread::get_id(), caller);
            EXPECT_FALSE(on_loop_thread());
            return std::make_unique<int>(*input + 1);
        };
        auto value = co_await run_blocking(std::move(job));
        seen.push_back(std::to_string(*value));
        // Both checks together show the coroutine resumed on the thread that called
        // run_until_complete, not on the pool thread.
        seen.push_back(on_loop_thread() && std::this_thread::get_id() == caller ? "loop" : "elsewhere");
        co_await run_blocking([] {});
        seen.push_back(on_loop_thread() ? "loop" : "elsewhere");
        co_return seen;
    }());
    EXPECT_EQ(result, (std::vector<std::string>{"42", "loop", "loop"}));
    // Once run_until_complete has returned, this thread no longer counts as the loop thread.
    EXPECT_FALSE(on_loop_thread());
}

TEST(RunBlocking, FailuresKeepTheirKindAcrossThePoolAndTheLoop) {
    auto task = []() -> Task<int> {
        std::string caught;
        try {
            // A py error thrown on the pool reaches the co_await with its own type, so a catch for
            // ValueError sees it.
            co_await run_blocking([]() -> int { throw py::ValueError("bad number"); });
        } catch (const py::ValueError& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "bad number");
        EXPECT_TRUE(on_loop_thread());
        // Escapes the task and is rethrown by run_until_complete.
        co_await run_blocking([] { throw py::KeyError("missing"); });
        co_return 0;
    };
    EXPECT_THROW(run_until_complete(task()), py::KeyError);
    // The loop is usable again after a failed run.
    EXPECT_EQ(run_until_complete([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(Loop, RefusesToRunFromItsOwnThread) {
    auto nested = []() -> Task<void> {
        // Called from inside a running task, run_until_complete throws logic_error instead of
        // re-entering the loop.
        EXPECT_THROW(run_until_complete([]() -> Task<void> { co_return; }()), std::logic_error);
        co_return;
    };
    run_until_complete(nested());
}

TEST(Loop, RunForeverReturnsOnStop) {
    std::vector<std::string> order;
    // Named, so that the closure outlives the spawned coroutine.
    auto stopper = [&]() -> Task<void> {
        co_await sleep_for(1ms);
        order.push_back("stopping");
        stop();
    };
    // Spawned before the loop runs; the task starts once run_forever turns the loop.
    spawn(stopper());
    // Blocks until the stopper calls stop(), so "stopping" is logged before "returned".
    run_forever();
    order.push_back("returned");
    EXPECT_EQ(order, (std::vector<std::string>{"stopping", "returned"}));
}

TEST(SleepFor, OtherTasksRunWhileATaskSleeps) {
    std::vector<std::string> order;
    auto sleeper = [&](std::string name, std::chrono::milliseconds delay) -> Task<void> {
        co_await sleep_for(delay);
        order.push_back(name);
    };
    // Started in this order, the short sleep ends first however late the loop starts either.
    spawn(sleeper("short", 1ms));
    spawn(sleeper("long", 20ms));
    // The main task sleeps too, until both have run, however late the loop gets to them.
    run_until_complete([&]() -> Task<void> {
        order.push_back("main");
        while (order.size() < 3) co_await sleep_for(1ms);
    }());
    // "main" comes first because spawned tasks start only once the running task yields.
    EXPECT_EQ(order, (std::vector<std::string>{"main", "short", "long"}));
}

TEST(Spawn, NewTaskStartsOnlyWhenTheSpawnerAwaits) {
    std::vector<std::string> order;
    auto child = [&]() -> Task<void> {
        order.push_back("child");
        co_return;
    };
    auto parent = [&]() -> Task<void> {
        spawn(child());
        order.push_back("parent before await");
        // This first suspension is what lets the spawned child run before the parent resumes.
        co_await sleep_for(0ms);
        order.push_back("parent after await");
    };
    run_until_complete(parent());
    EXPECT_EQ(order, (std::vector<std::string>{"parent before await", "child", "parent after await"}));
}

class SpawnFailures : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the handler it replaces, so TearDown can restore it for later tests.
        previous_ = set_spawn_failure_handler([this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                reported_.push_back(ex.what());
            }
        });
    }
    void TearDown() override { set_spawn_failure_handler(previous_); }

    std::vector<std::string> reported_;
    FailureHandler previous_;
};

TEST_F(SpawnFailures, EscapingFailuresReachTheHandlerButCancellationDoesNot) {
    // The hour-long timer never fires on its own; only cancel() ends the wait.
    boost::asio::steady_timer timer(io(), 1h);
    auto fail_later = []() -> Task<void> {
        co_await sleep_for(0ms);
        throw std::runtime_error("after a wait");
    };
    auto fail_at_once = []() -> Task<void> {
        throw py::KeyError("at once");
        co_return;
    };
    auto abort_at_once = []() -> Task<void> {
        // Fails with cancellation before any suspension, so even a failure thrown at once must be
        // filtered out of the reports.
        std::rethrow_exception(aborted());
        co_return;
    };
    // A timer cancelled under a task ends it with operation_aborted.
    auto wait_for_timer = [&]() -> Task<void> { co_await timer.async_wait(boost::asio::use_awaitable); };
    spawn(fail_later());
    spawn(abort_at_once());
    spawn(wait_for_timer());
    spawn(fail_at_once());
    run_until_complete([&]() -> Task<void> {
        co_await sleep_for(0ms);
        // Cancels the timer under wait_for_timer, which then ends with operation_aborted and must
        // not be reported.
        timer.cancel();
        // Gives the failures and the cancelled wait time to finish before the reports are checked.
        co_await sleep_for(1ms);
    }());
    // Sorting makes the check independent of the order in which the handler received the failures.
    std::sort(reported_.begin(), reported_.end());
    EXPECT_EQ(reported_, (std::vector<std::string>{"after a wait", "at once"}));
}

TEST(Cancellation, RecognisesAbortedOperationsOnly) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancelled;
    };
    // A null pointer is no cancellation; multiple_exceptions wrapping operation_aborted counts as
    // cancellation, but wrapping any other error does not.
    const Case cases[] = {
        {"none", nullptr, false},
        {"aborted", aborted(), true},
        {"other system error",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)), false},
        {"plain failure", std::make_exception_ptr(std::runtime_error("x")), false},
        {"wrapped aborted", std::make_exception_ptr(boost::asio::multiple_exceptions(aborted())), true},
        {"wrapped other",
         std::make_exception_ptr(boost::asio::multiple_exceptions(std::make_exception_ptr(py::ValueError("x")))),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_cancellation(c.error), c.cancelled) << c.name;
        // rethrow_if_cancelled must throw for exactly the cases that is_cancellation accepts.
        if (c.cancelled)
            EXPECT_ANY_THROW(rethrow_if_cancelled(c.error)) << c.name;
        else
            EXPECT_NO_THROW(rethrow_if_cancelled(c.error)) << c.name;
    }
}

} // namespace
} // namespace tevik::runtime
