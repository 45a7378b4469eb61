#include "tevik/sio/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "tevik/net/socket.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/sio/engine.hpp"

namespace tevik::sio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using runtime::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The most packets and bytes one write to a WebSocket takes from the queue.
constexpr std::size_t batch_packets = 256;
constexpr std::size_t batch_bytes = 256 * 1024;
// A ping's frame: its header and the packet type.
constexpr std::size_t ping_frame_bytes = 3;
// Data up to this size is copied beside its frame header rather than written where it is.
constexpr std::size_t copy_below = 2048;
// The most one system call of a write takes: a long write then shows its progress.
constexpr std::size_t write_piece = 256 * 1024;
// What the kernel holds written and not yet sent, at most about: a ping written after a write
// reaches a client on a slow link once that write and this much have, not megabytes later.
// A fast client's window keeps the bytes in flight, so its writes do not wait for this.
constexpr std::size_t unsent_bound = 64 * 1024;

// Beneath the WebSocket stream: every write goes out whole before the next begins. The session
// writes its data frames here directly, many in one write (one system call for a whole batch
// rather than one per packet); the stream writes its own control frames (pong, close) through
// the same layer, so the two never interleave inside a frame.
class WholeWrites {
public:
    using executor_type = beast::tcp_stream::executor_type;

    explicit WholeWrites(beast::tcp_stream& next) : next_(next) {}

    executor_type get_executor() { return next_.get_executor(); }
    beast::tcp_stream& next_layer() { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // For the stream: writes all of `buffers`, after the writes that came first.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                asio::co_spawn(next_.get_executor(), write(buffers),
                               [handler = std::move(handler)](std::exception_ptr failure,
                                                              std::tuple<error_code, std::size_t> result) mutable {
                                   if (failure) result = {asio::error::operation_aborted, 0};
                                   std::apply(std::move(handler), result);
                               });
            },
            token, buffers);
    }

    template <class Buffers>
    Task<std::tuple<error_code, std::size_t>> write(Buffers buffers) {
        const auto turn = co_await lock_.lock();
        co_return closed_on_failure(co_await asio::async_write(next_, buffers, use_tuple));
    }

    // The same, calling `begin` once every write before it has gone into the kernel, and
    // `progress` whenever a part of it has gone out.
    template <class Buffers, class Begin, class Progress>
    Task<std::tuple<error_code, std::size_t>> write(Buffers buffers, Begin begin, Progress progress) {
        const auto turn = co_await lock_.lock();
        begin();
        std::size_t seen = 0;
        const auto more = [&seen, &progress](const error_code& error, std::size_t done) -> std::size_t {
            if (done > seen) {
                seen = done;
                progress();
            }
            return error ? 0 : write_piece;
        };
        co_return closed_on_failure(co_await asio::async_write(next_, buffers, more, use_tuple));
    }

private:
    // A write that failed leaves the connection of no use, and a later write to it might wait
    // for good: the failed one took the readiness that the loop's reactor would wake it by. So
    // the connection closes at once, and whatever waits on it ends.
    std::tuple<error_code, std::size_t> closed_on_failure(std::tuple<error_code, std::size_t> result) {
        if (std::get<0>(result)) {
            error_code ignored;
            next_.socket().close(ignored);
        }
        return result;
    }

    beast::tcp_stream& next_;
    runtime::AsyncLock lock_;
};

template <class Handler>
void async_teardown(beast::role_type role, WholeWrites& stream, Handler&& handler) {
    websocket::async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
}

using WebSocket = websocket::stream<WholeWrites&>;

// Frames of queued packets for one write: headers, with small data copied after them, and
// large data referenced where it is (it may be shared with other sessions) and held.
class FrameBatch {
public:
    // Room for what `packets` packets of `bytes` copied bytes add, taken at once: grown packet
    // by packet, a batch was moved a dozen times over as it grew.
    void reserve(std::size_t packets, std::size_t bytes) { bytes_.reserve(bytes + packets * 11); }
    void add(const std::shared_ptr<const std::string>& data, bool binary, char type) {
        const std::size_t length = data->size() + (binary ? 0 : 1);
        const std::size_t header_bytes = bytes_.size();
        bytes_ += static_cast<char>(0x80 | (binary ? 0x2 : 0x1)); // FIN, text or binary
        if (length < 126) {
            bytes_ += static_cast<char>(length);
        } else if (length <= 0xffff) {
            bytes_ += static_cast<char>(126);
            for (int shift = 8; shift >= 0; shift -= 8) bytes_ += static_cast<char>((length >> shift) & 0xff);
        } else {
            bytes_ += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) bytes_ += static_cast<char>((length >> shift) & 0xff);
        }
        if (!binary) bytes_ += type;
        wire_bytes_ += bytes_.size() - header_bytes + data->size();
        if (data->size() < copy_below) {
            bytes_.append(*data);
        } else {
            pieces_.push_back({bytes_.size(), data});
        }
        size_ += data->size();
        if (!binary && type == static_cast<char>(PacketType::ping) && !ping_end_) ping_end_ = wire_bytes_;
    }
    // The data of the packets, without their frames.
    std::size_t size() const { return size_; }
    // Where the frame of the first ping ends, counted from the batch's first byte.
    std::optional<std::size_t> ping_end() const { return ping_end_; }

    // Valid while this batch lives.
    std::vector<asio::const_buffer> buffers() const {
        std::vector<asio::const_buffer> out;
        std::size_t from = 0;
        for (const auto& [at, data] : pieces_) {
            out.push_back(asio::buffer(bytes_.data() + from, at - from));
            out.push_back(asio::buffer(*data));
            from = at;
        }
        out.push_back(asio::buffer(bytes_.data() + from, bytes_.size() - from));
        return out;
    }

