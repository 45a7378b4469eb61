/*
 * Checks that an Endpoint mounted at a path prefix gets every request below that prefix before the
 * route table and the middlewares see it. Plain requests reach the endpoint's handle, which echoes
 * method, path and body. A WebSocket upgrade goes to its upgrade, after which the server closes
 * the connection. Requests outside the prefix fall to the catch-all route through the middleware.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/client.hpp"
#include "tevik/http/upgrade.hpp"

namespace tevik::http {
namespace {

using testing::Client;
using testing::serve_while;

// Answers with what it saw of the request.
class Recorder : public Endpoint {
public:
    runtime::Task<Response> handle(Request& request) override {
        co_return text_response(request.method + " " + request.path + " " + request.body);
    }
    runtime::Task<void> upgrade(Request&, Upgrade&) override {
        ++upgrades;
        co_return;
    }
    int upgrades = 0;
};

TEST(Endpoints, TakeTheirPathsAheadOfRoutesAndMiddlewares) {
    Application app;
    app.add_get("/{tail:.*}", [](Request&) -> runtime::Task<Response> { co_return text_response("route"); });
    int middleware_calls = 0;
    app.middlewares.push_back([&](Request& r, Handler next) -> runtime::Task<Response> {
        ++middleware_calls;
        co_return co_await next(r);
    });
    auto endpoint = std::make_shared<Recorder>();
    app.mount("/socket.io/", endpoint);
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        // The query string is not part of request.path, and the empty body leaves a trailing space
        // after the path.
        EXPECT_EQ(client.get("/socket.io/?EIO=4").body, "GET /socket.io/ ");
        client.send("POST /socket.io/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n4ping");
        EXPECT_EQ(client.read().body, "POST /socket.io/x 4ping");
        EXPECT_EQ(client.get("/socket.io").body, "route"); // not below the prefix
        EXPECT_EQ(client.get("/other").body, "route");

        Client upgrading(port);
        upgrading.send(
            "GET /socket.io/ HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        EXPECT_TRUE(upgrading.closed_by_server()); // the connection ends with the endpoint's upgrade
    });
    // Only the one upgrade request reached upgrade; the two plain requests to the endpoint went to
    // handle.
    EXPECT_EQ(endpoint->upgrades, 1);
    // Counted only for "/socket.io" and "/other"; the three requests the endpoint took bypassed
    // the middleware.
    EXPECT_EQ(middleware_calls, 2); // the two routed requests only
}

} // namespace
} // namespace tevik::http
