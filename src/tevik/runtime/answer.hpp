#pragma once
// A handler's failure rule, stated once: the body's answer, or the rule's answer to the
// failure it ends with. A cancellation is never answered: a cancelled request stays cancelled.
//
//   const FailureRule rule = logged_failure("Exception encountered when ...", "Failed to ...", 500);
//   auto body = [&]() -> Task<http::Response> { ... };
//   co_return co_await runtime::answer_or(rule, std::move(body));
//
// A handler whose steps fail under different rules runs each earlier step through
// failed_step, which hands back the reply of a failed step or nothing to go on:
//
//   if (auto reply = co_await runtime::failed_step(unknown, look_up)) co_return std::move(*reply);
#include <exception>
#include <optional>
#include <type_traits>

#include "tevik/runtime/loop.hpp"
#include "tevik/runtime/outcome.hpp"

namespace tevik::runtime {

// Runs `body` and gives its result. When the body fails, a cancellation is rethrown and any
// other failure gets what `rule` gives for it. `rule` is read when the failure happens, so a
// body of several steps may point it at the next step's rule as it goes.
template <class Rule, class Body>
auto answer_or(const Rule& rule, Body body) -> Task<std::invoke_result_t<const Rule&, std::exception_ptr>> {
    std::exception_ptr failure;
    try {
        co_return co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    co_return rule(failure);
}

// Runs one step of a handler: nothing when it goes through, else the answer that `rule` gives
// for its failure (a cancellation stays a cancellation).
template <class Rule, class Step>
auto failed_step(const Rule& rule, Step step)
    -> Task<std::optional<std::invoke_result_t<const Rule&, std::exception_ptr>>> {
    using Answer = std::optional<std::invoke_result_t<const Rule&, std::exception_ptr>>;
    const auto answer = [&rule](std::exception_ptr failure) { return Answer(rule(failure)); };
    auto body = [&]() -> Task<Answer> {
        co_await step();
        co_return std::nullopt;
    };
    co_return co_await answer_or(answer, std::move(body));
}

} // namespace tevik::runtime
