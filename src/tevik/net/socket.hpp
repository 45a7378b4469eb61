#pragma once
// Sockets and names on IPv4: a listening socket for a server, the guesses of this host's names
// and outward address that a server announces itself with, and what a connection's kernel
// tells of a peer that reads slowly, and of what a peer sent.
//
//   net::ListeningSocket sock("localhost", 0, /*reuse_address=*/false);
//   serve_on(sock.fd());   // sock.port(): what the system chose
//   const std::string name = net::fully_qualified_name("build-7");
//   const std::string ip = net::outward_ipv4().value_or("127.0.0.1");
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tevik/os/fd.hpp"

namespace tevik::net {

// A bound, listening IPv4 socket, closed when this goes. Close-on-exec, so no child inherits it.
class ListeningSocket {
public:
    // Binds `host` (a name is resolved to its first IPv4 address; "" is any address) and `port`
    // (0: the system chooses) and listens. With `reuse_address` SO_REUSEADDR is set before the
    // bind, so a port that only lingers from earlier connections (TIME-WAIT) binds; without it
    // such a port is refused, and the option is set after the bind, only so that this socket's
    // own connections do not hold the port against a later run's `reuse_address`.
    // OSError with the system's or the resolver's error, OverflowError for a port outside 0 to
    // 65535.
    ListeningSocket(const std::string& host, std::int64_t port, bool reuse_address);

    int fd() const { return fd_.get(); }
    // The port of the socket's local address.
    std::int64_t port() const;
    void close();

private:
    os::UniqueFd fd_;
};

// Whether `name` resolves to an IPv4 address.
bool resolves_ipv4(const std::string& name);

// The fully qualified name of `name` (this host for "", "0.0.0.0" and "::"): the first name
// with a dot among the reverse look-up's canonical name and aliases, else the canonical name;
// `name` itself when a look-up fails. Never fails.
std::string fully_qualified_name(std::string name);

// This host's IPv4 address that the outside world sees: the local address of the route
// towards the outside, in dotted decimal form; none when there is no such route. OSError only
// when no socket can be made. Nothing is sent.
std::optional<std::string> outward_ipv4();

// The bytes that the peer of the connected TCP socket `fd` has acknowledged, counted from the
// connection's start: how much of all that was written to it the peer has taken, which grows
// as it reads (Linux's TCP_INFO). None when `fd` is no TCP socket. Never fails.
std::optional<std::uint64_t> bytes_acknowledged(int fd);

// The bytes written to the connected TCP socket `fd` so far, counted from the same start as
// bytes_acknowledged: what the peer has acknowledged and what the kernel still holds, sent or
// not. The peer has taken a byte written now once bytes_acknowledged passes this count. None
// when `fd` is no TCP socket. Never fails.
std::optional<std::uint64_t> bytes_written(int fd);

// The bytes that the connected TCP socket `fd` has received from its peer, counted from the
// connection's start: all that the peer sent and this side's kernel took, read or not (Linux's
// TCP_INFO). None when `fd` is no TCP socket. Never fails.
std::optional<std::uint64_t> bytes_received(int fd);

// The bytes that this program has read from the connected TCP socket `fd`, counted from the same
// start as bytes_received: what the kernel received less what waits in it unread. None when `fd`
// is no TCP socket. Never fails.
std::optional<std::uint64_t> bytes_read(int fd);

// Bounds what the kernel holds written to the TCP socket `fd` and not yet sent to about
// `bytes` (Linux's TCP_NOTSENT_LOWAT): a write then waits until the peer has taken what came
// before, so that a packet written next reaches a slow peer after the window in flight and
// these bytes, not after megabytes of a grown send buffer. False when it cannot be set.
bool limit_unsent(int fd, std::size_t bytes);

} // namespace tevik::net
