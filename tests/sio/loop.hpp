#pragma once
// Running the loop until a state holds, for the Socket.IO layer's tests: what they wait for is
// a state of sessions and tasks that the loop brings about.
//
//   ASSERT_TRUE(run_until([&] { return session->closed(); }));
#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/wait.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::sio {

// Runs the loop until `done` holds, for at most the hang bound; its last answer.
inline bool run_until(std::function<bool()> done) {
    auto wait = [](std::function<bool()> done) -> runtime::Task<bool> {
        const auto until = std::chrono::steady_clock::now() + testing::hang_bound;
        boost::asio::steady_timer pause(runtime::io());
        while (!done() && std::chrono::steady_clock::now() < until) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return done();
    };
    return runtime::run_until_complete(wait(std::move(done)));
}

} // namespace tevik::sio
