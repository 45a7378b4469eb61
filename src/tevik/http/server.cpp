#include "tevik/http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tevik/http/errors.hpp"
#include "tevik/http/upgrade.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/net/socket.hpp"
#include "tevik/os/descriptors.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/os/stopsignals.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using runtime::Task;

namespace detail {

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    asio::cancellation_signal cancel;
};

struct Serving {
    explicit Serving(tcp::acceptor& acceptor)
        : acceptor(acceptor), drained(runtime::io(), asio::steady_timer::time_point::max()) {}
    tcp::acceptor& acceptor;
    // Held for the moment the process runs out of descriptors: given up, it lets a waiting
    // connection be accepted and refused rather than left unanswered in the backlog.
    os::UniqueFd spare;
    std::set<std::shared_ptr<Connection>> connections;
    std::size_t refusing = 0; // of the connections: those being answered 503
    bool draining = false;
    asio::steady_timer drained; // cancelled when the last connection ends while draining
};

struct ServeAccess {
    static std::shared_ptr<Serving>& serving(Application& app) { return app.serving_; }
    static bool& stop_requested(Application& app) { return app.stop_requested_; }
    static void request_stop(Application& app) { app.request_stop(); }
};

} // namespace detail

using Access = detail::ServeAccess;

void Application::request_stop() {
    stop_requested_ = true;
    if (serving_) {
        boost::system::error_code ignored;
        serving_->acceptor.cancel(ignored);
    }
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t file_chunk = 128 * 1024;

logging::Logger& log() {
    static const auto logger = logging::getLogger(logger_name);
    return *logger;
}

// --- Files ---------------------------------------------------------------------------

struct OpenedFile {
    std::shared_ptr<os::UniqueFd> handle;
    std::uint64_t size = 0;
    int status = 200; // else the reply that replaces the file reply
};

// Runs on the pool.
OpenedFile stat_for_reply(std::shared_ptr<os::UniqueFd> handle) {
    struct stat info {};
    if (::fstat(handle->get(), &info) != 0) return {nullptr, 0, 500};
    if (!S_ISREG(info.st_mode)) return {nullptr, 0, 403};
    return {std::move(handle), static_cast<std::uint64_t>(info.st_size), 200};
}

// Runs on the pool. O_NONBLOCK keeps a FIFO from holding a worker; reads of a regular
// file ignore it.
OpenedFile open_for_reply(const std::string& path) {
    if (path.find('\0') != std::string::npos) return {nullptr, 0, 404};
    auto handle = std::make_shared<os::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!*handle) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) return {nullptr, 0, 404};
        if (error == EACCES || error == EPERM) return {nullptr, 0, 403};
        return {nullptr, 0, 500};
    }
    return stat_for_reply(std::move(handle));
}

// Runs on the pool.
std::string read_chunk(const os::UniqueFd& file, std::uint64_t offset, std::size_t size) {
    std::string chunk(size, '\0');
    const ssize_t got = os::pread_some(file.get(), chunk.data(), size, static_cast<off_t>(offset));
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    chunk.resize(static_cast<std::size_t>(got));
    return chunk;
}

// --- Headers -------------------------------------------------------------------------

bool is_field_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// False when a header would break the reply.
bool fill_fields(bhttp::fields& fields, const Response& reply) {
    if (!reply.content_type.empty()) {
        if (!is_field_value(reply.content_type)) return false;
        fields.set(bhttp::field::content_type, reply.content_type);
    }
    for (const auto& [name, value] : reply.headers) {
        if (!is_token(name) || !is_field_value(value)) return false;
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
            continue;
        if (iequals(name, "Content-Type"))
            fields.set(name, value);
        else
            fields.insert(name, value);
    }
    return true;
}

bool bodiless_status(int status) { return status < 200 || status == 204 || status == 304; }

// --- Writing replies -----------------------------------------------------------------

struct Sent {
    bool ok = false;
    int status = 0;
    std::uint64_t length = 0;
};

template <class Message>
Task<bool> write_message(beast::tcp_stream& stream, Message& message, const Limits& limits) {
    stream.expires_after(limits.write_timeout);
    auto [error, written] = co_await bhttp::async_write(stream, message, use_tuple);
    (void)written;
    co_return !error;
}

