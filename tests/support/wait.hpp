#pragma once
// Waiting for what another process or thread does in its own time.
//
//   ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
#include <chrono>
#include <functional>
#include <thread>

namespace tevik::testing {

// How long a test waits for another process or thread before it fails: far longer than any
// of them takes on a busy machine, so that only a test that would otherwise hang reaches it.
inline constexpr std::chrono::seconds hang_bound{60};

// Asks `done` every 10 ms until it holds, for at most hang_bound; its last answer.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + hang_bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tevik::testing
