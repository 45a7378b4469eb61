#pragma once
// Awaiting several tasks at once with every failure collected.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/runtime/loop.hpp"

namespace tevik::runtime {

// Thrown by gather_or_throw when any task failed; holds every failure.
class GatherError : public std::runtime_error {
public:
    struct Failure {
        std::size_t index; // position of the task in the input
        std::exception_ptr error;
    };
    GatherError(std::vector<Failure> failures, std::size_t total);
    const std::vector<Failure>& failures() const noexcept { return failures_; }

private:
    std::vector<Failure> failures_;
};

namespace detail {

template <class T, class Handler>
struct GatherState {
    GatherState(Handler h, std::size_t n)
        : handler(std::move(h)),
          results(n),
          signals(new boost::asio::cancellation_signal[n]),
          finished(n, false),
          pending(n) {}

    Handler handler;
    std::vector<std::optional<Outcome<T>>> results;
    std::unique_ptr<boost::asio::cancellation_signal[]> signals;
    std::vector<bool> finished;
    std::size_t pending;
    bool cancelled = false;
    boost::asio::cancellation_slot slot;
};

template <class T, class State>
Task<void> gather_one(std::shared_ptr<State> state, std::size_t i, Task<T> task) {
    state->results[i].emplace(co_await settle(std::move(task)));
}

template <class T>
struct Gather {
    boost::asio::any_io_executor executor;

    template <class Handler>
    void operator()(Handler handler, std::vector<Task<T>> tasks) const {
        using State = GatherState<T, Handler>;
        const std::size_t n = tasks.size();
        auto state = std::make_shared<State>(std::move(handler), n);

        // Cancelling the awaiting task cancels every task still running; it
        // then fails once they have all settled.
        auto slot = boost::asio::get_associated_cancellation_slot(state->handler);
        if (slot.is_connected()) {
            state->slot = slot;
            slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type type) {
                auto s = weak.lock();
                if (!s || type == boost::asio::cancellation_type::none) return;
                s->cancelled = true;
                for (std::size_t k = 0; k < s->results.size(); ++k)
                    if (!s->finished[k]) s->signals[k].emit(type);
            });
        }

        for (std::size_t i = 0; i < n; ++i) {
            boost::asio::co_spawn(
                executor, gather_one<T>(state, i, std::move(tasks[i])),
                boost::asio::bind_cancellation_slot(state->signals[i].slot(), [state, i](std::exception_ptr error) {
                    state->finished[i] = true;
                    // Only a failure before the task even started leaves no outcome.
                    if (!state->results[i]) state->results[i].emplace(error);
                    if (--state->pending == 0) finish(state, executor_of(state));
                }));
        }
    }

    template <class State>
    static boost::asio::any_io_executor executor_of(const std::shared_ptr<State>& state) {
        return boost::asio::get_associated_executor(state->handler, io().get_executor());
    }

    template <class State>
    static void finish(const std::shared_ptr<State>& state, boost::asio::any_io_executor ex) {
        if (state->slot.is_connected()) state->slot.clear();
        std::exception_ptr error;
        std::vector<Outcome<T>> outcomes;
        if (state->cancelled) {
            error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
        } else {
            outcomes.reserve(state->results.size());
            for (auto& r : state->results) outcomes.push_back(std::move(*r));
        }
        // Posted, so the awaiting task never resumes inside a task's completion.
        boost::asio::post(ex, [handler = std::move(state->handler), error, outcomes = std::move(outcomes)]() mutable {
            std::move(handler)(error, std::move(outcomes));
        });
    }
};

} // namespace detail

// Runs every task concurrently on the calling task's executor and returns,
// in input order, what each ended with; a failure stops nothing else.
// Cancelling the caller cancels the tasks, waits for them, then fails with
// the cancellation.
template <class T>
Task<std::vector<Outcome<T>>> gather(std::vector<Task<T>> tasks) {
    if (tasks.empty()) co_return std::vector<Outcome<T>>{};
    // Named: g++ 12 destroys a temporary with non-trivial members twice when
    // it sits in a co_await expression.
    detail::Gather<T> start{co_await boost::asio::this_coro::executor};
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, std::vector<Outcome<T>>)>(
        std::move(start), boost::asio::use_awaitable, std::move(tasks));
}

// gather() that returns the values (nothing for void tasks) when every task
// succeeded. Otherwise it rethrows a cancellation as is, and throws a
// GatherError holding every failure.
template <class T>
auto gather_or_throw(std::vector<Task<T>> tasks) -> Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
    auto outcomes = co_await gather(std::move(tasks));
    std::vector<GatherError::Failure> failures;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto error = outcomes[i].error();
        if (!error) continue;
        rethrow_if_cancelled(error);
        failures.push_back({i, error});
    }
    if (!failures.empty()) throw GatherError(std::move(failures), outcomes.size());
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> values;
        values.reserve(outcomes.size());
        for (auto& o : outcomes) values.push_back(std::move(o).value());
        co_return values;
    }
}

} // namespace tevik::runtime