Task<Sent> write_memory(beast::tcp_stream& stream, Response& reply, bool head, unsigned version, bool keep_alive,
                        const Limits& limits) {
    const auto status = static_cast<bhttp::status>(reply.status);
    if (bodiless_status(reply.status)) {
        reply.body.clear();
        reply.shared_body.reset();
    }
    // Held here: the reply may be given up while it goes out.
    const std::shared_ptr<const std::string> shared = reply.shared_body;
    const std::string_view bytes = shared ? std::string_view(*shared) : std::string_view(reply.body);
    const std::uint64_t length = bytes.size();
    if (head) {
        bhttp::response<bhttp::empty_body> message{status, version};
        fill_fields(message.base(), reply);
        if (!bodiless_status(reply.status)) message.content_length(length);
        message.keep_alive(keep_alive);
        const bool ok = co_await write_message(stream, message, limits);
        co_return Sent{ok, reply.status, 0};
    }
    bhttp::response<bhttp::span_body<const char>> message{status, version};
    fill_fields(message.base(), reply);
    message.body() = beast::span<const char>(bytes.data(), bytes.size());
    message.prepare_payload();
    message.keep_alive(keep_alive);
    // The time-out is for each piece that goes out, as for a file: a client that reads a long
    // reply on a slow link is not cut off while it takes bytes.
    bhttp::response_serializer<bhttp::span_body<const char>> serializer{message};
    while (!serializer.is_done()) {
        stream.expires_after(limits.write_timeout);
        auto [error, written] = co_await bhttp::async_write_some(stream, serializer, use_tuple);
        (void)written;
        if (error) co_return Sent{false, reply.status, length};
    }
    co_return Sent{true, reply.status, length};
}

Task<Sent> write_file(beast::tcp_stream& stream, Response& reply, bool head, unsigned version, bool keep_alive,
                      const Limits& limits) {
    auto open_job = [path = *reply.file, opened = reply.opened] {
        return opened ? stat_for_reply(opened) : open_for_reply(path);
    };
    auto opened = co_await runtime::run_blocking(std::move(open_job));
    if (opened.status != 200) {
        static const char* const texts[] = {"403: Forbidden", "404: Not Found", "500: Internal Server Error"};
        const char* text = opened.status == 403 ? texts[0] : opened.status == 404 ? texts[1] : texts[2];
        auto refusal = text_response(text, opened.status);
        co_return co_await write_memory(stream, refusal, head, version, keep_alive, limits);
    }

    bhttp::response<bhttp::buffer_body> message{static_cast<bhttp::status>(reply.status), version};
    fill_fields(message.base(), reply);
    message.content_length(opened.size);
    message.keep_alive(keep_alive);
    if (head) {
        bhttp::response<bhttp::empty_body> header{std::move(message.base())};
        const bool ok = co_await write_message(stream, header, limits);
        co_return Sent{ok, reply.status, 0};
    }

    message.body().data = nullptr;
    message.body().more = opened.size > 0;
    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    stream.expires_after(limits.write_timeout);
    auto [header_error, header_size] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    (void)header_size;
    if (header_error) co_return Sent{false, reply.status, 0};

    std::uint64_t sent = 0;
    while (sent < opened.size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_chunk, opened.size - sent));
        auto read_job = [handle = opened.handle, sent, want] { return read_chunk(*handle, sent, want); };
        std::string chunk;
        try {
            chunk = co_await runtime::run_blocking(std::move(read_job));
        } catch (const std::system_error& e) {
            log().debug("Reading %s failed: %s", *reply.file, e.what());
        }
        // The length is promised already: a file that shrank or failed ends the connection.
        if (chunk.empty()) co_return Sent{false, reply.status, sent};
        sent += chunk.size();
        message.body().data = chunk.data();
        message.body().size = chunk.size();
        message.body().more = sent < opened.size;
        stream.expires_after(limits.write_timeout);
        auto [error, written] = co_await bhttp::async_write(stream, serializer, use_tuple);
        (void)written;
        if (error && error != bhttp::error::need_buffer) co_return Sent{false, reply.status, sent};
    }
    if (!serializer.is_done()) {
        stream.expires_after(limits.write_timeout);
        auto [error, written] = co_await bhttp::async_write(stream, serializer, use_tuple);
        (void)written;
        if (error) co_return Sent{false, reply.status, sent};
    }
    co_return Sent{true, reply.status, sent};
}

