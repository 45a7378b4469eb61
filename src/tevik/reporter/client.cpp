#include "tevik/reporter/client.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::reporter {
namespace {

namespace asio = boost::asio;
using Endpoint = asio::local::stream_protocol::endpoint;

logging::Logger& logger() {
    static const auto instance = logging::getLogger("tevik.reporter");
    return *instance;
}

// The events a subscription hands over before it lets the loop run other work, when they
// have arrived already.
constexpr std::size_t EVENTS_A_TURN = 64;

// The endpoint of `path`; OSError when the name does not fit a socket address.
Endpoint endpoint_of(const std::string& path) {
    try {
        return Endpoint(path);
    } catch (const boost::system::system_error& error) {
        py::raise_os_error(error.code().value(), path);
    }
}

// What a reply that is not the one asked for says.
[[noreturn]] void refused(const Json& reply) {
    if (op_of(reply) == "error") {
        const auto message = reply.find("message");
        throw py::ValueError("reporter refused the request: " +
                             (message != reply.end() ? py::str(*message) : std::string("no reason given")));
    }
    throw py::ValueError("unexpected reporter reply: " + py::repr(reply));
}

void close_socket(Socket& socket) noexcept {
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The reply line of one snapshot, over its own connection.
asio::awaitable<std::string> fetch_testsuite(std::string path, std::size_t max_line) {
    Socket socket(co_await asio::this_coro::executor);
    const Endpoint endpoint = endpoint_of(path);
    boost::system::error_code error;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    if (error) py::raise_os_error(error.value(), path);
    co_await write_line(socket, testsuite_request());
    LineReader lines(max_line);
    auto line = co_await lines.read_line(socket);
    if (!line) throw py::OSError("reporter hung up without a reply: '" + path + "'");
    co_return std::move(*line);
}

} // namespace

ReportClient::ReportClient(std::string socketpath, std::size_t max_line)
    : ReportClient(std::move(socketpath), runtime::io().get_executor(), max_line) {}

ReportClient::ReportClient(std::string socketpath, asio::any_io_executor executor, std::size_t max_line)
    : socketpath(std::move(socketpath)), max_line(max_line), executor_(std::move(executor)) {}

ReportClient::~ReportClient() {
    *alive_ = false;
    close();
}

void ReportClient::connect() {
    if (_socket) return;
    auto socket = std::make_shared<Socket>(executor_);
    boost::system::error_code error;
    socket->connect(endpoint_of(socketpath), error);
    if (error) py::raise_os_error(error.value(), socketpath);
    _socket = std::move(socket);
    closed_ = false;
}

void ReportClient::close() noexcept {
    closed_ = true;
    if (!_socket) return;
    close_socket(*_socket);
    _socket.reset();
}

asio::awaitable<void> ReportClient::subscribe(Callback callback) {
    if (closed_) co_return;
    if (reading_) throw py::Exception("the reporter client is subscribed already");
    connect();
    // The frame keeps what it uses: close() or the client's end must not pull it away.
    const auto alive = alive_;
    const auto socket = _socket;
    reading_ = true;
    subscribed = true;

    std::exception_ptr failure;
    try {
        co_await write_line(*socket, subscribe_request());
        LineReader lines(max_line);
        const auto first = co_await lines.read_line(*socket);
        if (*alive && first) {
            if (Json reply = decode_line(*first); op_of(reply) != "subscribed") refused(reply);
            for (std::size_t taken = 1; *alive && subscribed; ++taken) {
                // Lines that have arrived come without a wait: the loop's other work (the
                // clients' writes among it, many events a write) runs every so many.
                if (taken % EVENTS_A_TURN == 0) co_await asio::post(socket->get_executor(), asio::use_awaitable);
                auto line = co_await lines.read_line(*socket);
                // Closed meanwhile: a line that had arrived already is not handed over.
                if (!*alive || !subscribed || !line || _socket != socket) break;
                Json message = decode_line(*line);
                line.reset(); // a long line is not held beside its event while the callback runs
                if (op_of(message) != "event") continue; // room for later kinds of message
                const auto event = message.find("event");
                if (event == message.end() || !event->is_object())
                    throw py::ValueError("reporter event is not a JSON object");
                try {
                    co_await callback(std::move(*event));
                } catch (...) {
                    const auto error = std::current_exception();
                    runtime::rethrow_if_cancelled(error);
                    logger().debug("The reporter's event callback failed", logging::ExcInfo(error));
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) co_return;
    reading_ = false;
    subscribed = false;
    if (_socket == socket) {
        // Ended by the peer, the flag or a failure: a later subscribe may connect again.
        close_socket(*socket);
        _socket.reset();
    }
    if (!failure) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        // The socket failed (the peer went away while we wrote): the end of the stream.
        if (!closed_) runtime::rethrow_if_cancelled(failure);
        logger().debug("The reporter connection ended: %s", std::string(error.what()));
    }
}

Explorer::Explorer(const ReportClient& client, ExplorerBounds bounds) {
    using Clock = std::chrono::steady_clock;
    std::optional<std::string> line;
    std::exception_ptr failure;
    asio::io_context context;
    asio::co_spawn(context, fetch_testsuite(client.socketpath, client.max_line),
                   [&](std::exception_ptr error, std::string value) {
                       failure = error;
                       if (!error) line = std::move(value);
                   });
    // Every step of the exchange (connected, asked, a piece of the reply read) runs a handler:
    // each one is a sign of life that starts the silence afresh.
    const auto whole = Clock::now() + bounds.whole;
    while (!context.stopped()) {
        const auto until = std::min(Clock::now() + bounds.silence, whole);
        if (context.run_one_until(until) == 0 && !context.stopped()) break;
    }
    if (failure) std::rethrow_exception(failure);
    if (!line) throw py::OSError("timed out");
    // Decoded once the line is in, outside the bounds, which are for a peer that stalls:
    // decoding waits on nobody, yet 100,000 sections take 0.8 s in a Release build and 30 s
    // in the unoptimised sanitizer build of the tests.
    Json reply = decode_line(*line);
    line.reset();
    const auto tree = reply.find("testsuite");
    if (op_of(reply) != "testsuite" || tree == reply.end()) refused(reply);
    testsuite = std::move(*tree);
}

} // namespace tevik::reporter
