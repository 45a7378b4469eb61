#pragma once
// Serving an application on a socket that the caller made, bound and put in listening state.
// SIGINT, SIGTERM, SIGHUP or Application::stop() end serving: no more connections are accepted,
// open ones are closed and their requests cancelled (pool jobs are not waited for), the
// clean-up hooks run and serving returns. SIGQUIT keeps its default (a core dump). The socket
// stays the caller's (it is neither closed nor released).
//
// Connections waiting to be accepted are taken together, so a busy loop still takes new
// clients promptly; beyond Limits::max_connections a new one is answered 503 and closed.
#include <boost/asio/ip/tcp.hpp>

#include "tevik/http/app.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::http {

// The logger of serving and its connections.
inline constexpr const char* logger_name = "tevik.http";

// Runs on the loop of runtime::io(). std::logic_error when the application is already serving.
runtime::Task<void> serve(Application& app, boost::asio::ip::tcp::acceptor& acceptor);

// Runs the loop on the calling thread until serving ends; failures while starting or serving
// reach the caller.
void run_app(Application& app, boost::asio::ip::tcp::acceptor& acceptor);
// The same for a listening socket's descriptor, which stays open.
void run_app(Application& app, int listening_fd);

} // namespace tevik::http
