#pragma once
// The shared worker pool for blocking work (file reads, extraction, document
// loading). Jobs own their inputs; their callers resume on their own executor.
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/runtime/loop.hpp"

namespace tevik::runtime {

// Sized by hardware concurrency, at least 2 threads. It is stopped and its
// threads joined at process exit, before io() goes: queued jobs that have not
// started are dropped, running ones are waited for.
boost::asio::thread_pool& pool();

template <class F>
using BlockingResult = std::remove_cvref_t<std::invoke_result_t<F&&>>;

namespace detail {

struct RunBlocking {
    template <class Handler, class F>
    void operator()(Handler handler, F fn) const {
        // The caller's executor keeps work outstanding until the result is back.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, io().get_executor()));
        boost::asio::post(pool(), [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            auto out = settle_call(std::move(fn));
            boost::asio::post(work.get_executor(), [handler = std::move(handler), out = std::move(out)]() mutable {
                std::move(handler)(std::move(out));
            });
        });
    }
};

} // namespace detail

// Runs fn() on the pool and resumes the calling coroutine on its executor
// with fn's result, or rethrows fn's failure there.
// g++ 12 destroys a lambda temporary twice when it is written inside a
// co_await expression and captures anything with a destructor, so name the job:
//     auto job = [path = std::move(path)] { return load(path); };
//     auto doc = co_await run_blocking(std::move(job));
template <class F>
Task<BlockingResult<F>> run_blocking(F fn) {
    using R = BlockingResult<F>;
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome<R>)>(
        detail::RunBlocking{}, boost::asio::use_awaitable, std::move(fn));
    if constexpr (std::is_void_v<R>)
        out.value();
    else
        co_return std::move(out).value();
}

} // namespace tevik::runtime
