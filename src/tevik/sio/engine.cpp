#include "tevik/sio/engine.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "tevik/http/upgrade.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/async_lock.hpp"

namespace tevik::sio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using runtime::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto upgrade_grace = std::chrono::milliseconds(100);
// The most packets and bytes one write to a WebSocket takes from the queue.
constexpr std::size_t batch_packets = 256;
constexpr std::size_t batch_bytes = 256 * 1024;
// Data up to this size is copied beside its frame header rather than written where it is.
constexpr std::size_t copy_below = 2048;
// The most one system call of a write takes: a long write then shows its progress.
constexpr std::size_t write_piece = 256 * 1024;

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
        co_return co_await asio::async_write(next_, buffers, use_tuple);
    }

    // The same, calling `progress` whenever a part of it has gone out.
    template <class Buffers, class Progress>
    Task<std::tuple<error_code, std::size_t>> write(Buffers buffers, Progress progress) {
        const auto turn = co_await lock_.lock();
        std::size_t seen = 0;
        const auto more = [&seen, &progress](const error_code& error, std::size_t done) -> std::size_t {
            if (done > seen) {
                seen = done;
                progress();
            }
            return error ? 0 : write_piece;
        };
        co_return co_await asio::async_write(next_, buffers, more, use_tuple);
    }

private:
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
    void add(const std::shared_ptr<const std::string>& data, bool binary, char type) {
        const std::size_t length = data->size() + (binary ? 0 : 1);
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
        if (data->size() < copy_below) {
            bytes_.append(*data);
        } else {
            pieces_.push_back({bytes_.size(), data});
        }
        size_ += data->size();
    }
    std::size_t size() const { return size_; }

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
};

logging::Logger& log() {
    static const auto logger = logging::getLogger(logger_name);
    return *logger;
}

} // namespace

std::string new_session_id() {
    static std::random_device source;
    static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string id;
    for (int word = 0; word < 4; ++word) {
        auto bits = static_cast<std::uint32_t>(source());
        for (int k = 0; k < 5; ++k, bits >>= 6) id += digits[bits & 63];
    }
    return id;
}

