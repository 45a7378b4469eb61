// The Socket.IO layer's side of the broadcast benchmark (bench/sio_broadcast.sh): the same
// server as bench/sio/reference-server.mjs. On "/control", the event "burst" {count, size, seq0}
// broadcasts `count` events "tick" {seq, t (wall-clock ms), pad} to every client of "/" and is
// acknowledged with the count once they are queued; "name" is acknowledged with "tevik".
//   bench_sio_serve     prints "port N" (127.0.0.1, a free port); SIGINT or SIGTERM end it
#include <chrono>
#include <string>

#include "support/loopback_server.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/server.hpp"

using tevik::Json;
using tevik::runtime::Task;
namespace sio = tevik::sio;

namespace {
double now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since).count();
}
} // namespace

int main() {
    sio::Server server;
    tevik::http::Application app;
    server.add_namespace("/");
    server.on(
        "name", [](std::string, Json) -> Task<sio::Args> { co_return sio::args("tevik"); }, "/control");
    server.on(
        "burst",
        [&server](std::string, Json args) -> Task<sio::Args> {
            const auto& order = args.at(0);
            const auto count = order.at("count").get<long>();
            const auto seq0 = order.at("seq0").get<long>();
            const std::string pad(order.at("size").get<std::size_t>(), 'x');
            for (long i = 0; i < count; ++i) {
                Json tick = {{"seq", seq0 + i}, {"t", now_ms()}, {"pad", pad}};
                co_await server.emit("tick", std::move(tick));
            }
            co_return sio::args(count);
        },
        "/control");
    server.attach(app);
    return tevik::testing::serve_on_loopback(app);
}