Task<Sent> write_reply(beast::tcp_stream& stream, Response reply, bool head, unsigned version, bool keep_alive,
                       const Limits& limits) {
    bhttp::fields probe;
    if (reply_status(reply.status) != reply.status || !fill_fields(probe, reply)) {
        log().debug("Refusing a reply with status %d or a malformed header", reply.status);
        reply = text_response("500: Internal Server Error", 500);
    }
    if (reply.file) co_return co_await write_file(stream, reply, head, version, keep_alive, limits);
    co_return co_await write_memory(stream, reply, head, version, keep_alive, limits);
}

// --- Connections ---------------------------------------------------------------------

bool is_http_error(const boost::system::error_code& error) {
    return error.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The reply to a request that could not be read, or 0 to close without one.
int refusal_status(const boost::system::error_code& error, const bhttp::request_parser<bhttp::string_body>& parser,
                   const Limits& limits) {
    if (error == bhttp::error::header_limit) {
        // The parser keeps the request line once it is complete; without it, the line itself
        // ran over.
        const auto target = parser.get().target();
        return target.empty() || target.size() > limits.target_limit ? 414 : 431;
    }
    if (error == bhttp::error::body_limit) return 413;
    if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) return 0;
    return is_http_error(error) ? 400 : 0;
}

const char* refusal_text(int status) {
    switch (status) {
        case 413:
            return "413: Request Entity Too Large";
        case 414:
            return "414: Request-URI Too Long";
        case 431:
            return "431: Request Header Fields Too Large";
        default:
            return "400: Bad Request";
    }
}

// After a refusal the client may still be sending: read a bounded amount so that closing
// does not reset the connection before it reads the reply.
Task<void> linger_close(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::vector<char> sink(16 * 1024);
    for (int round = 0; round < 64; ++round) {
        auto [error, size] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        (void)size;
        if (error) break;
    }
    stream.close();
}

std::string peer_of(const beast::tcp_stream& stream) {
    boost::system::error_code error;
    const auto peer = stream.socket().remote_endpoint(error);
    return error ? std::string("-") : peer.address().to_string();
}

// The request as handlers see it, or none when its target does not decode (make_request).
std::optional<Request> to_request(bhttp::request<bhttp::string_body>& message) {
    Headers headers;
    for (const auto& field : message)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return make_request(std::string(message.method_string()), std::string(message.target()), std::move(headers),
                        std::move(message.body()));
}