namespace {

// A flag set for as long as it lives.
class Raised {
public:
    explicit Raised(bool& flag) : flag_(flag) { flag_ = true; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;
    ~Raised() { flag_ = false; }

private:
    bool& flag_;
};

const std::shared_ptr<const std::string>& empty_data() {
    static const auto empty = std::make_shared<const std::string>();
    return empty;
}

// The browser reads the replies of any origin: the channel has no credentials to protect.
http::Headers cors_headers() { return {{"Access-Control-Allow-Origin", "*"}}; }

// The error replies of the protocol's reference server: a JSON body with a code.
http::Response protocol_error(int code, std::string message, int status = 400) {
    return http::json_response({{"code", code}, {"message", std::move(message)}}, status, cors_headers());
}

http::Response payload_reply(std::string body) {
    return http::text_response(std::move(body), 200, cors_headers(), "text/plain; charset=UTF-8");
}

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

// --- Reservation ---------------------------------------------------------------------

Reservation::Reservation(Reservation&& other) noexcept
    : session_(std::move(other.session_)), data_(std::move(other.data_)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::move(other.session_);
        data_ = std::move(other.data_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void Reservation::release() noexcept {
    if (const auto session = std::exchange(session_, nullptr)) session->unreserve(data_.get(), bytes_);
    data_.reset();
    bytes_ = 0;
}

// --- Session -------------------------------------------------------------------------

Session::Signal::Signal() : timer_(runtime::io(), asio::steady_timer::time_point::max()) {}

Task<void> Session::Signal::wait() { co_await timer_.async_wait(use_tuple); }

Session::Session(Engine& engine, std::string id, Transport transport)
    : engine_(&engine), ledger_(engine.ledger_), id_(std::move(id)), transport_(transport), heartbeat_(runtime::io()) {}

Session::~Session() = default;

bool Session::make_room(const void* data, std::size_t size, bool queued) {
    // Each turn ends one session or finds room. Ending another session runs its callbacks,
    // which may queue here or end this session too: hence the look again.
    for (;;) {
        if (closed_) return false;
        const auto& options = engine_->options_;
        if (queued && !queue_.empty()) {
            const std::size_t behind_front = queued_bytes_ - queue_.front().data->size();
            if (queue_.size() >= options.max_queued_packets || behind_front + size > options.client_budget_bytes) {
                log().warning("Session %s is not reading: %d packets queued", id_, static_cast<int>(queue_.size()));
                close("outgoing queue full");
                return false;
            }
        }
        if (ledger_->bytes() + ledger_->adds(data, size) <= options.max_total_bytes) return true;
        // What a page that reads along holds goes out write after write, however much it is;
        // the queue that has waited longest for a write is the one not draining. When that is
        // this one, or no queue waits at all, the bytes go with this session; so they do when
        // they could never fit.
        Session* stalled = held_bytes() + size > options.max_total_bytes ? nullptr : engine_->longest_waiting();
        Session& ending = stalled ? *stalled : *this;
        log().warning(
            "Session %s is not reading: its %d bytes queued have waited longest of all sessions, which "
            "hold %d together",
            ending.id_, static_cast<int>(ending.queued_bytes_), static_cast<int>(ledger_->bytes()));
        ending.close("outgoing queue full");
    }
}

void Session::push(PacketType type, std::shared_ptr<const std::string> data, bool binary) {
    if (!data) data = empty_data();
    const std::size_t size = data->size();
    if (!make_room(data.get(), size, true)) return;
    if (queue_.empty()) waiting_since_ = ++engine_->clock_;
    queued_bytes_ += size;
    ledger_->hold(data.get(), size);
    queue_.push_back({type, std::move(data), binary});
    changed_.notify();
}

void Session::send(std::shared_ptr<const std::string> data, bool binary) {
    push(PacketType::message, std::move(data), binary);
}

Reservation Session::reserve(std::size_t bytes) { return reserve(nullptr, bytes); }

Reservation Session::reserve(std::shared_ptr<const std::string> data) {
    const std::size_t bytes = data ? data->size() : 0;
    return reserve(std::move(data), bytes);
}

Reservation Session::reserve(std::shared_ptr<const std::string> data, std::size_t bytes) {
    Reservation reservation;
    if (!make_room(data.get(), bytes, false)) return reservation;
    reserved_bytes_ += bytes;
    ledger_->hold(data.get(), bytes);
    reservation.session_ = shared_from_this();
    reservation.data_ = std::move(data);
    reservation.bytes_ = bytes;
    return reservation;
}

void Session::unreserve(const void* data, std::size_t bytes) noexcept {
    reserved_bytes_ -= bytes;
    ledger_->release(data, bytes);
    progress_.notify();
}

std::shared_ptr<const void> Session::sending(std::size_t bytes) {
    sending_bytes_ += bytes;
    ledger_->hold(nullptr, bytes);
    return {nullptr, [self = shared_from_this(), bytes](const void*) {
                self->sending_bytes_ -= bytes;
                self->ledger_->release(nullptr, bytes);
                self->progress_.notify();
            }};
}

void Session::take_written(std::size_t count) {
    for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
        const auto& written = queue_.front().data;
        queued_bytes_ -= written->size();
        ledger_->release(written.get(), written->size());
        queue_.pop_front();
    }
    waiting_since_ = queue_.empty() ? 0 : ++engine_->clock_;
    progress_.notify();
}

void Session::wrote_some() {
    if (!closed_ && !queue_.empty()) waiting_since_ = ++engine_->clock_;
}

void Session::close(std::string_view reason) {
    if (closed_) return;
    const auto self = shared_from_this(); // the engine's reference goes first
    closed_ = true;
    log().debug("Session %s closed: %s", id_, std::string(reason));
    engine_->sessions_.erase(id_);
    heartbeat_.cancel();
    changed_.notify();
    progress_.notify();
    // A write to a client that stopped reading would never end.
    if (writing_ && abort_) abort_();
    for (const auto& item : queue_) ledger_->release(item.data.get(), item.data->size());
    queue_.clear();
    queued_bytes_ = 0;
    waiting_since_ = 0;
    on_message = nullptr; // callbacks may hold the session
    if (auto callback = std::move(on_close)) {
        on_close = nullptr;
        callback(reason);
    }
}

bool Session::has_room(std::size_t size) const {
    if (queue_.empty() && sending_bytes_ == 0) return true; // nothing else waits for the client
    const auto& options = engine_->options_;
    return size <= options.high_water_bytes && queued_bytes_ + sending_bytes_ <= options.high_water_bytes &&
           queue_.size() < options.high_water_packets;
}

Task<void> Session::room_for(std::size_t size) {
    if (closed_ || (waiters_.empty() && has_room(size))) co_return;
    const auto self = shared_from_this();
    const std::uint64_t turn = next_waiter_++;
    waiters_.push_back(turn);
    // However the wait ends, the next waiter may go.
    struct Leave {
        Session& session;
        std::uint64_t turn;
        ~Leave() {
            auto& waiters = session.waiters_;
            waiters.erase(std::find(waiters.begin(), waiters.end(), turn));
            session.progress_.notify();
        }
    } leave{*this, turn};
    while (!closed_ && (waiters_.front() != turn || !has_room(size))) co_await progress_.wait();
}

bool Session::over_budget() const { return held_bytes() > engine_->options_.client_budget_bytes; }

Task<void> Session::within_budget() {
    if (closed_ || !over_budget()) co_return;
    const auto self = shared_from_this();
    log().debug("Session %s is held: %d bytes are held for it", id_, static_cast<int>(held_bytes()));
    while (!closed_ && over_budget()) co_await progress_.wait();
    if (!closed_) log().debug("Session %s is read again", id_);
}

void Session::receive(Packet packet) {
    switch (packet.type) {
        case PacketType::pong:
            // Only an answer to a ping that has gone out: a client that posts pongs without
            // fetching its packets (or reading its socket) must not keep its session.
            if (!ping_out_) break;
            pong_ = true;
            if (awaiting_pong_) heartbeat_.cancel();
            break;
        case PacketType::message:
            if (on_message) on_message(std::move(packet.data), packet.binary);
            break;
        case PacketType::close:
            closed_by_client_ = true;
            close("transport close");
            break;
        default:
            break;
    }
}

Task<http::Response> Session::poll() {
    const auto self = shared_from_this();
    if (polling_) {
        close("overlapping poll"); // the waiting GET gets the close packet
        co_return protocol_error(3, "Bad request");
    }
    const Raised polling(polling_);
    // Until something is to be sent; a probe that fails returns to waiting.
    while (!closed_ && queue_.empty() && transport_ == Transport::polling) {
        if (!upgrading_) {
            co_await changed_.wait();
            continue;
        }
        // The noop that lets the client pause polling goes out a moment late: a GET that
        // overtook the client's upgrade packet must see the upgrade done (400), as the client
        // polls no more once it has sent that packet.
        asio::steady_timer deadline(runtime::io());
        bool expired = false;
        deadline.expires_after(upgrade_grace);
        deadline.async_wait([self, &expired](const boost::system::error_code& error) {
            if (error) return;
            expired = true;
            self->changed_.notify();
        });
        while (upgrading_ && !closed_ && !expired) co_await changed_.wait();
        if (upgrading_) break;
    }

    if (closed_) co_return payload_reply(closed_by_client_ ? "6" : "1");
    if (transport_ != Transport::polling) co_return protocol_error(3, "Bad request");
    if (upgrading_) co_return payload_reply("6");
    std::string body;
    for (const auto& item : queue_) {
        if (!body.empty()) body += record_separator;
        append_payload_packet(body, item.type, *item.data, item.binary);
        if (item.type == PacketType::ping) ping_out_ = true;
    }
    take_written(queue_.size());
    auto reply = payload_reply(std::move(body));
    // Held for the client until the reply has gone, as its queue was.
    reply.until_written = sending(reply.body.size());
    co_return reply;
}

Task<http::Response> Session::post(std::string body) {
    const auto self = shared_from_this();
    if (body.size() > engine_->options_.max_payload) {
        close("payload too large");
        co_return protocol_error(3, "Payload Too Large", 413);
    }
    // A client sends its next POST once the last one is answered: one that does not would
    // have its bodies held without bound while it is over its budget.
    if (posting_) {
        close("overlapping post");
        co_return protocol_error(3, "Bad request");
    }
    auto packets = decode_payload(body);
    if (!packets) {
        close("parse error");
        co_return protocol_error(3, "Bad request");
    }
    const Raised posting(posting_);
    for (auto& packet : *packets) {
        // A client over its budget has its messages read once it is back within: the POST
        // is answered then.
        if (packet.type == PacketType::message) co_await within_budget();
        if (closed_) break;
        receive(std::move(packet));
    }
    co_return http::text_response("ok", 200, cors_headers(), "text/plain; charset=UTF-8");
}

Task<void> Session::heartbeat(std::shared_ptr<Session> self) {
    const auto& options = self->engine_->options_;
    auto& timer = self->heartbeat_;
    while (!self->closed_) {
        timer.expires_after(options.ping_interval);
        co_await timer.async_wait(use_tuple);
        if (self->closed_) break;
        self->pong_ = false;
        self->ping_out_ = false;
        self->awaiting_pong_ = true;
        self->push(PacketType::ping, nullptr, false);
        // A pong cancels the wait: the next interval starts from it.
        timer.expires_after(options.ping_timeout);
        co_await timer.async_wait(use_tuple);
        self->awaiting_pong_ = false;
        if (self->closed_) break;
        if (!self->pong_) self->close("ping timeout");
    }
}

// --- Engine --------------------------------------------------------------------------

Engine::Engine(Options options) : options_(std::move(options)) {}

Engine::~Engine() { close_all("server shutting down"); }

void Engine::close_all(std::string_view reason) {
    while (!sessions_.empty()) sessions_.begin()->second->close(reason);
}

std::shared_ptr<Session> Engine::find(const std::string& id) const {
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

Session* Engine::longest_waiting() const {
    Session* longest = nullptr;
    for (const auto& [id, session] : sessions_) {
        const auto since = session->waiting_since_;
        if (since != 0 && (!longest || since < longest->waiting_since_)) longest = session.get();
    }
    return longest;
}

std::string Engine::handshake(Session::Transport transport, const std::string& id) const {
    const Json upgrades = transport == Session::Transport::polling ? Json::array({"websocket"}) : Json::array();
    const Json open = {{"sid", id},
                       {"upgrades", upgrades},
                       {"pingInterval", options_.ping_interval.count()},
                       {"pingTimeout", options_.ping_timeout.count()},
                       {"maxPayload", options_.max_payload}};
    return open.dump();
}

std::shared_ptr<Session> Engine::open_session(Session::Transport transport) {
    std::string id;
    do id = new_session_id();
    while (sessions_.contains(id));
    auto session = std::make_shared<Session>(*this, id, transport);
    sessions_.emplace(id, session);
    log().debug("Session %s opened (%s)", id, transport == Session::Transport::polling ? "polling" : "websocket");
    // Over polling the handshake is the reply itself.
    if (transport == Session::Transport::websocket)
        session->push(PacketType::open, std::make_shared<const std::string>(handshake(transport, id)), false);
    if (on_connection) on_connection(session);
    if (!session->closed()) runtime::spawn(Session::heartbeat(session));
    return session;
}

Task<http::Response> Engine::handle(http::Request& request) {
    if (request.method == "OPTIONS") {
        auto headers = cors_headers();
        headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        if (auto asked = request.header("Access-Control-Request-Headers"))
            headers.emplace_back("Access-Control-Allow-Headers", *asked);
        co_return http::text_response("", 204, std::move(headers));
    }
    if (request.query("EIO") != "4") co_return protocol_error(5, "Unsupported protocol version");
    if (request.query("transport") != "polling") co_return protocol_error(0, "Transport unknown");

    const auto sid = request.query("sid");
    if (!sid) {
        if (request.method != "GET") co_return protocol_error(2, "Bad handshake method");
        if (sessions_.size() >= options_.max_sessions) co_return protocol_error(3, "Too many sessions", 503);
        const auto session = open_session(Session::Transport::polling);
        if (session->closed()) co_return protocol_error(4, "Forbidden", 403);
        co_return payload_reply("0" + handshake(Session::Transport::polling, session->id()));
    }
    const auto session = find(*sid);
    if (!session) co_return protocol_error(1, "Session ID unknown");
    if (session->transport() != Session::Transport::polling) co_return protocol_error(3, "Bad request");
    if (request.method == "GET") co_return co_await session->poll();
    if (request.method == "POST") co_return co_await session->post(std::move(request.body));
    co_return protocol_error(2, "Bad handshake method");
}

// --- WebSocket -----------------------------------------------------------------------

struct WebSocketTransport {
    // Writes what is queued, many packets a write, until the session ends.
    static Task<void> write_loop(std::shared_ptr<Session> session, WebSocket& ws) {
        for (;;) {
            while (!session->closed_ && session->queue_.empty()) co_await session->changed_.wait();
            if (session->closed_) break;
            FrameBatch batch;
            std::size_t count = 0;
            for (const auto& item : session->queue_) {
                if (count == batch_packets || (count > 0 && batch.size() + item.data->size() > batch_bytes)) break;
                batch.add(item.data, item.binary, static_cast<char>(item.type));
                // Out as the write begins: its answer may come before the write is seen done.
                if (item.type == PacketType::ping) session->ping_out_ = true;
                ++count;
            }
            session->writing_ = true;
            auto [error, written] =
                co_await ws.next_layer().write(batch.buffers(), [&session] { session->wrote_some(); });
            (void)written;
            session->writing_ = false;
            if (error) {
                session->close("transport error");
                break;
            }
            session->take_written(count);
        }
        if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }

    // Reads frames until the session or the connection ends.
    static Task<void> read_loop(const std::shared_ptr<Session>& session, WebSocket& ws, beast::flat_buffer& buffer) {
        while (!session->closed_) {
            // A client over its budget: its next frames wait in its socket.
            co_await session->within_budget();
            if (session->closed_) break;
            auto [error, size] = co_await ws.async_read(buffer, use_tuple);
            (void)size;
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

    static Task<void> run(std::shared_ptr<Session> session, WebSocket& ws, beast::flat_buffer& buffer) {
        session->websocket_claimed_ = true;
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
};

Task<void> Engine::upgrade(http::Request& request, http::Upgrade& upgrade) {
    // Every wait below ends by its own condition, also when the server stops: the writer must
    // never outlive the connection it writes to.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (request.query("EIO") != "4" || request.query("transport") != "websocket") {
        co_await refuse_upgrade(upgrade.stream, 400, 0, "Transport unknown");
        co_return;
    }
    const auto sid = request.query("sid");
    if (!sid && sessions_.size() >= options_.max_sessions) {
        co_await refuse_upgrade(upgrade.stream, 503, 3, "Too many sessions");
        co_return;
    }

    WholeWrites layer(upgrade.stream);
    WebSocket ws(layer);
    configure(ws, options_.max_payload);
    const auto accepted = co_await ws.async_accept(upgrade.message, use_tuple);
    if (std::get<0>(accepted)) co_return;
    beast::flat_buffer buffer;

    std::shared_ptr<Session> session;
    if (sid) {
        session = find(*sid);
        // One WebSocket per session, and only to leave polling.
        if (!session || session->transport() != Session::Transport::polling || session->websocket_claimed_) {
            co_await ws.async_close(websocket::close_code::policy_error, use_tuple);
            co_return;
        }
        if (!co_await WebSocketTransport::probe(session, ws, buffer, options_.upgrade_timeout)) co_return;
    } else {
        session = open_session(Session::Transport::websocket);
    }
    co_await WebSocketTransport::run(session, ws, buffer);
}

} // namespace tevik::sio::engine
