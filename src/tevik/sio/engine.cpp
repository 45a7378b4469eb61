#include "tevik/sio/engine.hpp"

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/sio/websocket.hpp"

namespace tevik::sio::engine {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto upgrade_grace = std::chrono::milliseconds(100);

logging::Logger& log() {
    static const auto logger = logging::getLogger(logger_name);
    return *logger;
}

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
            const std::size_t behind_front = queued_bytes_ - front_bytes();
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
    if (!make_room(data.get(), data->size(), true)) return;
    enqueue(type, std::move(data), binary);
}

void Session::enqueue(PacketType type, std::shared_ptr<const std::string> data, bool binary) {
    const std::size_t size = data->size();
    if (queue_.empty()) waiting_since_ = ++engine_->clock_;
    queued_bytes_ += size;
    ledger_->hold(data.get(), size);
    // A ping waits for what a write has taken already, not for everything queued: a client on
    // a slow link sees it in the time that write takes to reach it.
    if (type == PacketType::ping) ping_waiting_ = true;
    const auto at =
        type == PacketType::ping ? queue_.begin() + static_cast<std::ptrdiff_t>(ping_place()) : queue_.end();
    queue_.insert(at, {type, std::move(data), binary});
    changed_.notify();
}

std::size_t Session::ping_place() const {
    std::size_t place = std::min(taking_, queue_.size());
    while (place < queue_.size() && queue_[place].type == PacketType::open) ++place;
    return place;
}

std::size_t Session::front_bytes() const {
    for (const auto& item : queue_)
        if (item.type != PacketType::ping) return item.data->size();
    return 0;
}

void Session::send(std::shared_ptr<const std::string> data, bool binary) {
    push(PacketType::message, std::move(data), binary);
}

bool Session::offer(const std::shared_ptr<const std::string>& text,
                    const std::vector<std::shared_ptr<const std::string>>& attachments) {
    std::size_t size = text->size();
    std::size_t adds = ledger_->adds(text.get(), text->size());
    for (const auto& bytes : attachments) {
        size += bytes->size();
        adds += ledger_->adds(bytes.get(), bytes->size());
    }
    if (closed_ || !waiters_.empty() || !has_room(size)) return false;
    if (ledger_->bytes() + adds > engine_->options_.max_total_bytes) return false;
    enqueue(PacketType::message, text, false);
    for (const auto& bytes : attachments) enqueue(PacketType::message, bytes, true);
    return true;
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
    taken_ = nullptr;
    received_ = nullptr;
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

Task<http::Response> Session::poll(Taken taken) {
    const auto self = shared_from_this();
    if (polling_) {
        close("overlapping poll"); // the waiting GET gets the close packet
        co_return protocol_error(3, "Bad request");
    }
    took_part();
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
    // A ping goes in a reply of its own: the client decodes a reply once it has it whole, and
    // answers the ping then, not after all that waits.
    const std::size_t count = queue_.front().type == PacketType::ping ? 1 : queue_.size();
    std::string body;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& item = queue_[i];
        if (!body.empty()) body += record_separator;
        append_payload_packet(body, item.type, *item.data, item.binary);
        if (item.type == PacketType::ping) {
            ping_out_ = true;
            ping_waiting_ = false;
            // Fetched: the client has it.
            if (!ping_reached_) reached();
        }
    }
    take_written(count);
    auto reply = payload_reply(std::move(body));
    // Held for the client until the reply has gone, as its queue was.
    reply.until_written = sending(reply.body.size());
    // The client reads this reply on its connection: what that takes of it is its progress.
    watch(std::move(taken));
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
    const std::uint64_t this_post = posts_++;
    for (std::size_t i = 0; i < packets->size() && !closed_; ++i) {
        auto& packet = (*packets)[i];
        if (packet.type == PacketType::message && over_budget()) {
            // A client over its budget has its messages read once it is back within: the
            // POST is answered then. Its pongs and close are answers that cannot wait.
            for (auto& later : std::span(*packets).subspan(i + 1)) {
                if (later.type == PacketType::message) continue;
                receive(std::exchange(later, Packet{PacketType::noop, {}, false}));
                if (closed_) break;
            }
            // Its next POST, a pong in it too, waits for this one's answer.
            struct Held {
                Session& session;
                ~Held() { session.read_again(); }
            } held{*this};
            hold(this_post);
            co_await within_budget();
            if (closed_) break;
        }
        receive(std::move(packet));
    }
    co_return http::text_response("ok", 200, cors_headers(), "text/plain; charset=UTF-8");
}

