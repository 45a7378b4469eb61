/*
 * Exercises a listening TCP socket and the kernel counters of a connected one on loopback.
 * ListeningSocket is checked for the port it reports, close-on-exec, and how its reuse flag treats
 * a port that only lingers against one that something still listens on. Lingering leaves such a
 * port behind; Connection builds a loopback pair whose reader has a small receive buffer and whose
 * writer never blocks. The counter tests fill and drain that pair and watch bytes_acknowledged,
 * bytes_received, bytes_read and limit_unsent follow, with a pipe and -1 standing for descriptors
 * that are not TCP sockets.
 */
#include "tevik/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "support/wait.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::net {
namespace {

// Only the message prefix built from EADDRINUSE counts, so a bind refused for any other reason,
// such as a permission error, fails the tests instead of passing as "in use".
bool in_use(const py::OSError& error) {
    return std::string(error.what()).starts_with("[Errno " + std::to_string(EADDRINUSE) + "]");
}

TEST(ListeningSocket, ListensCloseOnExecOnTheChosenPort) {
    // Both reuse settings must give the same result: port 0 lets the kernel choose, so port() has
    // to report that choice instead of the 0 asked for.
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
    // The server and the accepted socket are locals, so both close when the constructor returns
    // while client stays open; the side that closed first is the one left in FIN-WAIT-2 and then
    // TIME-WAIT, still holding the port.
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
        // The reuse flag of the earlier socket must not matter: only the new socket's flag decides
        // whether the lingering port is taken.
        const Lingering left(earlier);
        try {
            // Reaching the next line means the bind succeeded, which this case counts as a
            // failure.
            ListeningSocket again("127.0.0.1", left.port, false);
            ADD_FAILURE() << "without reuse a lingering port must be refused";
        } catch (const py::OSError& error) {
            EXPECT_TRUE(in_use(error)) << error.what();
        }
        // The refused attempt above changes nothing, and left still holds its client open, so the
        // port is still lingering when reuse is asked for.
        ListeningSocket again("127.0.0.1", left.port, true);
        EXPECT_EQ(again.port(), left.port);
    }
}

