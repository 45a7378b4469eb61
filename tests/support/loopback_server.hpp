#pragma once
// For the server programs that tests and benchmarks start: an application served on
// 127.0.0.1, at a port the program prints for its starter.
//
//   int main() {
//       tevik::http::Application app;
//       ...
//       return tevik::testing::serve_on_loopback(app); // prints "port N", serves until SIGTERM
//   }
#include <cstdio>
#include <exception>

#include <boost/asio/ip/tcp.hpp>

#include "tevik/http/app.hpp"
#include "tevik/http/server.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::testing {

// Listens on 127.0.0.1 at `port` (0: any free port), prints "port N" once it listens and serves
// until SIGINT or SIGTERM. Gives the exit status: 1, with the failure on stderr, when listening
// or serving fails.
inline int serve_on_loopback(http::Application& app, unsigned short port = 0) {
    namespace ip = boost::asio::ip;
    try {
        // Node's clients try 127.0.0.1 too when "localhost" gives ::1 first.
        ip::tcp::acceptor acceptor(runtime::io(), {ip::make_address("127.0.0.1"), port});
        std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        http::run_app(app, acceptor);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

} // namespace tevik::testing
