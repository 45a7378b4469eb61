#pragma once
// The one event-loop thread. Every request, live event and tail runs as a
// coroutine on io(); nothing on it may block (see pool.hpp for blocking work).
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tevik/runtime/outcome.hpp"

namespace tevik::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The process-wide loop. It is never destroyed.
boost::asio::io_context& io();

// True while the calling thread is running io().
bool on_loop_thread();

// The outcome of `task`: its value or the failure it ended with, never a throw.
template <class T>
Task<Outcome<T>> settle(Task<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Outcome<void>();
        } else {
            co_return Outcome<T>(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return Outcome<T>(error);
}

namespace detail {

template <class T>
Task<void> settle_into(Task<T> task, std::shared_ptr<std::optional<Outcome<T>>> out) {
    out->emplace(co_await settle(std::move(task)));
}

// Throws std::logic_error on the loop thread, where running the loop again
// would deadlock or reorder tasks.
void refuse_nested_run();

// Runs io() on the calling thread until done() holds; throws when the loop
// stops or runs out of work first.
void run_loop_until(const std::function<bool()>& done);

Task<void> sleep_steady(std::chrono::steady_clock::duration delay);

} // namespace detail

// Runs the loop on the calling thread until task completes and returns its
// value or rethrows its failure. Other tasks stay suspended for the next run.
// Not callable from the loop thread itself.
template <class T>
T run_until_complete(Task<T> task) {
    detail::refuse_nested_run();
    auto out = std::make_shared<std::optional<Outcome<T>>>();
    boost::asio::co_spawn(io(), detail::settle_into(std::move(task), out), boost::asio::detached);
    detail::run_loop_until([&out] { return out->has_value(); });
    if constexpr (std::is_void_v<T>)
        (*out)->value();
    else
        return std::move(**out).value();
}

// Runs the loop on the calling thread until stop() is called.
void run_forever();

// Makes run_forever (or run_until_complete) return; callable from any thread.
void stop();

// Suspends the calling task; the loop runs other tasks meanwhile.
template <class Rep, class Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> delay) {
    return detail::sleep_steady(std::chrono::ceil<std::chrono::steady_clock::duration>(delay));
}

// Starts a detached task on the loop; it first runs after the caller's next
// await. A failure that escapes it goes to the spawn failure handler;
// cancellation ends it silently.
void spawn(Task<void> task);

using FailureHandler = std::function<void(std::exception_ptr)>;

// Replaces the handler (an empty one restores the default: one line on
// stderr) and returns the previous one. The handler runs on the loop thread.
FailureHandler set_spawn_failure_handler(FailureHandler handler);

} // namespace tevik::runtime