TEST(ListeningSocket, ReuseIsNoLicenceToTakeAPortSomebodyListensOn) {
    // busy asked for reuse itself, so the refusals below come from the live listener and not from
    // a missing flag on the first socket.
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

// A loopback connection whose reading end has a small receive buffer, as a peer on a slow
// link keeps its window small.
struct Connection {
    // The listening socket closes when the constructor returns, but the connection already
    // accepted from it lives on as writer.
    Connection() {
        ListeningSocket server("127.0.0.1", 0, false);
        reader = os::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 16 * 1024;
        // Set before connect, so the small window is in force from the handshake onwards.
        EXPECT_EQ(::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(reader.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // SOCK_NONBLOCK is what lets fill stop at EAGAIN instead of blocking once the kernel's
        // buffers are full.
        writer = os::UniqueFd(::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        EXPECT_TRUE(writer);
    }
    // Writes without waiting until the kernel takes no more: how much it took.
    std::size_t fill() const {
        const std::vector<char> block(4096, 'x');
        std::size_t taken = 0;
        for (ssize_t wrote; (wrote = ::send(writer.get(), block.data(), block.size(), MSG_NOSIGNAL)) > 0;)
            taken += static_cast<std::size_t>(wrote);
        // Checks that the loop ended on a full buffer and not on some other send error.
        EXPECT_EQ(errno, EAGAIN);
        return taken;
    }
    std::size_t drain(std::size_t bytes) const {
        std::vector<char> buffer(64 * 1024);
        std::size_t read = 0;
        while (read < bytes) {
            // Each read asks for at most what is still wanted, so drain never consumes bytes a
            // later call expects; it returns early with fewer bytes on end of stream or error.
            const ssize_t got = ::recv(reader.get(), buffer.data(), std::min(buffer.size(), bytes - read), 0);
            if (got <= 0) break;
            read += static_cast<std::size_t>(got);
        }
        return read;
    }
    os::UniqueFd reader, writer;
};

TEST(ConnectionKernel, BytesAcknowledgedAreWhatThePeerHasTakenAndGrowAsItReads) {
    Connection connection;
    // Nothing written yet, so nothing acknowledged: 0, not nullopt, because this is a TCP socket.
    EXPECT_EQ(bytes_acknowledged(connection.writer.get()), 0u);
    const std::size_t written = connection.fill();
    const auto before = bytes_acknowledged(connection.writer.get());
    ASSERT_TRUE(before);
    EXPECT_GT(*before, 0u);
    // Part of what fill wrote is still in the writer's send queue, since the reader's small window
    // stops the kernel from sending it all.
    EXPECT_LT(*before, written) << "the rest waits in the writer's kernel";
    ASSERT_EQ(connection.drain(written), written);
    // Acknowledgements arrive after the reads free the window, so the count is polled until it
    // reaches the full amount.
    EXPECT_TRUE(tevik::testing::eventually([&] { return bytes_acknowledged(connection.writer.get()) == written; }));

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const os::UniqueFd in(pipe_ends[0]), out(pipe_ends[1]);
    // A pipe and an invalid number both give nullopt, telling "not a TCP socket" apart from
    // "nothing acknowledged".
    EXPECT_EQ(bytes_acknowledged(in.get()), std::nullopt);
    EXPECT_EQ(bytes_acknowledged(-1), std::nullopt);
}

TEST(ConnectionKernel, BytesReceivedCountWhatThePeerSentAndBytesReadWhatWasTakenOfIt) {
    Connection connection;
    const int reader = connection.reader.get();
    EXPECT_EQ(bytes_received(reader), 0u);
    EXPECT_EQ(bytes_read(reader), 0u);
    // Less than the reader's buffer: all of it arrives, and nothing after it.
    const std::vector<char> sent(3000, 'x');
    // Before sending, both counters are 0; 3000 bytes fit in the 16 KiB receive buffer in one
    // send.
    ASSERT_EQ(::send(connection.writer.get(), sent.data(), sent.size(), MSG_NOSIGNAL), 3000);
    ASSERT_TRUE(tevik::testing::eventually([&] { return bytes_received(reader) == 3000u; }));
    // Arrived but not yet taken: received is 3000 while read stays 0.
    EXPECT_EQ(bytes_read(reader), 0u);
    ASSERT_EQ(connection.drain(1000), 1000u);
    // Reading 1000 moves only bytes_read: 1000 of the 3000 received, then 3000 after the other
    // 2000.
    EXPECT_EQ(bytes_read(reader), 1000u);
    ASSERT_EQ(connection.drain(2000), 2000u);
    EXPECT_EQ(bytes_read(reader), 3000u);
    EXPECT_EQ(bytes_received(reader), 3000u);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const os::UniqueFd in(pipe_ends[0]), out(pipe_ends[1]);
    // The pipe's read end and -1 must both report nullopt from both counters.
    for (const int fd : {in.get(), -1}) {
        EXPECT_EQ(bytes_received(fd), std::nullopt);
        EXPECT_EQ(bytes_read(fd), std::nullopt);
    }
}

TEST(ConnectionKernel, LimitUnsentKeepsWritesFromPilingUpForAPeerThatDoesNotRead) {
    Connection plain, limited;
    // Only limited gets the cap, so plain serves as the measure of how much the kernel takes
    // without one.
    ASSERT_TRUE(limit_unsent(limited.writer.get(), 16 * 1024));
    const std::size_t unbounded = plain.fill(), bounded = limited.fill();
    // Acknowledged bytes have left the writer's queue; subtracting them from what fill wrote
    // leaves what the writer's kernel still holds.
    const auto in_flight = *bytes_acknowledged(limited.writer.get());
    EXPECT_LT(bounded, unbounded);
    // The peer's window, then about the limit, and one write more.
    EXPECT_LE(bounded - in_flight, 16u * 1024 + 64 * 1024);
    // An invalid descriptor reports failure with false rather than throwing.
    EXPECT_FALSE(limit_unsent(-1, 1024));
}

} // namespace
} // namespace tevik::net