Task<void> Session::heartbeat(std::shared_ptr<Session> self) {
    const auto& options = self->engine_->options_; // read only while the session is open
    auto& timer = self->heartbeat_;
    while (!self->closed_) {
        timer.expires_after(options.ping_interval);
        co_await timer.async_wait(use_tuple);
        if (self->closed_) break;
        self->pong_ = false;
        self->ping_out_ = false;
        self->awaiting_pong_ = true;
        self->ping_end_.reset();
        self->ping_reached_.reset();
        self->sent_at_reach_.reset();
        self->push(PacketType::ping, nullptr, false);
        self->took_part();
        auto pinged = self->active_;
        self->taken_seen_ = self->taken_apart_from_pings();
        // How often the client's progress is looked at while its ping is unanswered: a client
        // that stopped taking bytes goes within this much of its time-out.
        const auto step = std::max(options.ping_timeout / 4, std::chrono::milliseconds(1));
        // A pong cancels the wait: the next interval starts from it.
        while (!self->closed_ && !self->pong_) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = self->pong_due_from(now) + options.ping_timeout - now;
            if (left <= decltype(left)::zero()) {
                self->close("ping timeout");
                break;
            }
            // A client that takes bytes while its pong waits (behind its own messages that wait
            // for its budget) gets a ping each interval all the same: a client ends its
            // connection itself when no ping reached it for the interval and time-out together.
            auto wait = std::min<std::chrono::steady_clock::duration>(step, left);
            if (self->ping_out_ && !self->ping_waiting_) {
                const auto next_ping = pinged + options.ping_interval - now;
                if (next_ping <= decltype(next_ping)::zero()) {
                    self->push(PacketType::ping, nullptr, false);
                    pinged = now;
                    continue;
                }
                wait = std::min(wait, next_ping);
            }
            timer.expires_after(wait);
            co_await timer.async_wait(use_tuple);
            if (!self->closed_ && !self->pong_) self->look_at_progress();
        }
        self->awaiting_pong_ = false;
    }
}

void Session::took_part() { active_ = std::chrono::steady_clock::now(); }

void Session::watch(Taken taken) {
    taken_ = std::move(taken);
    taken_seen_ = taken_apart_from_pings();
}

std::optional<std::int64_t> Session::taken_apart_from_pings() const {
    const auto taken = taken_ ? taken_() : std::nullopt;
    if (!taken) return std::nullopt;
    return static_cast<std::int64_t>(*taken) - static_cast<std::int64_t>(ping_bytes_);
}

void Session::reached() {
    ping_reached_ = std::chrono::steady_clock::now();
    sent_at_reach_ = sent();
}

std::optional<std::uint64_t> Session::sent() const {
    if (transport_ == Transport::polling) return posts_;
    return received_ ? received_() : std::nullopt;
}

void Session::count_sent(Received received) {
    received_ = std::move(received);
    // All it sent on this connection came after a ping that reached it over polling.
    if (ping_reached_) sent_at_reach_ = sent();
}

void Session::hold(std::optional<std::uint64_t> from) {
    held_ = true;
    held_from_ = from;
}

void Session::read_again() {
    // The pong held back behind the message may come from now on: the time starts anew.
    if (ping_reached_ && pong_held_back()) ping_reached_ = std::chrono::steady_clock::now();
    held_ = false;
    held_from_.reset();
}

bool Session::pong_held_back() const {
    if (!held_) return false;
    // Where it cannot be told, the message is taken to have come first.
    if (!held_from_ || !sent_at_reach_) return true;
    return *held_from_ < *sent_at_reach_;
}

std::chrono::steady_clock::time_point Session::pong_due_from(std::chrono::steady_clock::time_point now) {
    if (!ping_reached_) return active_;
    if (pong_held_back()) {
        ping_reached_ = now;
        return active_;
    }
    return *ping_reached_;
}

void Session::look_at_progress() {
    if (ping_end_ && !ping_reached_ && taken_) {
        const auto taken = taken_();
        if (taken && *taken >= *ping_end_) reached();
    }
    const auto now = taken_apart_from_pings();
    if (!now) return;
    // Up to the most seen: a ping written and not yet taken lowers the count for a while.
    if (!taken_seen_ || *now > *taken_seen_) {
        if (taken_seen_) took_part();
        taken_seen_ = now;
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
    if (request.method == "GET") co_return co_await session->poll(request.bytes_taken);
    if (request.method == "POST") co_return co_await session->post(std::move(request.body));
    co_return protocol_error(2, "Bad handshake method");
}

Task<void> Engine::upgrade(http::Request& request, http::Upgrade& upgrade) {
    co_await serve_websocket(*this, request, upgrade);
}

} // namespace tevik::sio::engine
