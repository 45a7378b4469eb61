/*
 * Tests gather, which runs a vector of tasks concurrently and returns one Outcome per task in
 * input order. Also tests gather_or_throw, which returns plain values or throws a GatherError
 * listing every failed index with its exception. Tasks mix loop sleeps and pool jobs so that
 * completion order differs from input order, and move-only results show that values are moved
 * through. A last test cancels the coroutine awaiting gather and checks that each child sees
 * cancellation and that the caller ends with cancellation instead of returning.
 */
#include "tevik/runtime/gather.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::runtime {
namespace {

using namespace std::chrono_literals;

// Returns what() of the rethrown exception; it is only for pointers that hold a std::exception, as
// every failure in these tests does.
std::string message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Logs its start, gives way (to the loop, or to the pool), then succeeds or fails.
Task<std::unique_ptr<int>> step(std::vector<std::string>& log, int id, bool fail, bool blocking) {
    log.push_back("start " + std::to_string(id));
    // A blocking step yields once to the pool; the others sleep id milliseconds, so lower ids wake
    // sooner.
    if (blocking)
        co_await run_blocking([] {});
    else
        co_await sleep_for(std::chrono::milliseconds(id));
    log.push_back("end " + std::to_string(id));
    // The failure comes after the "end" entry, so every task logs both of its lines whether or not
    // it fails.
    if (fail) throw py::ValueError("task " + std::to_string(id));
    co_return std::make_unique<int>(id);
}

TEST(Gather, RunsTasksConcurrentlyAndKeepsEveryOutcomeInInputOrder) {
    std::vector<std::string> log;
    // Later tasks finish first, so completion order differs from input order.
    struct Case {
        int id;
        bool fail;
        bool blocking;
    };
    // With ids 4 down to 1, the nonblocking task with id 4 sleeps 4 ms and the one with id 1
    // sleeps 1 ms, so id 1 finishes before id 4 although it comes last in the input.
    const std::vector<Case> cases = {{4, true, false}, {3, false, true}, {2, true, true}, {1, false, false}};
    auto run = [&]() -> Task<std::vector<Outcome<std::unique_ptr<int>>>> {
        std::vector<Task<std::unique_ptr<int>>> tasks;
        for (const auto& c : cases) tasks.push_back(step(log, c.id, c.fail, c.blocking));
        co_return co_await gather(std::move(tasks));
    };
    auto outcomes = run_until_complete(run());

    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.id);
        // ok() must match the case; a failed outcome keeps its exception and also rethrows it from
        // value().
        ASSERT_EQ(outcomes[i].ok(), !c.fail);
        if (c.fail) {
            EXPECT_EQ(message(outcomes[i].error()), "task " + std::to_string(c.id));
            EXPECT_THROW(outcomes[i].value(), py::ValueError);
        } else {
            EXPECT_EQ(*outcomes[i].value(), c.id);
        }
    }
    // Every task had started before any of them ended.
    ASSERT_EQ(log.size(), 8u);
    // rfind at position 0 tests for a prefix: the first four entries must all be starts, out of
    // eight in all.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(log[i].rfind("start", 0), 0u) << log[i];
}

TEST(Gather, EmptyInputGivesNoOutcomes) {
    // An empty vector still completes, with no outcomes.
    auto none = run_until_complete(gather(std::vector<Task<int>>{}));
    EXPECT_TRUE(none.empty());
}

TEST(GatherOrThrow, ReturnsValuesOrThrowsEveryFailureWithItsIndex) {
    auto value = [](int v) -> Task<int> { co_return v; };
    auto failure = [](std::string text) -> Task<int> {
        // The sleep makes each failure arrive after a suspension; the test then checks that both
        // failures are collected, not just the first.
        co_await sleep_for(0ms);
        throw py::KeyError(text);
    };

    auto all_good = [&]() -> Task<std::vector<int>> {
        std::vector<Task<int>> tasks;
        tasks.push_back(value(1));
        tasks.push_back(value(2));
        co_return co_await gather_or_throw(std::move(tasks));
    };
    EXPECT_EQ(run_until_complete(all_good()), (std::vector<int>{1, 2}));

    auto two_bad = [&]() -> Task<std::vector<int>> {
        std::vector<Task<int>> tasks;
        tasks.push_back(failure("a"));
        tasks.push_back(value(2));
        tasks.push_back(failure("c"));
        co_return co_await gather_or_throw(std::move(tasks));
    };
    const auto e = testing::caught<GatherError>([&] { run_until_complete(two_bad()); });
    ASSERT_TRUE(e);
    ASSERT_EQ(e->failures().size(), 2u);
    EXPECT_EQ(e->failures()[0].index, 0u);
    EXPECT_EQ(message(e->failures()[0].error), "a");
    EXPECT_EQ(e->failures()[1].index, 2u);
    EXPECT_EQ(message(e->failures()[1].error), "c");
    // what() gives the failure count out of the total and quotes only the first failure, with its
    // index and the py error's type name.
    EXPECT_STREQ(e->what(), "2 of 3 tasks failed; task 0: KeyError: a");
}

TEST(Gather, CancellingTheCallerCancelsTheTasksAndFailsWithCancellation) {
    std::vector<std::string> log;
    auto slow = [&](int id) -> Task<void> {
        try {
            // An hour-long sleep ends only through cancellation, which the catch logs and
            // rethrows.
            co_await sleep_for(std::chrono::hours(1));
        } catch (...) {
            log.push_back("task " + std::to_string(id) +
                          (is_cancellation(std::current_exception()) ? " cancelled" : " failed"));
            throw;
        }
    };
    auto caller = [&]() -> Task<void> {
        std::vector<Task<void>> tasks;
        tasks.push_back(slow(1));
        tasks.push_back(slow(2));
        co_await gather(std::move(tasks));
        // The expected log has no such entry, so under cancellation gather must throw instead of
        // returning outcomes.
        log.push_back("gather returned");
    };
    boost::asio::cancellation_signal signal;
    std::exception_ptr ended;
    bool done = false;
    // The completion handler records how the caller ended; the bound slot carries the terminal
    // emit into the caller and from there to gather's tasks.
    boost::asio::co_spawn(io(), caller(), boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                              ended = e;
                              done = true;
                          }));
    run_until_complete([&]() -> Task<void> {
        // Yields once so the caller and both sleeps have started before the cancellation.
        co_await sleep_for(0ms);
        // The polling after the emit waits until the completion handler has run.
        signal.emit(boost::asio::cancellation_type::terminal);
        while (!done) co_await sleep_for(0ms);
    }());
    EXPECT_TRUE(is_cancellation(ended));
    EXPECT_EQ(log, (std::vector<std::string>{"task 1 cancelled", "task 2 cancelled"}));
}

} // namespace
} // namespace tevik::runtime
