#include "tevik/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "tevik/os/fd.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::net {
namespace {

bool in_use(const py::OSError& error) {
    return std::string(error.what()).starts_with("[Errno " + std::to_string(EADDRINUSE) + "]");
}

TEST(ListeningSocket, ListensCloseOnExecOnTheChosenPort) {
    for (const bool reuse : {false, true}) {
        ListeningSocket sock("localhost", 0, reuse);
        EXPECT_GT(sock.port(), 0);
        EXPECT_EQ(::fcntl(sock.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
}

// A port whose server went, leaving one connection it closed first (FIN-WAIT-2, then
// TIME-WAIT: what a viewer stopped with a page open leaves behind), made by a socket that was
// or was not asked for address reuse.
struct Lingering {
    explicit Lingering(bool reuse) {
        ListeningSocket server("127.0.0.1", 0, reuse);
        port = server.port();
        client = os::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const os::UniqueFd accepted(::accept(server.fd(), nullptr, nullptr));
        EXPECT_TRUE(accepted);
        // The server's side closes first and so lingers; the client stays open.
    }
    std::int64_t port = 0;
    os::UniqueFd client;
};

TEST(ListeningSocket, ReuseTakesAPortThatOnlyLingersWhateverTheEarlierRunAsked) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "the earlier run asked for reuse" : "the earlier run did not");
        const Lingering left(earlier);
        try {
            ListeningSocket again("127.0.0.1", left.port, false);
            ADD_FAILURE() << "without reuse a lingering port must be refused";
        } catch (const py::OSError& error) {
            EXPECT_TRUE(in_use(error)) << error.what();
        }
        ListeningSocket again("127.0.0.1", left.port, true);
        EXPECT_EQ(again.port(), left.port);
    }
}

TEST(ListeningSocket, ReuseIsNoLicenceToTakeAPortSomebodyListensOn) {
    ListeningSocket busy("127.0.0.1", 0, true);
    for (const bool reuse : {false, true}) {
        try {
            ListeningSocket again("127.0.0.1", busy.port(), reuse);
            ADD_FAILURE() << "a listening port was taken";
        } catch (const py::OSError& error) {
            EXPECT_TRUE(in_use(error)) << error.what();
        }
    }
}

} // namespace
} // namespace tevik::net
