// The Socket.IO server that the node tests (tests/sio/*.test.mjs) drive with socket.io-client.
//   sio_testserver [PING_INTERVAL_MS PING_TIMEOUT_MS MAX_PAYLOAD]
// Listens on 127.0.0.1, a free port, printed as "port N"; SIGINT or SIGTERM end it.
// Namespace "/": on joining, "welcome" with the session id; events
//   "echo"       acknowledged with its own arguments
//   "reply"      answered with the event "replied" and the same arguments
//   "broadcast"  sent on as "news" to every client of "/"
//   "hold"       [key]: acknowledged with the key once "release" [key] has come
//   "release"    [key]: lets the "hold" of that key go, and is acknowledged with the key
//   "kick"       the server disconnects the sender from "/"
//   "whisper"    [sid, text]: "whispered" with text to that client only
// Namespace "/monitor": every client leaving "/" is announced as "left" {sid, reason}.
#include <chrono>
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
using std::chrono::milliseconds;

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
    sio::engine::Options engine;
    if (argc > 2) {
        engine.ping_interval = milliseconds(std::atoi(argv[1]));
        engine.ping_timeout = milliseconds(std::atoi(argv[2]));
    }
    if (argc > 3) engine.max_payload = static_cast<std::size_t>(std::atol(argv[3]));
    sio::Server server({.engine = engine});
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
    server.add_namespace("/monitor");
    server.on_disconnect([&server](const std::string& sid, std::string_view reason) {
        tevik::runtime::spawn(server.emit("left", Json{{"sid", sid}, {"reason", reason}}, {}, "/monitor"));
    });
    server.attach(app); // after the catch-all route: the endpoint still comes first
    return tevik::testing::serve_on_loopback(app);
}
