// The job reporter that the live view tests (tests/live/*.test.mjs) steer: a ReporterServer on
// RUN_DIR/reporter.sock, driven by one JSON object per line on standard input:
//   {"publish": EVENT}     the event goes to every subscriber
//   {"testsuite": TREE}    what "testsuite" requests are answered with from now on
//   {"subscribers": N}     waits until N subscribers are connected
//   {"close": true}        stops serving and removes the socket, as a finished job does
// Prints "ready" once the socket listens, and {"done": N} once the N-th line is handled.
// The end of standard input ends it.
//   live_reporter RUN_DIR
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/reporter/server.hpp"
#include "tevik/runtime/loop.hpp"

namespace asio = boost::asio;
using tevik::Json;
using tevik::reporter::ReporterServer;
using tevik::runtime::Task;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl; // flushed: the test waits for it
}

Task<void> obey(ReporterServer& reporter, Json& tree) {
    asio::posix::stream_descriptor input(tevik::runtime::io(), ::dup(STDIN_FILENO));
    asio::streambuf buffer;
    for (int number = 1;; ++number) {
        const auto [error, size] =
            co_await asio::async_read_until(input, buffer, '\n', asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
        buffer.consume(size);
        const Json order = Json::parse(line);
        if (order.contains("publish")) reporter.publish(order.at("publish"));
        if (order.contains("testsuite")) tree = order.at("testsuite");
        if (order.contains("subscribers"))
            co_await reporter.wait_for_subscribers(order.at("subscribers").get<std::size_t>());
        if (order.contains("close")) reporter.close();
        say(Json{{"done", number}}.dump());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: live_reporter RUN_DIR\n";
        return 2;
    }
    try {
        ReporterServer reporter(std::string(argv[1]) + "/reporter.sock");
        Json tree;
        reporter.set_testsuite([&tree] { return tree; });
        say("ready");
        tevik::runtime::run_until_complete(obey(reporter, tree));
    } catch (const std::exception& error) {
        std::cerr << "live_reporter: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