private:
    struct Piece {
        std::size_t at; // where in bytes_ it goes
        std::shared_ptr<const std::string> data;
    };
    std::string bytes_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
    std::size_t wire_bytes_ = 0; // frames and data
    std::optional<std::size_t> ping_end_;
};

// An upgrade refused before the WebSocket handshake: a plain HTTP reply, then the connection closes.
Task<void> refuse_upgrade(beast::tcp_stream& stream, int status, int code, std::string message) {
    const Json body = {{"code", code}, {"message", std::move(message)}};
    bhttp::response<bhttp::string_body> reply{static_cast<bhttp::status>(status), 11};
    reply.set(bhttp::field::content_type, "application/json");
    reply.set(bhttp::field::access_control_allow_origin, "*");
    reply.body() = body.dump();
    reply.prepare_payload();
    reply.keep_alive(false);
    stream.expires_after(std::chrono::seconds(5));
    co_await bhttp::async_write(stream, reply, use_tuple);
}

std::string_view text_of(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

void configure(WebSocket& ws, std::size_t max_payload) {
    // Liveness is the protocol's own pings; the timeout bounds the opening and closing handshakes.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(5);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    ws.read_message_max(max_payload);
}

} // namespace

struct WebSocketTransport {
    // Writes what is queued, many packets a write, until the session ends.
    static Task<void> write_loop(std::shared_ptr<Session> session, WebSocket& ws) {
        for (;;) {
            while (!session->closed_ && session->queue_.empty()) co_await session->changed_.wait();
            if (session->closed_) break;
            FrameBatch batch;
            std::size_t count = 0;
            {
                std::size_t packets = 0, bytes = 0, copied = 0;
                for (const auto& item : session->queue_) {
                    if (packets == batch_packets || (packets > 0 && bytes + item.data->size() > batch_bytes)) break;
                    ++packets;
                    bytes += item.data->size();
                    if (item.data->size() < copy_below) copied += item.data->size();
                }
                batch.reserve(packets, copied);
            }
            for (const auto& item : session->queue_) {
                if (count == batch_packets || (count > 0 && batch.size() + item.data->size() > batch_bytes)) break;
                batch.add(item.data, item.binary, static_cast<char>(item.type));
                // Out as the write begins: its answer may come before the write is seen done.
                if (item.type == PacketType::ping) {
                    session->ping_out_ = true;
                    session->ping_waiting_ = false;
                    session->ping_bytes_ += ping_frame_bytes;
                }
                ++count;
            }
            session->writing_ = true;
            session->taking_ = count; // a ping goes after them
            // Where the batch's ping ends in the connection: what was written before it, which
            // is all in the kernel once the write begins, and the frames up to it.
            const auto begin = [&session, &ws, ping_end = batch.ping_end()] {
                if (!ping_end || session->ping_end_) return;
                const int fd = ws.next_layer().next_layer().socket().native_handle();
                if (const auto before = net::bytes_written(fd)) session->ping_end_ = *before + *ping_end;
            };
            auto [error, written] =
                co_await ws.next_layer().write(batch.buffers(), begin, [&session] { session->wrote_some(); });
            (void)written;
            session->writing_ = false;
            session->taking_ = 0;
            if (error) {
                session->close("transport error");
                break;
            }
            session->take_written(count);
        }
        if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }

    // Reads frames until the session or the connection ends. A client over its budget has its
    // pongs and close read, one message kept, and its next frames wait in its socket until it
    // is back within.
    static Task<void> read_loop(const std::shared_ptr<Session>& session, WebSocket& ws, beast::flat_buffer& buffer) {
        auto& socket = beast::get_lowest_layer(ws).socket();
        const auto read_so_far = [&socket] {
            return socket.is_open() ? net::bytes_read(socket.native_handle()) : std::nullopt;
        };
        std::optional<Packet> kept;
        std::optional<std::uint64_t> kept_from;
        while (!session->closed_) {
            if (kept) {
                session->hold(kept_from); // what it sent after, its pongs too, waits unread
                co_await session->within_budget();
                session->read_again();
                if (session->closed_) break;
                session->receive(std::move(*std::exchange(kept, std::nullopt)));
                continue;
            }
            const auto before = read_so_far();
            auto [error, size] = co_await ws.async_read(buffer, use_tuple);
            if (error) {
                // Over the size bound the stream has already sent close 1009.
                session->close(error == websocket::error::message_too_big ? "payload too large" : "transport close");
                break;
            }
            auto packet = decode_frame(text_of(buffer), ws.got_binary());
            buffer.consume(buffer.size());
            if (!packet) {
                session->close("parse error");
                break;
            }
            if (packet->type == PacketType::message && session->over_budget()) {
                // Where it began in what the client sent, at the latest: what the stream had read
                // before it, less its frame (two bytes and its data at least) when the stream
                // held all of it already.
                kept_from = before;
                if (kept_from && read_so_far() == before) *kept_from -= std::min<std::uint64_t>(*kept_from, size + 2);
                kept = std::move(packet);
                continue;
            }
            session->receive(std::move(*packet));
        }
    }

