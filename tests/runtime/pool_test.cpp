#include "tevik/runtime/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tevik/runtime/gather.hpp"

namespace tevik::runtime {
namespace {

using namespace std::chrono_literals;

// A job held until `release` (at most 30 s, so that a caller that waits for it fails a test
// instead of hanging it), which notes whether it was told to stop.
struct HeldJob {
    std::promise<void> started, release, ended;
    std::atomic<bool> told_to_stop = false;

    auto job() {
        return [this, released = release.get_future().share()] {
            started.set_value();
            released.wait_for(30s);
            told_to_stop = job_cancelled();
            ended.set_value();
        };
    }
};

Task<void> await_job(HeldJob* held) { co_await run_blocking(held->job()); }

Task<void> wait_started(HeldJob* held) {
    auto wait = [started = held->started.get_future()]() mutable { started.wait(); };
    co_await run_blocking(std::move(wait));
}

TEST(RunBlocking, ACancelledCallerResumesAtOnceAndItsJobIsToldToStop) {
    HeldJob held;
    boost::asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    boost::asio::co_spawn(io(), await_job(&held),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    run_until_complete([&]() -> Task<void> {
        co_await wait_started(&held);
        cancel.emit(boost::asio::cancellation_type::terminal);
        while (!ended) co_await sleep_for(1ms);
    }());
    // The caller is done while its job is still held.
    EXPECT_TRUE(is_cancellation(*ended));
    held.release.set_value();
    held.ended.get_future().wait();
    EXPECT_TRUE(held.told_to_stop);
    EXPECT_FALSE(job_cancelled()) << "outside a job";
}

Task<void> poll_until_stopped(std::atomic<bool>* polling, std::atomic<bool>* stopped) {
    auto job = [polling, stopped] {
        *polling = true;
        while (!job_cancelled()) std::this_thread::sleep_for(1ms);
        *stopped = true;
    };
    co_await run_blocking(std::move(job));
}

TEST(WindDown, StopsTheJobsThatAskAndAbandonsTheOthers) {
    HeldJob held;
    std::atomic<bool> polling = false, stopped = false;
    boost::asio::co_spawn(io(), await_job(&held), boost::asio::detached);
    boost::asio::co_spawn(io(), poll_until_stopped(&polling, &stopped), boost::asio::detached);
    run_until_complete([&]() -> Task<void> {
        co_await wait_started(&held);
        while (!polling) co_await sleep_for(1ms);
    }());

    EXPECT_FALSE(wind_down(100ms)) << "the held job is still running";
    EXPECT_TRUE(stopped);
    held.release.set_value();
    held.ended.get_future().wait();
    EXPECT_TRUE(held.told_to_stop);
}

// Each job of a burst waits until every job of it has started: the burst passes only when the
// wake-up calls that the workers pass on reach every worker. Rounds of bursts, of one job up to
// one a worker, leave the sleeping and called workers counted right for the next.
TEST(RunBlocking, EveryBurstOfJobsReachesAsManyWorkers) {
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned round = 0; round < 3 * workers; ++round) {
        const unsigned burst = 1 + round % workers;
        std::atomic<unsigned> started = 0, met = 0;
        auto meet = [&] {
            ++started;
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (started < burst && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50us);
            if (started == burst) ++met;
        };
        run_until_complete([&]() -> Task<void> {
            std::vector<Task<void>> jobs;
            for (unsigned i = 0; i < burst; ++i) jobs.push_back(run_blocking(meet));
            co_await gather_or_throw(std::move(jobs));
        }());
        ASSERT_EQ(met, burst) << "round " << round;
    }
}

} // namespace
} // namespace tevik::runtime
