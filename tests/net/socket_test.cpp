#include "tevik/net/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace tevik::net {
namespace {

TEST(ListeningSocket, SetsAddressReuseOnlyWhenAsked) {
    for (const bool reuse : {false, true}) {
        ListeningSocket sock("localhost", 0, reuse);
        int value = -1;
        socklen_t size = sizeof value;
        ASSERT_EQ(::getsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &value, &size), 0);
        EXPECT_EQ(value != 0, reuse);
        EXPECT_GT(sock.port(), 0);
        EXPECT_EQ(::fcntl(sock.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
}

} // namespace
} // namespace tevik::net
