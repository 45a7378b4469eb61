#pragma once
// A handler's failure rule, stated once: the body's answer, or the rule's answer to the
// failure it ends with. A cancellation is never answered: a cancelled request stays cancelled.
//
//   const FailureRule rule = logged_failure("Exception encountered when ...", "Failed to ...", 500);
//   auto body = [&]() -> Task<http::Response> { ... };
//   co_return co_await runtime::answer_or(rule, std::move(body));
#include <exception>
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

} // namespace tevik::runtime
