// The server that the protocols' conformance suites talk to, configured as their documents'
// "Test suite" sections say: on port 3000, a bare Engine.IO echo at "/engine.io/" and the
// Socket.IO server with the namespaces "/" and "/custom" at "/socket.io/".
//   sio_conformance_server [PORT]     prints "port N" once it listens; SIGINT or SIGTERM end it
#include <cstdlib>
#include <memory>
#include <string>

#include "support/loopback_server.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/server.hpp"

using namespace std::chrono_literals;
using tevik::Json;
using tevik::runtime::Task;
namespace sio = tevik::sio;

constexpr auto suite_read_gap = 5ms;

int main(int argc, char** argv) {
    const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 3000);
    const sio::engine::Options timing{.ping_interval = 300ms, .ping_timeout = 200ms, .max_payload = 1'000'000};
    tevik::http::Application app;

    auto echo = std::make_shared<sio::engine::Engine>(timing);
    echo->on_connection = [](const std::shared_ptr<sio::engine::Session>& session) {
        session->on_message = [weak = std::weak_ptr(session)](std::string data, bool binary) {
            if (const auto self = weak.lock()) self->send(std::make_shared<const std::string>(std::move(data)), binary);
        };
    };
    app.mount("/engine.io/", echo);

    sio::Server server({.engine = timing, .connect_timeout = 1000ms});
    for (const std::string nsp : {"/", "/custom"}) {
        server.on_connect(
            [&server, nsp](std::string sid, Json auth) -> Task<void> {
                // The suite awaits the join reply and this event one after the other, and its
                // WebSocket client hands over every frame of one read at once: this event, in
                // the same read as the reply, would come before the suite listens again.
                co_await tevik::runtime::sleep_for(suite_read_gap);
                co_await server.emit("auth", std::move(auth), sid, nsp);
            },
            nsp);
    }
    server.on("message", [&server](std::string sid, Json args) -> Task<void> {
        co_await server.emit("message-back", sio::Args(std::move(args)), sid);
    });
    server.on("message-with-ack",
              [](std::string, Json args) -> Task<sio::Args> { co_return sio::Args(std::move(args)); });
    server.attach(app);
    return tevik::testing::serve_on_loopback(app, port);
}
