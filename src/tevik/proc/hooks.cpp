/*
 * Keeps the process-wide registries that hooks.hpp exposes: weakly held after-fork callbacks keyed
 * by a rising counter, finalisers ordered by (priority, registration order), and exit callbacks.
 * One heap-allocated Hooks guards all three with a single mutex. Each runner copies or removes
 * entries under that lock and then calls the callbacks with the lock released, so a callback may
 * register further hooks without deadlocking. The first Finalize, register_exit_callback or
 * install_exit_sequence call installs a single atexit handler that enters detail::at_normal_exit.
 * Callback failures are written to standard error by report_failure.
 */
#include "tevik/proc/hooks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "tevik/logging/record.hpp"

namespace tevik::proc {

namespace detail {
// process.cpp: joins the live children, runs the finalisers, then the exit callbacks.
void at_normal_exit();
} // namespace detail

namespace {

struct Registered {
    std::weak_ptr<void> object;
    // Not used for lookup here; it is only copied into each AfterForkEntry.
    const void* identity;
    std::function<void(const std::shared_ptr<void>&)> callback;
};

struct Finaliser {
    // Held strongly, so the object stays alive until its finaliser has run or clear_finalizers
    // drops it.
    std::shared_ptr<void> object;
    std::function<void()> callback;
};

// Never destroyed: hooks run while the process exits.
struct Hooks {
    std::mutex mutex;
    // Starts at 1 and only grows, so a removed key is never handed out again.
    RegistrationKey next_key = 1;
    std::map<RegistrationKey, Registered> after_fork;
    // (priority, order): run from the largest key down.
    std::map<std::pair<int, std::uint64_t>, Finaliser> finalisers;
    // The second half of the finaliser key. Later registrations get larger values, so among equal
    // priorities the newest sits nearest the map's end and runs first.
    std::uint64_t finaliser_order = 0;
    std::vector<std::function<void()>> exit_callbacks;
    // Set once, so one process installs only one atexit handler however many registrations ask for
    // it.
    bool atexit_installed = false;
};

Hooks& hooks() {
    static auto* instance = new Hooks();
    return *instance;
}

// Callers must already hold h.mutex.
void install_atexit(Hooks& h) {
    if (h.atexit_installed) return;
    h.atexit_installed = true;
    // The lambda captures nothing, so it converts to the plain function pointer that std::atexit
    // takes.
    std::atexit([] { detail::at_normal_exit(); });
}

} // namespace

namespace detail {

RegistrationKey register_after_fork(std::weak_ptr<void> object, const void* identity,
                                    std::function<void(const std::shared_ptr<void>&)> callback) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // Taking the key and inserting the entry under one lock keeps keys unique across threads.
    RegistrationKey key = h.next_key++;
    h.after_fork.emplace(key, Registered{std::move(object), identity, std::move(callback)});
    return key;
}

void install_exit_sequence() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    install_atexit(h);
}

// Constructs a fresh mutex over the inherited one without destroying it. The maps keep their
// inherited contents.
void reinit_hooks_after_fork() { new (&hooks().mutex) std::mutex(); }

// Builds the whole line first and writes it with a single fwrite. Any exception while formatting,
// such as bad_alloc, is swallowed so the function can stay noexcept.
void report_failure(const char* what) noexcept {
    try {
        std::string text =
            std::string("Exception in ") + what + ": " + logging::exception_text(std::current_exception()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Reporting must not take the process down.
    }
}

void run_exit_callbacks() {
    auto& h = hooks();
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(h.mutex);
        // The swap empties the registry. A callback registered while these run goes into the new
        // vector and is not run in this pass.
        callbacks.swap(h.exit_callbacks);
    }
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            report_failure("exit callback");
        }
    }
}

} // namespace detail

std::vector<AfterForkEntry> after_fork_entries() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    std::vector<AfterForkEntry> out;
    // Collecting also prunes: entries whose object has expired are erased here, and only here.
    for (auto it = h.after_fork.begin(); it != h.after_fork.end();) {
        if (auto object = it->second.object.lock()) {
            out.push_back({it->first, std::move(object), it->second.identity});
            ++it;
        } else {
            it = h.after_fork.erase(it);
        }
    }
    return out;
}

bool remove_after_fork(RegistrationKey key) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // erase returns the number removed, 0 or 1 for a map.
    return h.after_fork.erase(key) > 0;
}

void run_after_forkers() {
    std::vector<std::pair<std::shared_ptr<void>, std::function<void(const std::shared_ptr<void>&)>>> calls;
    {
        auto& h = hooks();
        std::lock_guard lock(h.mutex);
        for (const auto& [key, entry] : h.after_fork)
            if (auto object = entry.object.lock()) calls.emplace_back(std::move(object), entry.callback);
    }
    for (auto& [object, callback] : calls) {
        try {
            callback(object);
        } catch (...) {
            detail::report_failure("after-fork callback");
        }
    }
}

Finalize::Finalize(std::shared_ptr<void> object, std::function<void()> callback, int exitpriority) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    install_atexit(h);
    // The (priority, order) pair is unique, so emplace never meets an existing key.
    h.finalisers.emplace(std::pair{exitpriority, h.finaliser_order++},
                         Finaliser{std::move(object), std::move(callback)});
}

void run_finalizers(std::optional<int> minpriority) {
    auto& h = hooks();
    // Takes the largest key on each pass rather than iterating, so a finaliser registered during
    // the run is seen. Example: priorities {10, 0, -9999} with minpriority 0 run 10, then 0, and
    // leave -9999.
    for (;;) {
        Finaliser next;
        {
            // One at a time: a finaliser may register another.
            std::lock_guard lock(h.mutex);
            if (h.finalisers.empty()) return;
            auto last = std::prev(h.finalisers.end());
            if (minpriority && last->first.first < *minpriority) return;
            // The object is released when `next` goes out of scope at the end of the iteration,
            // after its callback.
            next = std::move(last->second);
            h.finalisers.erase(last);
        }
        try {
            next.callback();
        } catch (...) {
            detail::report_failure("finalizer");
        }
    }
}

void clear_finalizers() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    // Releases each held object without calling its finaliser.
    h.finalisers.clear();
}

std::size_t finalizer_count() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.finalisers.size();
}

void register_exit_callback(std::function<void()> callback) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    install_atexit(h);
    // Appended here and run in reverse, so the last registered runs first.
    h.exit_callbacks.push_back(std::move(callback));
}

} // namespace tevik::proc
