#include "tevik/net/socket.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h> // glibc's tcp_info lacks the bytes acknowledged
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <vector>

#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"

namespace tevik::net {
namespace {

// The first IPv4 address of `host`, as Python's socket module binds: "" is any address.
in_addr resolve_ipv4(const std::string& host) {
    in_addr address{};
    if (host.empty()) {
        address.s_addr = htonl(INADDR_ANY);
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0 || !found) {
        if (found) ::freeaddrinfo(found);
        if (error == EAI_SYSTEM) py::raise_os_error(errno);
        throw py::OSError(py::os_error_text(error, ::gai_strerror(error), std::nullopt));
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

} // namespace

ListeningSocket::ListeningSocket(const std::string& host, std::int64_t port, bool reuse_address)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) py::raise_os_error(errno);
    const auto reuse = [this] {
        const int on = 1;
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) py::raise_os_error(errno);
    };
    if (reuse_address) reuse();
    if (port < 0 || port > 65535) throw py::OverflowError("bind(): port must be 0-65535.");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr = resolve_ipv4(host);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) py::raise_os_error(errno);
    // Linux lets a later bind with SO_REUSEADDR pass a lingering connection (TIME-WAIT,
    // FIN-WAIT-2) only when that connection carried the option too, and accepted connections
    // take it from their listening socket. Set after the bind it leaves this bind's refusal
    // as it was, and lets the next run's reuse_address take the port whatever this run asked.
    if (!reuse_address) reuse();
    if (::listen(fd_.get(), SOMAXCONN) != 0) py::raise_os_error(errno);
}

void ListeningSocket::close() { fd_.reset(); }

std::int64_t ListeningSocket::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) py::raise_os_error(errno);
    return ntohs(address.sin_port);
}

bool resolves_ipv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return error == 0;
}

// As Python's socket.getfqdn().
std::string fully_qualified_name(std::string name) {
    name = py::strip(name);
    if (name.empty() || name == "0.0.0.0" || name == "::") {
        char local[256] = {};
        if (::gethostname(local, sizeof local - 1) == 0) name = local;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        if (found) ::freeaddrinfo(found);
        return name;
    }
    const int family = found->ai_family;
    const void* raw = nullptr;
    socklen_t size = 0;
    if (family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
        size = sizeof(in6_addr);
    } else {
        raw = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        size = sizeof(in_addr);
    }
    hostent entry{};
    hostent* result = nullptr;
    std::vector<char> buffer(16 * 1024);
    int h_error = 0;
    const int failed = ::gethostbyaddr_r(raw, size, family, &entry, buffer.data(), buffer.size(), &result, &h_error);
    ::freeaddrinfo(found);
    if (failed || !result || !result->h_name) return name;
    std::vector<std::string> names{result->h_name};
    for (char** alias = result->h_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
    for (const auto& candidate : names)
        if (candidate.find('.') != std::string::npos) return candidate;
    return names.front();
}

std::optional<std::string> outward_ipv4() {
    const os::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) py::raise_os_error(errno);
    // Connecting a datagram socket sends nothing: the system only picks the route, and with
    // it the local address the outside world sees. Any address beyond this host serves.
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(1);
    ::inet_pton(AF_INET, "192.0.2.1", &outside.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    const bool found = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&outside), sizeof outside) == 0 &&
                       ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                       ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr;
    if (!found) return std::nullopt;
    return std::string(text);
}

std::optional<std::uint64_t> bytes_acknowledged(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // A kernel older than the field (Linux 4.1) gives a shorter structure.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> bytes_written(int fd) {
    const auto acknowledged = bytes_acknowledged(fd);
    int held = 0; // written and not yet acknowledged, sent or not
    if (!acknowledged || ::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
    return *acknowledged + static_cast<std::uint64_t>(held);
}

std::optional<std::uint64_t> bytes_received(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // A kernel older than the field (Linux 4.1) gives a shorter structure.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    return info.tcpi_bytes_received;
}

std::optional<std::uint64_t> bytes_read(int fd) {
    // Received first: what comes in between counts as unread, never as read.
    const auto received = bytes_received(fd);
    int unread = 0;
    if (!received || ::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) return std::nullopt;
    return *received - std::min(*received, static_cast<std::uint64_t>(unread));
}

bool limit_unsent(int fd, std::size_t bytes) {
    const auto value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
}

} // namespace tevik::net
