/*
 * Checks answer_or and failed_step, which run a coroutine and turn any failure except cancellation
 * into the string a rule gives for it. On success, answer_or yields the body's own value and
 * failed_step yields nullopt. A system_error carrying operation_aborted passes through both
 * unchanged. The rule is read only when the failure happens, so a rule swapped while the body runs
 * is the one that answers.
 */
#include "tevik/runtime/answer.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/py/errors.hpp"

namespace tevik::runtime {
namespace {

using Rule = std::function<std::string(std::exception_ptr failure)>;

TEST(AnswerOr, FailuresGetTheRulesAnswerButCancellationStaysCancelled) {
    std::vector<std::string> seen;
    // Records each failure's message, so the final check proves the rule saw only the KeyError,
    // never the success or the cancellation.
    const Rule rule = [&](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            seen.push_back(error.what());
        }
        return std::string("answered");
    };
    // Builds a fresh coroutine around each step, so one rule is exercised on success, on a py
    // error and on cancellation.
    auto answer = [&](std::function<void()> step) {
        auto body = [&]() -> Task<std::string> {
            step();
            co_return "done";
        };
        return run_until_complete(answer_or(rule, std::move(body)));
    };
    EXPECT_EQ(answer([] {}), "done");
    EXPECT_EQ(answer([] { throw py::KeyError("'x'"); }), "answered");
    // operation_aborted counts as cancellation, so answer_or rethrows it instead of asking the
    // rule.
    EXPECT_THROW(answer([] { throw boost::system::system_error(boost::asio::error::operation_aborted); }),
                 boost::system::system_error);
    EXPECT_EQ(seen, std::vector<std::string>{"'x'"});

    // The rule is read when the failure happens: a later step answers with its own.
    const Rule first = [](std::exception_ptr) { return std::string("first"); };
    const Rule second = [](std::exception_ptr) { return std::string("second"); };
    Rule current = first;
    auto steps = [&]() -> Task<std::string> {
        current = second;
        throw py::ValueError("late");
        // Never reached, but the co_return makes the lambda a coroutine.
        co_return "";
    };
    EXPECT_EQ(run_until_complete(answer_or(current, std::move(steps))), "second");
}

TEST(FailedStep, AStepGivesNothingOrItsFailuresAnswer) {
    const Rule rule = [](std::exception_ptr) { return std::string("answered"); };
    auto outcome = [&](std::function<void()> action) {
        auto step = [&]() -> Task<void> {
            action();
            co_return;
        };
        return run_until_complete(failed_step(rule, step));
    };
    EXPECT_EQ(outcome([] {}), std::nullopt);
    EXPECT_EQ(outcome([] { throw py::ValueError("bad"); }), std::optional<std::string>("answered"));
    // Cancellation escapes failed_step just as it escapes answer_or, rather than becoming an
    // answer.
    EXPECT_THROW(outcome([] { throw boost::system::system_error(boost::asio::error::operation_aborted); }),
                 boost::system::system_error);
}

} // namespace
} // namespace tevik::runtime
