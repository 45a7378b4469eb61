#pragma once
// A blocking HTTP client on a plain loopback socket for the server tests, and a harness
// that serves an application while a client thread talks to it.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/wait.hpp"
#include "tevik/http/http.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A read waits at most this long, so that a server that never answers fails the test
// instead of hanging it.
constexpr int read_wait_ms = std::chrono::milliseconds(tevik::testing::hang_bound).count();

// A synchronous stream for Beast whose reads give up after read_wait_ms.
class TimedSocket {
public:
    explicit TimedSocket(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "connect");
        }
    }
    TimedSocket(const TimedSocket&) = delete;
    TimedSocket& operator=(const TimedSocket&) = delete;
    ~TimedSocket() { ::close(fd_); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
        error = {};
        const asio::mutable_buffer buffer = *asio::buffer_sequence_begin(buffers);
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, read_wait_ms);
        if (polled == 0) {
            error = asio::error::timed_out;
            return 0;
        }
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got == 0) error = asio::error::eof;
        if (got < 0) error.assign(errno, boost::system::system_category());
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code error;
        const auto size = read_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return size;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
        error = {};
        const asio::const_buffer buffer = *asio::buffer_sequence_begin(buffers);
        const auto sent = ::send(fd_, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (sent < 0) error.assign(errno, boost::system::system_category());
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code error;
        const auto size = write_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return size;
    }

    // Returns once the peer has acknowledged every byte sent: they lie in its socket then.
    void wait_until_received() const {
        for (int unacknowledged = 1; unacknowledged > 0;) {
            if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0)
                throw std::system_error(errno, std::generic_category(), "SIOCOUTQ");
            if (unacknowledged > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    int fd_;
};

struct Reply {
    int status = 0;
    bhttp::fields headers;
    std::string body;

    std::string header(std::string_view name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : std::string(found->value());
    }
    bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class Client {
public:
    explicit Client(unsigned short port) : socket_(port) {}

    void send(std::string_view raw) {
        std::size_t done = 0;
        while (done < raw.size()) done += socket_.write_some(asio::buffer(raw.substr(done)));
    }
    Reply request(std::string_view method, std::string_view target, std::string_view extra_headers = "") {
        send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             std::string(extra_headers) + "\r\n");
        return read(method == "HEAD");
    }
    Reply get(std::string_view target, std::string_view extra_headers = "") {
        return request("GET", target, extra_headers);
    }
    // One reply; `head` for a reply to HEAD, which has no body whatever its length says.
    Reply read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(head);
        bhttp::read(socket_, buffer_, parser);
        auto message = parser.release();
        Reply reply;
        reply.status = static_cast<int>(message.result_int());
        reply.headers = std::move(message.base());
        reply.body = std::move(message.body());
        return reply;
    }
    void wait_until_received() const { socket_.wait_until_received(); }
    // True when the server closed the connection and sent nothing more.
    bool closed_by_server() {
        if (buffer_.size() > 0) return false;
        char byte;
        boost::system::error_code error;
        socket_.read_some(asio::buffer(&byte, 1), error);
        return error == asio::error::eof || error == asio::error::connection_reset;
    }

private:
    TimedSocket socket_;
    beast::flat_buffer buffer_;
};

// Serves `app` on 127.0.0.1 (an ephemeral port) on this thread while `client(port)` runs on
// another; the client's end stops serving unless `stop_when_done` is false (then the client
// must end serving itself). A client failure is rethrown here.
inline void serve_while(Application& app, const std::function<void(unsigned short)>& client,
                        bool stop_when_done = true) {
    asio::ip::tcp::acceptor acceptor(runtime::io(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            client(port);
        } catch (...) {
            failure = std::current_exception();
        }
        if (stop_when_done || failure) app.stop();
    });
    try {
        run_app(app, acceptor);
    } catch (...) {
        thread.join();
        throw;
    }
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace tevik::http::testing
