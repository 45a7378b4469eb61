#include "tevik/runtime/pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace tevik::runtime {

namespace {

// The running jobs. Never destroyed: abandoned jobs end after exit has begun.
struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<detail::JobState*> jobs;
};

Running& running() {
    static auto* const instance = new Running;
    return *instance;
}

thread_local const detail::JobState* current_job = nullptr;

pid_t owner = 0; // the process that made the pool

} // namespace

Workers::Workers(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
}

void Workers::push(std::unique_ptr<Job> job) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        // After stop() a job stays queued, never run: its caller is going away with the process.
        queue_.push_back(std::move(job));
        // One wake-up call at a time from here: the worker it wakes calls the next (take()).
        wake = !stopped_ && waking_ == 0 && wanted();
        if (wake) ++waking_;
    }
    if (wake) wake_.notify_one();
}

bool Workers::wanted() const { return !queue_.empty() && sleeping_ > waking_; }

std::unique_ptr<Workers::Job> Workers::take() {
    std::unique_lock lock(mutex_);
    ++sleeping_;
    while (!stopped_ && queue_.empty()) {
        wake_.wait(lock);
        if (waking_ > 0) --waking_; // the call is taken, even when another worker took the job
    }
    --sleeping_;
    if (stopped_) return nullptr;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // More jobs wait: this worker, not the poster, wakes the next one for them.
    const bool wake = wanted();
    if (wake) ++waking_;
    lock.unlock();
    if (wake) wake_.notify_one();
    return job;
}

void Workers::work() {
    while (auto job = take()) job->run();
}

void Workers::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

Workers& pool() {
    static auto* const workers = [] {
        io();
        running();
        auto* made = new Workers(pool_threads());
        owner = ::getpid();
        // Queued jobs never start once exit begins; running ones get the grace. A forked child
        // has none of the threads (and maybe a lock one of them held): it leaves the pool alone.
        std::atexit([] {
            if (::getpid() != owner) return;
            pool().stop();
            wind_down();
        });
        return made;
    }();
    return *workers;
}

unsigned pool_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

bool job_cancelled() { return current_job != nullptr && current_job->stop.load(std::memory_order_relaxed); }

bool wind_down(std::chrono::milliseconds grace) {
    auto& r = running();
    std::unique_lock lock(r.mutex);
    for (auto* job : r.jobs) job->stop = true;
    const bool settled = r.ended.wait_for(lock, grace, [&r] {
        return std::all_of(r.jobs.begin(), r.jobs.end(), [](const detail::JobState* job) { return job->abandoned; });
    });
    if (!settled)
        for (auto* job : r.jobs) job->abandoned = true;
    return r.jobs.empty();
}

namespace detail {

RunningJob::RunningJob(JobState& job) : job_(job) {
    auto& r = running();
    const std::lock_guard lock(r.mutex);
    r.jobs.insert(&job_);
    current_job = &job_;
}

RunningJob::~RunningJob() {
    auto& r = running();
    {
        const std::lock_guard lock(r.mutex);
        r.jobs.erase(&job_);
        current_job = nullptr;
    }
    r.ended.notify_all();
}

} // namespace detail
} // namespace tevik::runtime
