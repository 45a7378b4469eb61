#pragma once
// The web application: routes tried in registration order, a middleware chain, start-up and
// clean-up hooks. serve() (server.hpp) runs it on a listening socket.
//
//   http::Application app;
//   app.add_get("/results/{result_uuid}", [](http::Request& r) -> runtime::Task<http::Response> {
//       co_return http::json_response({{"id", r.match_info.at("result_uuid")}});
//   }, "results");
//   http::run_app(app, acceptor); // until SIGINT, SIGTERM, SIGHUP or app.stop()
//
// A protocol with paths of its own (the live channel's "/socket.io/") is mounted as an
// Endpoint: it sees its requests ahead of the middlewares and routes, every method, the body,
// and takes over the connection of a WebSocket upgrade.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tevik/http/errors.hpp"
#include "tevik/http/request.hpp"
#include "tevik/http/response.hpp"
#include "tevik/http/router.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::http {

// Gets the request and the rest of the chain; may answer without calling `next`.
using Middleware = std::function<runtime::Task<Response>(Request&, Handler next)>;
using Hook = std::function<runtime::Task<void>()>;

// 405 for a method the path's routes do not take; `allow` lists the methods they do.
class MethodNotAllowed : public HttpError {
public:
    explicit MethodNotAllowed(std::string allow) : HttpError(405, "Method Not Allowed"), allow(std::move(allow)) {}
    std::string allow;
};

// Bounds of one connection. The time-outs are in milliseconds, so that a test can make one short:
// Limits{.header_timeout = 50ms}. Each ends the connection, without a reply, when it runs out.
struct Limits {
    // Waiting for a request's header (also between requests on a kept-alive connection).
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // Waiting for the rest of a request once its header is read.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
    // For each chunk of a reply written.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    std::size_t header_limit = 16 * 1024; // request line and headers; over it: 431
    std::size_t target_limit = 8 * 1024;  // over it: 414
    std::uint64_t body_limit = 1024 * 1024;
    // Open connections (WebSocket ones too); the next one is answered 503 and closed.
    // Serving raises the soft limit of descriptors to fit them, within the hard limit.
    std::size_t max_connections = 1024;
};

class Upgrade; // upgrade.hpp

// Serves every request whose decoded path starts with the prefix it is mounted at.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Any method; the reply goes out as a route's would. A failure becomes a 500 reply.
    virtual runtime::Task<Response> handle(Request& request) = 0;
    // A WebSocket upgrade request: the connection is the endpoint's until this returns, and is
    // closed afterwards.
    virtual runtime::Task<void> upgrade(Request& request, Upgrade& upgrade) = 0;
};

namespace detail {
struct Serving;
struct ServeAccess;
}

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // A GET route, HEAD answered by the same handler. Names, when given, are unique
    // (ValueError); so are a template's placeholders.
    void add_get(std::string path, Handler handler, std::string name = {});
    const std::vector<Route>& routes() const { return routes_; }

    // Serves the paths below `prefix` with `endpoint`, ahead of the middlewares and routes; the
    // first mounted prefix that matches wins.
    void mount(std::string prefix, std::shared_ptr<Endpoint> endpoint);
    // The endpoint mounted for a decoded path, or null.
    Endpoint* endpoint_for(std::string_view path) const;

    // Outermost first. Every request that reaches routing goes through all of them, also a
    // 404 (no route matches) or a 405 (a method other than GET or HEAD): those are raised as
    // HttpError by the innermost handler.
    std::vector<Middleware> middlewares;
    // Awaited in order before serving starts; clean-up hooks also run when start-up fails.
    std::vector<Hook> on_startup;
    std::vector<Hook> on_cleanup;
    Limits limits;

    // Hands one request whose path is already decoded to its endpoint, or routes it and runs
    // the chain. Never throws:
    // an HttpError escaping the chain becomes a short text reply with its status, anything
    // else 500.
    runtime::Task<Response> handle(Request& request);

    // Makes serve() stop as on a signal; callable from any thread (it takes effect on the loop).
    // A stop asked for before serving starts ends the next serve() right after its start-up
    // hooks.
    void stop();

private:
    friend struct detail::ServeAccess;
    void request_stop(); // on the loop thread

    std::vector<Route> routes_;
    std::vector<std::pair<std::string, std::shared_ptr<Endpoint>>> endpoints_;
    std::shared_ptr<detail::Serving> serving_; // while serve() runs
    bool stop_requested_ = false;
    // A stop posted from another thread finds the application through this, or nothing once
    // the application is gone.
    std::shared_ptr<Application*> self_;
};

} // namespace tevik::http
