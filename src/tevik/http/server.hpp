#pragma once
// Serving an application on a socket that the caller made, bound and put in listening state.
// SIGINT, SIGTERM, SIGHUP or Application::stop() end serving: no more connections are accepted,
// open ones are closed and their requests cancelled (pool jobs are not waited for), the
// clean-up hooks run and serving returns. SIGQUIT keeps its default (a core dump). The socket
// stays the caller's (it is neither closed nor released). A stop signal that a program's start
// caught before (os::StartStopSignals) ends that start here with os::Stopped: serving does not
// begin.
//
// Connections waiting to be accepted are taken together, so a busy loop still takes new
// clients promptly; beyond Limits::max_connections a new one is answered 503 and closed, and
// so is one that comes while the process has no descriptor left: none is left unanswered.
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

#include "tevik/http/app.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::http {

// The logger of serving and its connections.
inline constexpr const char* logger_name = "tevik.http";

// Files that replies hold while they are written (a file reply holds its file until it has
// gone), counted at most at once beside the connections: past them such a reply may fail for
// want of a descriptor. 128, so that under a hard limit of 2,048 the 1,024 connections leave
// the live viewer room for its 256 follows and its worker pool.
inline constexpr std::size_t REPLY_FILES = 128;

// A descriptor held aside while serving, given up to refuse a connection when the process has
// run out of them.
inline constexpr std::size_t SPARE_DESCRIPTORS = 1;

// The descriptors that serving with `limits` may hold at once: one for each connection,
// REPLY_FILES and SPARE_DESCRIPTORS. Serving raises the soft limit to these beside those the
// process holds already, within the hard limit; a program that holds more (children, a worker
// pool) raises it first.
std::size_t serving_descriptors(const Limits& limits);

// Runs on the loop of runtime::io(). std::logic_error when the application is already serving.
runtime::Task<void> serve(Application& app, boost::asio::ip::tcp::acceptor& acceptor);

// Runs the loop on the calling thread until serving ends; failures while starting or serving
// reach the caller.
void run_app(Application& app, boost::asio::ip::tcp::acceptor& acceptor);
// The same for a listening socket's descriptor, which stays open.
void run_app(Application& app, int listening_fd);

} // namespace tevik::http
