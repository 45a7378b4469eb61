#pragma once
// The shared worker pool for blocking work (file reads, extraction, document
// loading). Jobs own their inputs; their callers resume on their own executor.
//
// A caller that is cancelled (serving stops) resumes at once with
// operation_aborted instead of waiting for its job: the job is told to stop
// (job_cancelled() turns true), runs on to its end and its result is dropped.
// Long jobs ask job_cancelled() between steps and give up early.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/runtime/loop.hpp"

namespace tevik::runtime {

// The worker threads, which take jobs in the order they come. Waking a
// sleeping worker is a system call that costs the caller more than a small
// job (a request's file read) costs the worker: so a poster wakes at most one
// worker at a time, and a worker that takes a job wakes the next one while
// more jobs wait. A burst of jobs still spreads over all the workers, and the
// loop thread makes one wake-up call for it instead of one a job.
class Workers {
public:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    explicit Workers(unsigned threads);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    template <class F>
    void post(F fn) {
        struct Held final : Job {
            explicit Held(F f) : fn(std::move(f)) {}
            void run() override { fn(); }
            F fn;
        };
        push(std::make_unique<Held>(std::move(fn)));
    }

    // Jobs still queued never start; running ones run on.
    void stop();

private:
    void push(std::unique_ptr<Job> job);
    std::unique_ptr<Job> take();
    bool wanted() const; // another worker should be called; under mutex_
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    // Under mutex_:
    std::deque<std::unique_ptr<Job>> queue_;
    std::size_t sleeping_ = 0; // waiting for a job (or about to)
    std::size_t waking_ = 0;   // of them: called, not yet up
    bool stopped_ = false;
};

// Sized by hardware concurrency, at least 2 threads. Like io(), it is never
// destroyed, so that a job still running while the process exits finds both
// alive; exit waits for running jobs only as wind_down() does.
Workers& pool();

// The pool's threads, so many jobs at most at once (the pool need not exist yet).
unsigned pool_threads();

// Inside a pool job: true once its caller was cancelled or wind_down() ran.
// Elsewhere always false.
bool job_cancelled();

// Tells every running job to stop and waits up to `grace` for them to end.
// Jobs still running then are abandoned: no later wind_down (process exit runs
// one) waits for them again. True when no job is left running.
bool wind_down(std::chrono::milliseconds grace = std::chrono::milliseconds(250));

template <class F>
using BlockingResult = std::remove_cvref_t<std::invoke_result_t<F&&>>;

namespace detail {

struct JobState {
    std::atomic<bool> stop{false};
    bool abandoned = false; // under the registry's lock
};

// Registers the job as running on this thread while it lives.
class RunningJob {
public:
    explicit RunningJob(JobState& job);
    ~RunningJob();
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;

private:
    JobState& job_;
};

// The caller's side of one job: whichever comes first, the job's outcome or the
// caller's cancellation, is delivered on the caller's executor; the other is dropped.
template <class Handler, class R>
class Waiter : public std::enable_shared_from_this<Waiter<Handler, R>> {
public:
    explicit Waiter(Handler handler)
        : handler_(std::move(handler)),
          work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_, io().get_executor()))),
          slot_(boost::asio::get_associated_cancellation_slot(handler_)) {}

    auto& slot() { return slot_; }

    void deliver(Outcome<R> out) {
        if (delivered_.exchange(true)) return;
        auto executor = work_.get_executor();
        boost::asio::post(executor, [self = this->shared_from_this(), out = std::move(out)]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto handler = std::move(self->handler_);
            self->work_.reset();
            std::move(handler)(std::move(out));
        });
    }

private:
    Handler handler_;
    boost::asio::executor_work_guard<
        boost::asio::associated_executor_t<Handler, boost::asio::io_context::executor_type>>
        work_;
    boost::asio::associated_cancellation_slot_t<Handler> slot_;
    std::atomic<bool> delivered_{false};
};

struct RunBlocking {
    template <class Handler, class F>
    void operator()(Handler handler, F fn) const {
        using R = BlockingResult<F>;
        auto waiter = std::make_shared<Waiter<Handler, R>>(std::move(handler));
        auto job = std::make_shared<JobState>();
        if (waiter->slot().is_connected()) {
            waiter->slot().assign([waiter, job](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                job->stop = true;
                waiter->deliver(Outcome<R>(
                    std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))));
            });
        }
        pool().post([waiter, job, fn = std::move(fn)]() mutable {
            if (job->stop) return; // cancelled before it started: nobody waits for it
            auto out = [&] {
                RunningJob running(*job);
                return settle_call(std::move(fn));
            }();
            waiter->deliver(std::move(out));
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