    // The upgrade of a polling session: "2probe" answered "3probe" (a waiting GET then gets a
    // noop), then "5". False when the client gave up or broke the sequence.
    static Task<bool> probe(const std::shared_ptr<Session>& session, WebSocket& ws, beast::flat_buffer& buffer,
                            std::chrono::milliseconds timeout) {
        session->websocket_claimed_ = true;
        asio::steady_timer deadline(runtime::io());
        deadline.expires_after(timeout);
        deadline.async_wait([&ws](const boost::system::error_code& error) {
            if (!error) beast::get_lowest_layer(ws).socket().close();
        });
        bool probed = false;
        for (;;) {
            auto [error, size] = co_await ws.async_read(buffer, use_tuple);
            (void)size;
            std::optional<Packet> packet;
            if (!error) packet = decode_frame(text_of(buffer), ws.got_binary());
            buffer.consume(buffer.size());
            const bool is_probe = packet && packet->type == PacketType::ping && packet->data == "probe";
            const bool is_upgrade = packet && packet->type == PacketType::upgrade && probed;
            if (session->closed_ || (!is_probe && !is_upgrade)) break;
            if (is_upgrade) {
                session->upgrading_ = false;
                session->transport_ = Session::Transport::websocket;
                session->changed_.notify();
                co_return true;
            }
            ws.text(true);
            auto [written, count] = co_await ws.async_write(asio::buffer(std::string_view("3probe")), use_tuple);
            (void)count;
            if (written) break;
            probed = true;
            session->upgrading_ = true;
            session->changed_.notify();
        }
        deadline.cancel();
        session->upgrading_ = false;
        session->websocket_claimed_ = false;
        session->changed_.notify();
        if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return false;
    }

    static Task<void> run(std::shared_ptr<Session> session, WebSocket& ws, beast::flat_buffer& buffer, Taken taken) {
        session->websocket_claimed_ = true;
        // The client's progress is what its connection takes of the writes.
        session->watch(std::move(taken));
        session->count_sent([&ws]() -> std::optional<std::uint64_t> {
            auto& socket = beast::get_lowest_layer(ws).socket();
            if (!socket.is_open()) return std::nullopt;
            return net::bytes_received(socket.native_handle());
        });
        session->abort_ = [&ws] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        };
        bool writing = true;
        Session::Signal written;
        asio::co_spawn(runtime::io(), write_loop(session, ws), [&writing, &written](std::exception_ptr) {
            writing = false;
            written.notify();
        });
        co_await read_loop(session, ws, buffer);
        session->close("transport close");
        // The writer uses the stream: it must be done before the stream goes.
        while (writing) co_await written.wait();
        session->abort_ = nullptr;
    }

    static Task<void> serve(Engine& engine, http::Request& request, http::Upgrade& upgrade) {
        // Every wait below ends by its own condition, also when the server stops: the writer must
        // never outlive the connection it writes to.
        co_await asio::this_coro::throw_if_cancelled(false);
        if (request.query("EIO") != "4" || request.query("transport") != "websocket") {
            co_await refuse_upgrade(upgrade.stream, 400, 0, "Transport unknown");
            co_return;
        }
        const auto sid = request.query("sid");
        if (!sid && engine.sessions_.size() >= engine.options_.max_sessions) {
            co_await refuse_upgrade(upgrade.stream, 503, 3, "Too many sessions");
            co_return;
        }

        net::limit_unsent(upgrade.stream.socket().native_handle(), unsent_bound);
        WholeWrites layer(upgrade.stream);
        WebSocket ws(layer);
        configure(ws, engine.options_.max_payload);
        const auto accepted = co_await ws.async_accept(upgrade.message, use_tuple);
        if (std::get<0>(accepted)) co_return;
        beast::flat_buffer buffer;

        std::shared_ptr<Session> session;
        if (sid) {
            session = engine.find(*sid);
            // One WebSocket per session, and only to leave polling.
            if (!session || session->transport() != Session::Transport::polling || session->websocket_claimed_) {
                co_await ws.async_close(websocket::close_code::policy_error, use_tuple);
                co_return;
            }
            if (!co_await probe(session, ws, buffer, engine.options_.upgrade_timeout)) co_return;
        } else {
            session = engine.open_session(Session::Transport::websocket);
        }
        co_await run(session, ws, buffer, request.bytes_taken);
    }
};

Task<void> serve_websocket(Engine& engine, http::Request& request, http::Upgrade& upgrade) {
    co_await WebSocketTransport::serve(engine, request, upgrade);
}

} // namespace tevik::sio::engine
