// The Socket.IO server that the node tests (tests/sio/*.test.mjs) drive with socket.io-client.
//   [TEVIK_SIO_PING_MS=INTERVAL,TIMEOUT] sio_testserver [MAX_PAYLOAD [MAX_TOTAL_BYTES
//                                                       [CLIENT_BUDGET [HIGH_WATER_BYTES]]]]
// The pings are the defaults unless TEVIK_SIO_PING_MS sets them. Listens on 127.0.0.1, a free
// port, printed as "port N"; then prints "holding KEY" as each "hold" starts, and "left SID
// REASON" as each client leaves "/" (its disconnect handler runs). SIGINT or SIGTERM end it.
// Namespace "/": on joining, "welcome" with the session id; events
//   "echo"       acknowledged with its own arguments
//   "reply"      answered with the event "replied" and the same arguments
//   "broadcast"  sent on as "news" to every client of "/"
//   "hold"       [key]: acknowledged with the key once "release" [key] has come
//   "release"    [key]: lets the "hold" of that key go, and is acknowledged with the key
//   "kick"       the server disconnects the sender from "/"
//   "whisper"    [sid, text]: "whispered" with text to that client only
//   "large"      [n]: "large" with a text of n bytes to the sender only
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/loopback_server.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/server.hpp"

using tevik::Json;
using tevik::runtime::Task;
namespace sio = tevik::sio;

namespace {

// The "hold" of one key, let go by its "release", whichever of them comes first.
struct Gate {
    boost::asio::steady_timer opened{tevik::runtime::io(), boost::asio::steady_timer::time_point::max()};
    bool open = false;
};

std::map<std::string, std::shared_ptr<Gate>> gates;

std::shared_ptr<Gate> gate_of(const std::string& key) {
    auto& gate = gates[key];
    if (!gate) gate = std::make_shared<Gate>();
    return gate;
}

} // namespace

int main(int argc, char** argv) {
    auto options = sio::Options::from_environment();
    if (argc > 1) options.engine.max_payload = static_cast<std::size_t>(std::atol(argv[1]));
    if (argc > 2) options.engine.max_total_bytes = static_cast<std::size_t>(std::atol(argv[2]));
    if (argc > 3) options.engine.client_budget_bytes = static_cast<std::size_t>(std::atol(argv[3]));
    if (argc > 4) options.engine.high_water_bytes = static_cast<std::size_t>(std::atol(argv[4]));
    sio::Server server(options);
    tevik::http::Application app;
    app.add_get("/{tail:.*}", [](tevik::http::Request&) -> Task<tevik::http::Response> {
        co_return tevik::http::text_response("route");
    });

    server.on_connect([&server](std::string sid, Json) -> Task<void> { co_await server.emit("welcome", sid, sid); });
    server.on("echo", [](std::string, Json args) -> Task<sio::Args> { co_return sio::Args(std::move(args)); });
    server.on("reply", [&server](std::string sid, Json args) -> Task<void> {
        co_await server.emit("replied", sio::Args(std::move(args)), sid);
    });
    server.on("broadcast", [&server](std::string, Json args) -> Task<void> {
        co_await server.emit("news", sio::Args(std::move(args)));
    });
    server.on("hold", [](std::string, Json args) -> Task<sio::Args> {
        const std::string key = args.at(0).get<std::string>();
        // A test waits for it: the command is at work, its bytes held for its client.
        std::printf("holding %s\n", key.c_str());
        std::fflush(stdout);
        const auto gate = gate_of(key);
        while (!gate->open) co_await gate->opened.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        gates.erase(key);
        co_return sio::args(key);
    });
    server.on("release", [](std::string, Json args) -> Task<sio::Args> {
        const std::string key = args.at(0).get<std::string>();
        const auto gate = gate_of(key);
        gate->open = true;
        gate->opened.cancel();
        co_return sio::args(key);
    });
    server.on("kick", [&server](std::string sid, Json) -> Task<void> { co_await server.disconnect(sid); });
    server.on("whisper", [&server](std::string, Json args) -> Task<void> {
        co_await server.emit("whispered", args.at(1), args.at(0).get<std::string>());
    });
    server.on("large", [&server](std::string sid, Json args) -> Task<void> {
        co_await server.emit("large", std::string(args.at(0).get<std::size_t>(), 'L'), sid);
    });
    // On the test's own pipe: no client of the server has to stay connected to see it.
    server.on_disconnect([](const std::string& sid, std::string_view reason) {
        std::printf("left %s %.*s\n", sid.c_str(), static_cast<int>(reason.size()), reason.data());
        std::fflush(stdout);
    });
    server.attach(app); // after the catch-all route: the endpoint still comes first
    return tevik::testing::serve_on_loopback(app);
}
