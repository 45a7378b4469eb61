#pragma once
// Waiting for what another process or thread does in its own time.
//
//   ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
#include <chrono>
#include <functional>
#include <thread>

namespace tevik::testing {

// Asks `done` every 10 ms, for at most ten seconds; its last answer.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace tevik::testing
