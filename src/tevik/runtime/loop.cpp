#include "tevik/runtime/loop.hpp"

#include <iostream>
#include <mutex>
#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/py/errors.hpp"

namespace tevik::runtime {

namespace asio = boost::asio;

asio::io_context& io() {
    // One thread runs it; the hint lets Asio skip some internal locking. Never
    // destroyed: a pool job that ends while the process exits still posts its
    // result to it.
    static auto* const context = new asio::io_context(1);
    return *context;
}

bool on_loop_thread() { return io().get_executor().running_in_this_thread(); }

namespace {

void report_to_stderr(std::exception_ptr error) {
    std::cerr << "tevik: a background task failed: " << py::describe(error) << std::endl;
}

std::mutex handler_mutex;
FailureHandler spawn_failure_handler;

void report_spawn_failure(std::exception_ptr error) {
    FailureHandler handler;
    {
        std::lock_guard lock(handler_mutex);
        handler = spawn_failure_handler;
    }
    if (handler)
        handler(error);
    else
        report_to_stderr(error);
}

} // namespace

namespace detail {

void refuse_nested_run() {
    if (on_loop_thread()) throw std::logic_error("the event loop cannot be run from its own thread");
}

void run_loop_until(const std::function<bool()>& done) {
    refuse_nested_run();
    io().restart();
    while (!done())
        if (io().run_one() == 0) break;
    if (!done()) throw std::runtime_error("the event loop stopped before the task completed");
}

Task<void> sleep_steady(std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace detail

void run_forever() {
    detail::refuse_nested_run();
    io().restart();
    auto work = asio::make_work_guard(io());
    io().run();
}

void stop() { io().stop(); }

namespace {

// Asio would run a task spawned from the loop thread at once, up to its first
// await; the spawner runs on first instead, so that what it does before its
// own next await is never interleaved with the new task.
Task<void> start_later(Task<void> task) {
    co_await asio::post(asio::use_awaitable);
    co_await std::move(task);
}

} // namespace

void spawn(Task<void> task) {
    asio::co_spawn(io(), start_later(std::move(task)), [](std::exception_ptr error) {
        if (error && !is_cancellation(error)) report_spawn_failure(error);
    });
}

FailureHandler set_spawn_failure_handler(FailureHandler handler) {
    std::lock_guard lock(handler_mutex);
    return std::exchange(spawn_failure_handler, std::move(handler));
}

bool is_cancellation(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& e) {
        return is_cancellation(e.first_exception());
    } catch (...) {
        return false;
    }
}

} // namespace tevik::runtime