Task<void> session(Application& app, std::shared_ptr<detail::Connection> connection) {
    auto& stream = connection->stream;
    const Limits limits = app.limits;
    const std::string peer = peer_of(stream);
    beast::flat_buffer buffer;
    // Requests are read and answered one at a time, so pipelined ones are answered in order.
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_limit, UINT32_MAX)));
        parser.body_limit(limits.body_limit);
        stream.expires_after(limits.header_timeout);
        auto [error, size] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        if (!error && !parser.is_done()) {
            stream.expires_after(limits.body_timeout);
            std::tie(error, size) = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        }
        if (error) {
            if (const int status = refusal_status(error, parser, limits)) {
                log().debug("%s refused: %s", peer, error.message());
                auto refusal = text_response(refusal_text(status), status);
                co_await write_reply(stream, std::move(refusal), false, 11, false, limits);
                co_await linger_close(stream);
            }
            co_return;
        }

        auto& message = parser.get();
        const bool head = message.method() == bhttp::verb::head;
        const unsigned version = message.version();
        bool keep_alive = message.keep_alive();
        Response reply;
        if (message.target().size() > limits.target_limit) {
            reply = text_response(refusal_text(414), 414);
            keep_alive = false;
        } else if (auto request = to_request(message)) {
            request->bytes_taken = [weak = std::weak_ptr(connection)]() -> std::optional<std::uint64_t> {
                const auto open = weak.lock();
                if (!open || !open->stream.socket().is_open()) return std::nullopt;
                return net::bytes_acknowledged(open->stream.socket().native_handle());
            };
            auto* endpoint = app.endpoint_for(request->path);
            if (endpoint && boost::beast::websocket::is_upgrade(message)) {
                request->set_app(&app);
                stream.expires_never();
                Upgrade upgrade(stream, message);
                co_await endpoint->upgrade(*request, upgrade);
                stream.close();
                co_return;
            }
            reply = co_await app.handle(*request);
        } else {
            reply = text_response(refusal_text(400), 400);
        }
        keep_alive = keep_alive && !Access::stop_requested(app);
        const auto sent = co_await write_reply(stream, std::move(reply), head, version, keep_alive, limits);
        if (log().isEnabledFor(logging::DEBUG))
            log().debug("%s \"%s %s HTTP/%d.%d\" %d %d", peer, std::string(message.method_string()),
                        std::string(message.target()), static_cast<int>(version / 10), static_cast<int>(version % 10),
                        sent.status, sent.length);
        if (!sent.ok) co_return;
        if (!keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// --- Serving -------------------------------------------------------------------------

// Accept failures that concern one connection only.
bool is_transient(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::interrupted || error == asio::error::try_again || error == asio::error::would_block ||
           error.value() == EPROTO || error.value() == EPERM;
}

// Out of descriptors or memory: pause instead of spinning.
bool is_exhaustion(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory;
}

// Answers 503 to a connection over the cap and closes it.
Task<void> refuse_busy(std::shared_ptr<detail::Connection> connection, Limits limits) {
    auto reply = text_response("503: Service Unavailable", 503);
    co_await write_reply(connection->stream, std::move(reply), false, 11, false, limits);
    co_await linger_close(connection->stream);
}

// The 503 of refuse_busy as it goes out, for refusals that cannot wait for the loop.
const std::string& busy_reply_bytes() {
    static const std::string bytes = [] {
        bhttp::response<bhttp::string_body> message{bhttp::status::service_unavailable, 11};
        fill_fields(message.base(), text_response("503: Service Unavailable", 503));
        message.body() = "503: Service Unavailable";
        message.prepare_payload();
        message.keep_alive(false);
        std::ostringstream out;
        out << message;
        return out.str();
    }();
    return bytes;
}

// Refuses a connection now, holding nothing after: the 503 goes into the socket's empty send
// buffer without waiting, and the request that came already is read, so that the close does
// not reset the connection before the client reads the reply.
void refuse_at_once(int fd) {
    const auto& reply = busy_reply_bytes();
    if (::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int round = 0; round < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++round) {}
}

// Runs one connection's task, tracked in `serving` until it ends.
void track(const std::shared_ptr<detail::Serving>& serving, std::shared_ptr<detail::Connection> connection,
           Task<void> task, bool refusal) {
    serving->connections.insert(connection);
    if (refusal) ++serving->refusing;
    auto& slot_owner = connection->cancel;
    asio::co_spawn(
        runtime::io(), std::move(task),
        asio::bind_cancellation_slot(slot_owner.slot(), [serving, connection, refusal](std::exception_ptr error) {
            if (error && !runtime::is_cancellation(error)) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    log().debug("Connection ended by a failure: %s", e.what());
                } catch (...) {}
            }
            serving->connections.erase(connection);
            if (refusal) --serving->refusing;
            if (serving->draining && serving->connections.empty()) serving->drained.cancel();
        }));
}

// Refusals in flight at most; beyond them a connection over the cap is refused at once and
// closed, so that a flood of them cannot hold descriptors.
constexpr std::size_t max_refusing = 64;

void admit(Application& app, const std::shared_ptr<detail::Serving>& serving, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<detail::Connection>(std::move(socket));
    if (serving->connections.size() - serving->refusing < app.limits.max_connections) {
        track(serving, connection, session(app, connection), false);
    } else if (serving->refusing < max_refusing) {
        log().debug("%s refused: %d connections are open", peer_of(connection->stream),
                    static_cast<int>(serving->connections.size()));
        track(serving, connection, refuse_busy(connection, app.limits), true);
    } else {
        refuse_at_once(connection->stream.socket().native_handle());
        connection->stream.close();
    }
}

