/*
 * Routes one request to a reply. handle gives a mounted endpoint the first claim on the path.
 * Otherwise it picks the first route that matches, wraps that handler in the middlewares and
 * awaits the whole chain. Every failure except cancellation becomes a text reply through
 * error_reply, and cancellation is rethrown. stop posts its work onto the I/O loop and reaches the
 * application through a weak pointer, so a stop that arrives after the application is gone does
 * nothing.
 */
#include "tevik/http/app.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "tevik/http/server.hpp"
#include "tevik/logging/logger.hpp"

namespace tevik::http {

namespace {

// The unreachable co_return makes this a coroutine returning a Task, so it can serve as the
// innermost link of the chain.
runtime::Task<Response> not_found(Request&) {
    throw HttpError(404, "Not Found");
    co_return Response{};
}

runtime::Task<Response> method_not_allowed(Request&) {
    // Only GET and HEAD routes exist, so the Allow header names just those two methods.
    throw MethodNotAllowed("GET, HEAD");
    co_return Response{};
}

Response error_reply(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MethodNotAllowed& e) {
        return text_response("405: Method Not Allowed", 405, {{"Allow", e.allow}});
    } catch (const HttpError& e) {
        const int status = reply_status(e.status);
        return text_response(std::to_string(status) + ": " + e.reason, status);
    } catch (...) {
        // Any exception other than an HttpError is logged at debug level with its exception info
        // and answered with a 500.
        logging::getLogger(logger_name)->debug("Error handling request", logging::ExcInfo());
        return text_response("500: Internal Server Error", 500);
    }
}

} // namespace

// `self_` holds a pointer to this, and the destructor releases it, so pending stop() posts find
// nothing once the application is gone.
Application::Application() : self_(std::make_shared<Application*>(this)) {}
Application::~Application() = default;

void Application::add_get(std::string path, Handler handler, std::string name) {
    // Empty names skip the uniqueness check, so any number of routes may be unnamed.
    if (!name.empty())
        for (const auto& route : routes_)
            if (route.name() == name) throw py::ValueError("Duplicate route name '" + name + "'");
    routes_.emplace_back(std::move(path), std::move(handler), std::move(name));
}

void Application::mount(std::string prefix, std::shared_ptr<Endpoint> endpoint) {
    endpoints_.emplace_back(std::move(prefix), std::move(endpoint));
}

Endpoint* Application::endpoint_for(std::string_view path) const {
    // Prefixes are compared as plain text in mount order, and the first match wins.
    for (const auto& [prefix, endpoint] : endpoints_)
        if (path.starts_with(prefix)) return endpoint.get();
    return nullptr;
}

runtime::Task<Response> Application::handle(Request& request) {
    request.set_app(this);
    if (auto* endpoint = endpoint_for(request.path)) {
        std::exception_ptr failure;
        try {
            co_return co_await endpoint->handle(request);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancellation propagates instead of being turned into a 500 reply.
        runtime::rethrow_if_cancelled(failure);
        co_return error_reply(failure);
    }
    // A path that matches with a method other than GET or HEAD gets the 405 handler, but it still
    // passes through the middlewares.
    const bool readable = request.method == "GET" || request.method == "HEAD";
    Handler chain = not_found;
    std::exception_ptr failure;
    try {
        for (const auto& route : routes_) {
            if (auto info = route.match(request.path)) {
                request.match_info = std::move(*info);
                chain = readable ? route.handler() : Handler(method_not_allowed);
                break;
            }
        }
        // Wrapping from the back makes middlewares[0] the outermost: with [A, B], a request runs
        // A, then B, then the handler.
        for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it)
            chain = [middleware = *it, next = std::move(chain)](Request& r) { return middleware(r, next); };
        co_return co_await chain(request);
    } catch (...) {
        failure = std::current_exception();
    }
    runtime::rethrow_if_cancelled(failure);
    co_return error_reply(failure);
}

void Application::stop() {
    // The stop runs on the loop thread; if the application was destroyed before the post runs,
    // lock() fails and nothing happens.
    boost::asio::post(runtime::io(), [self = std::weak_ptr<Application*>(self_)] {
        if (const auto app = self.lock()) (*app)->request_stop();
    });
}

} // namespace tevik::http
