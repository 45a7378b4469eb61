// The log viewer's server opened on one archive, for the load script (server_load.sh):
//   bench_server_serve ZIP [PORT]
// Binds 127.0.0.1 (PORT, default 0: any free port), prints "port N" once it listens and serves
// until SIGINT or SIGTERM. The catalogue also indexes the archive locations of the environment,
// so the script points them at an empty directory.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/server.hpp"
#include "tevik/runtime/loop.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s ZIP [PORT]\n", argv[0]);
        return 2;
    }
    try {
        namespace commands = tevik::log::commands;
        const auto port = static_cast<unsigned short>(argc == 3 ? std::atoi(argv[2]) : 0);
        commands::LogViewerServer app({.archive = commands::Archive::create(argv[1])});
        boost::asio::ip::tcp::acceptor acceptor(tevik::runtime::io(),
                                                {boost::asio::ip::make_address("127.0.0.1"), port});
        std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        app.serve(acceptor);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