void keep_spare(detail::Serving& serving) {
    if (!serving.spare) serving.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Out of descriptors with a connection waiting: the spare one makes room to refuse it. False
// when there is no spare, or the accept failed all the same.
bool refuse_with_spare(detail::Serving& serving) {
    if (!serving.spare) return false;
    serving.spare.reset();
    boost::system::error_code error;
    tcp::socket socket = serving.acceptor.accept(runtime::io(), error);
    if (!error) {
        log().debug("Out of descriptors: a connection refused");
        refuse_at_once(socket.native_handle());
        socket.close(error);
    }
    keep_spare(serving);
    return !error;
}

// Connections taken at most for one that the loop was woken for.
constexpr int accept_batch = 128;

Task<void> accept_loop(Application& app, const std::shared_ptr<detail::Serving>& serving) {
    auto& acceptor = serving->acceptor;
    while (!Access::stop_requested(app)) {
        auto [error, socket] = co_await acceptor.async_accept(runtime::io(), use_tuple);
        if (Access::stop_requested(app)) break;
        if (error) {
            if (is_transient(error)) continue;
            if (error == asio::error::no_descriptors || error.value() == ENFILE) {
                if (refuse_with_spare(*serving)) continue;
            }
            if (is_exhaustion(error)) {
                log().debug("Accepting paused: %s", error.message());
                co_await runtime::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            throw boost::system::system_error(error, "accept");
        }
        keep_spare(*serving);
        admit(app, serving, std::move(socket));
        // A busy loop comes back here only after every other task's turn: take the others that
        // wait now rather than one a turn. The next failure, if any, comes from the wait above.
        for (int taken = 1; taken < accept_batch; ++taken) {
            boost::system::error_code more;
            tcp::socket next = acceptor.accept(runtime::io(), more);
            if (more) break;
            admit(app, serving, std::move(next));
        }
    }
}

// The connections of the cap and the files their replies hold need descriptors beside those
// the process holds already (none counted when they cannot be: the limit alone then): the
// soft limit rises to fit them when the hard limit allows.
void fit_descriptor_limit(const Limits& limits) {
    os::raise_descriptor_limit(os::open_descriptors().value_or(0) + serving_descriptors(limits));
}

Task<void> drain(const std::shared_ptr<detail::Serving>& serving) {
    serving->draining = true;
    const std::vector<std::shared_ptr<detail::Connection>> open(serving->connections.begin(),
                                                                serving->connections.end());
    for (const auto& connection : open) {
        connection->cancel.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.close();
    }
    if (!serving->connections.empty()) co_await serving->drained.async_wait(use_tuple);
}

// Runs every hook; the first failure is returned after all have run.
Task<std::exception_ptr> run_hooks(std::vector<Hook> hooks) {
    std::exception_ptr first;
    for (auto& hook : hooks) {
        try {
            co_await hook();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    co_return first;
}

} // namespace

std::size_t serving_descriptors(const Limits& limits) {
    return limits.max_connections + REPLY_FILES + SPARE_DESCRIPTORS;
}

Task<void> serve(Application& app, tcp::acceptor& acceptor) {
    auto& serving_slot = Access::serving(app);
    if (serving_slot) throw std::logic_error("the application is already serving");
    // Caught until serving returns: a second signal does not cut the clean-up short.
    asio::signal_set signals(runtime::io(), SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&app](const boost::system::error_code& error, int) {
        if (!error) Access::request_stop(app);
    });
    // Looked at once the signals are caught here: one that the start caught before this ends
    // the start, and serving does not begin.
    os::stop_point();
    auto serving = std::make_shared<detail::Serving>(acceptor);
    serving_slot = serving;

    std::exception_ptr failure;
    const bool was_non_blocking = acceptor.non_blocking();
    try {
        fit_descriptor_limit(app.limits);
        auto startup = app.on_startup;
        for (auto& hook : startup) co_await hook();
        acceptor.non_blocking(true);
        keep_spare(*serving);
        // Made now, not when it is first needed: that is when descriptors have run out.
        busy_reply_bytes();
        co_await accept_loop(app, serving);
    } catch (...) {
        failure = std::current_exception();
    }
    boost::system::error_code ignored;
    acceptor.non_blocking(was_non_blocking, ignored);
    co_await drain(serving);
    auto cleanup = app.on_cleanup;
    auto cleanup_failure = co_await run_hooks(std::move(cleanup));
    serving_slot.reset();
    Access::stop_requested(app) = false;
    if (failure) std::rethrow_exception(failure);
    if (cleanup_failure) std::rethrow_exception(cleanup_failure);
}

void run_app(Application& app, tcp::acceptor& acceptor) { runtime::run_until_complete(serve(app, acceptor)); }

void run_app(Application& app, int listening_fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "getsockname");
    const auto protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    tcp::acceptor acceptor(runtime::io(), protocol, listening_fd);
    try {
        runtime::run_until_complete(serve(app, acceptor));
    } catch (...) {
        acceptor.release();
        throw;
    }
    acceptor.release();
}

} // namespace tevik::http
