#pragma once
// The Engine.IO 4 server: sessions over HTTP long-polling and WebSocket (Boost.Beast), the
// handshake, server pings with the pong time-out, the upgrade from polling to WebSocket, CORS
// for any origin, one budget for what the server holds for each client (Options) and a bound
// on what it holds for all of them. It is an http::Endpoint: mount it at its path. Everything
// runs on the one loop.
//
//   auto engine = std::make_shared<engine::Engine>(engine::Options{});
//   engine->on_connection = [](const std::shared_ptr<engine::Session>& session) {
//       session->on_message = [weak = std::weak_ptr(session)](std::string data, bool binary) {
//           if (auto s = weak.lock()) s->send(std::make_shared<const std::string>(std::move(data)), binary);
//       };
//   };
//   app.mount("/engine.io/", engine);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "tevik/http/app.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/engine_packet.hpp"
#include "tevik/sio/ledger.hpp"

namespace tevik::sio::engine {

// The transport's logger.
inline constexpr const char* logger_name = "tevik.sio.engine";

struct Options {
    std::chrono::milliseconds ping_interval{25'000};
    // After a ping, the pong must come within this time or the session ends ("ping timeout"). The
    // time counts from when the ping reached the client: its TCP acknowledged the ping's bytes, or
    // a poll fetched it; whatever the client takes after is no answer. Until then it counts from
    // the ping's push or, later, from the last time the client was seen taking bytes: what its
    // connection's TCP acknowledged grew (looked at four times a time-out while the ping is
    // unanswered), or it polled. So a client that reads along on a slow link is kept while its ping
    // waits behind what came before it; one that takes nothing goes at the time-out. The one pong
    // that is not late is one that the server itself keeps from coming: while it holds, for the
    // client's budget, a message that the client sent before its ping reached it (in a POST begun
    // before; over WebSocket, one that had begun to come in when the ping was seen to reach the
    // client), the time counts as before the ping reached the client, and anew once that message is
    // read: a WebSocket's next frames, its pong too, wait unread behind it, and a polling client's
    // next POST, which would carry the pong, waits for the held one's answer. A message sent after
    // the ping had reached the client holds back no pong: a client that keeps sending while it is
    // held and never answers goes at the time-out, whatever waits. The ping goes out ahead of the
    // messages that wait (in a poll reply of its own), and while one that went out waits for its
    // pong, another goes out each interval. A pong counts only once a write has taken the ping: a
    // polling client that has not fetched its queue for this long, or a WebSocket that has not read
    // it, is ended too, whatever pongs it sent.
    std::chrono::milliseconds ping_timeout{20'000};
    // The largest message, WebSocket frame or polling body a client may send (the handshake
    // announces it). A larger one ends the session: WebSocket close 1009, HTTP 413.
    std::size_t max_payload = 1'000'000;
    // One client's budget: what the server holds for it (Session::held_bytes): its queued
    // packets, a polling reply on its way, and what the layer above reserves for it (messages
    // that wait for room in its queue, its messages still being handled). A client over it is
    // held: its further messages are not read until it is back within (a WebSocket's frames
    // wait in its socket behind the one message read, a polling POST is answered later), its
    // pongs and close still are, so that a client that keeps
    // asking without reading cannot grow the server. What is pushed without waiting for room
    // (a broadcast, the protocol's own packets) ends the session instead ("outgoing queue
    // full") where it would pile up past the budget, or past max_queued_packets, behind the
    // packet at the front of the queue. That packet may be of any size: the budget bounds
    // what piles up, not one answer. 16 MiB is sixteen times the high-water mark.
    std::size_t client_budget_bytes = 16 * 1024 * 1024;
    std::size_t max_queued_packets = 4096;
    // One client's high-water marks (Session::room_for): a message for that client alone
    // waits while its queue and polling reply are over either, so that a client that pauses
    // reading (a busy page, a slow link) holds its producers back, and a message larger than
    // the bytes mark waits until nothing else waits for the client. 1 MiB keeps the writer's
    // batches (256 KiB) full.
    std::size_t high_water_bytes = 1024 * 1024;
    std::size_t high_water_packets = 2048;
    // What the server holds for all sessions together, counted as for one client, with each
    // piece of shared data (a broadcast) once: clients that each stay within their budget
    // would otherwise add up. A count that would cross it ends the session whose queue has
    // waited longest without a write making progress ("outgoing queue full"), until it fits:
    // that one is not draining, while a page that reads along renews its wait with every
    // write, however much it holds. The counting session goes only when that is it, or when
    // what it holds and the new bytes could never fit. 256 MiB is sixteen clients at their
    // budget, far beyond what healthy pages hold.
    std::size_t max_total_bytes = 256 * 1024 * 1024;
    // Open sessions; a handshake beyond them is answered 503.
    std::size_t max_sessions = 10'000;
    // From the upgrade probe to the upgrade packet.
    std::chrono::milliseconds upgrade_timeout{10'000};
};

class Engine;
class Session;

// Bytes that the layer above holds for one client, counted in its budget and in the engine's
// total while the reservation lives (Session::reserve). Ending it, or its session, gives
// nothing back twice; it may outlive its session and engine.
class Reservation {
public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }

    // Gives the bytes back now.
    void release() noexcept;

private:
    friend class Session;
    std::shared_ptr<Session> session_;
    std::shared_ptr<const std::string> data_; // shared data, counted once in the total
    std::size_t bytes_ = 0;
};

// 20 random characters of base64url, for session ids.
std::string new_session_id();

// How much of what was written to a client's connection the client has taken, counted from
// the connection's start (http::Request::bytes_taken); none when that cannot be told.
using Taken = std::function<std::optional<std::uint64_t>()>;
// How much the client has sent on its connection, counted from the connection's start; none
// when that cannot be told.
using Received = std::function<std::optional<std::uint64_t>()>;

// One client's session. Owned by its engine while open; callbacks run on the loop.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Transport { polling, websocket };

    Session(Engine& engine, std::string id, Transport transport);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    const std::string& id() const { return id_; }
    Transport transport() const { return transport_; }
    bool closed() const { return closed_; }
    // Outgoing packets not yet written.
    std::size_t queued() const { return queue_.size(); }
    // Whether a ping waits for its answer.
    bool awaiting_pong() const { return awaiting_pong_; }
    // What the server holds for this client now (Options::client_budget_bytes): queued
    // packets, a polling reply on its way, reservations.
    std::size_t held_bytes() const { return queued_bytes_ + sending_bytes_ + reserved_bytes_; }

    // Queues one message (text, or bytes when `binary`) without waiting for room. The data may
    // be shared with other sessions. Where it would pile up past the budget the session ends
    // instead. Nothing once closed.
    void send(std::shared_ptr<const std::string> data, bool binary = false);
    // Queues a text message and its binary attachments only when the client has room for all
    // of them now: no producer waits for room (room_for), the queue and polling reply are
    // within the high-water marks, and the total bound holds them without ending a session.
    // Returns whether they were queued; never ends or holds the session. What goes to many
    // clients at once uses it, so that a client that cannot take it now is told later
    // instead of ended.
    bool offer(const std::shared_ptr<const std::string>& text,
               const std::vector<std::shared_ptr<const std::string>>& attachments = {});
    // Ends the session: the transport is closed and on_close runs once, with `reason`.
    void close(std::string_view reason = "forced close");

    // Counts `bytes` in this client's budget and the engine's total while the reservation
    // lives: the work a message of the client's gives, a message waiting for room. Within the
    // total bound (Options::max_total_bytes), which may end sessions, this one too: nothing is
    // counted then.
    Reservation reserve(std::size_t bytes);
    // The same for `data`, which the engine's total counts once however many hold it.
    Reservation reserve(std::shared_ptr<const std::string> data);

    // Completes once a message of `size` bytes has room (Options: high-water marks): nothing
    // waits for the client, or the queue and polling reply are within both marks and the
    // message within the bytes mark; and every earlier waiter has had its turn. Or once the
    // session has ended. The caller queues its message before its next await: the queue then
    // passes a mark by one message at most, however many producers wait, and waiting
    // producers go in the order they came.
    runtime::Task<void> room_for(std::size_t size);

    std::function<void(std::string data, bool binary)> on_message;
    std::function<void(std::string_view reason)> on_close;

private:
    friend class Engine;
    friend class Reservation;
    friend struct WebSocketTransport;
    struct Outgoing {
        PacketType type;
        std::shared_ptr<const std::string> data;
        bool binary;
    };
    class Signal {
    public:
        Signal();
        void notify() { timer_.cancel(); }
        runtime::Task<void> wait();

    private:
        boost::asio::steady_timer timer_;
    };

    void push(PacketType type, std::shared_ptr<const std::string> data, bool binary);
    // Queues without a look at any bound.
    void enqueue(PacketType type, std::shared_ptr<const std::string> data, bool binary);
    // Where a ping goes in the queue: ahead of every message but those that a write in
    // progress has taken, and after the handshake.
    std::size_t ping_place() const;
    // The size of the packet at the front, which a ping may have gone ahead of.
    std::size_t front_bytes() const;
    // Within the total bound for `size` more bytes of `data`, ending the session that waited
    // longest as often as needed; and, for a packet to be queued, within this session's own
    // bounds behind the front. False once this session has ended for it.
    bool make_room(const void* data, std::size_t size, bool queued);
    Reservation reserve(std::shared_ptr<const std::string> data, std::size_t bytes);
    void unreserve(const void* data, std::size_t bytes) noexcept;
    void receive(Packet packet);
    // A GET of the client's packets; `taken` tells of the connection that carries the reply.
    runtime::Task<http::Response> poll(Taken taken);
    runtime::Task<http::Response> post(std::string body);
    static runtime::Task<void> heartbeat(std::shared_ptr<Session> self);
    // The client takes part now: it polled, or its connection took bytes.
    void took_part();
    // From now on the client's progress is what `taken` tells.
    void watch(Taken taken);
    // What the client has taken of the connection watched, less the pings written to it: the
    // kernel of a client that reads nothing may still take those.
    std::optional<std::int64_t> taken_apart_from_pings() const;
    // Whether the client has taken more of the connection watched than when last looked at,
    // and whether it has taken the ping's bytes.
    void look_at_progress();
    // The unanswered ping has reached the client: what it sends from now on may carry the pong.
    void reached();
    // How much the client has sent, in its transport's measure: the POSTs it began over
    // polling, the bytes its WebSocket's connection received.
    std::optional<std::uint64_t> sent() const;
    // From now on what the client sends is what `received` tells of its WebSocket's connection.
    void count_sent(Received received);
    // Its reading waits for its budget, at a message that began where sent() was `from` (none:
    // where cannot be told); until read_again().
    void hold(std::optional<std::uint64_t> from);
    void read_again();
    // Whether the server holds unread a message that the client sent before its ping reached
    // it, and so the pong behind that message.
    bool pong_held_back() const;
    // What the ping's time-out counts from now (Options::ping_timeout).
    std::chrono::steady_clock::time_point pong_due_from(std::chrono::steady_clock::time_point now);
    void take_written(std::size_t count);
    // A write to the WebSocket has made progress: the queue is draining.
    void wrote_some();
    // Counts a polling reply of `bytes` until the returned holder goes with the reply.
    std::shared_ptr<const void> sending(std::size_t bytes);
    bool has_room(std::size_t size) const;
    bool over_budget() const;
    // Completes once the client is within its budget, or the session has ended.
    runtime::Task<void> within_budget();

    Engine* engine_;
    std::shared_ptr<Ledger> ledger_; // the engine's: releases may come after it has gone
    std::string id_;
    Transport transport_;
    bool closed_ = false;
    bool closed_by_client_ = false;
    bool upgrading_ = false;
    bool polling_ = false;      // a GET waits for packets
    bool posting_ = false;      // a POST is being handled
    bool writing_ = false;      // the WebSocket writer is in a write
    bool pong_ = false;         // the last ping has been answered
    bool ping_out_ = false;     // a write has taken the last ping
    bool ping_waiting_ = false; // a ping waits in the queue
    bool awaiting_pong_ = false;
    bool held_ = false;                      // its reading waits for its budget: its pong may wait behind a message
    std::optional<std::uint64_t> held_from_; // where the message held began, as sent() counts
    std::deque<Outgoing> queue_;
    std::size_t taking_ = 0; // packets at the queue's front that the WebSocket write in progress holds
    std::size_t queued_bytes_ = 0;
    std::size_t sending_bytes_ = 0;
    std::size_t reserved_bytes_ = 0;
    // The engine's clock when the queue last went from empty to holding packets, or a write
    // last made progress on it; 0 while it is empty. The smallest has waited longest.
    std::uint64_t waiting_since_ = 0;
    std::deque<std::uint64_t> waiters_; // of room_for, first come first
    std::uint64_t next_waiter_ = 0;
    Signal changed_;  // queue, state or transport changed
    Signal progress_; // what it holds went down, a waiter gone, or closed
    boost::asio::steady_timer heartbeat_;
    Taken taken_;                                  // of the connection that carries its packets
    std::optional<std::int64_t> taken_seen_;       // the most taken_apart_from_pings() told
    std::uint64_t ping_bytes_ = 0;                 // of the pings written to its WebSocket
    std::chrono::steady_clock::time_point active_; // the ping's push, or the client's progress since
    // Where the unanswered ping's bytes end in the connection watched, counted as taken_ counts,
    // once its WebSocket write has begun.
    std::optional<std::uint64_t> ping_end_;
    // When the client was seen taking the unanswered ping; while its pong is held back, the
    // last look since.
    std::optional<std::chrono::steady_clock::time_point> ping_reached_;
    std::optional<std::uint64_t> sent_at_reach_; // sent() when the ping reached the client
    std::uint64_t posts_ = 0;                    // POSTs begun
    Received received_;                          // of its WebSocket's connection
    bool websocket_claimed_ = false;             // a WebSocket probes or carries the session
    std::function<void()> abort_;                // drops the WebSocket connection
};

class Engine : public http::Endpoint {
public:
    explicit Engine(Options options = {});
    ~Engine() override; // closes every session
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A new session, before its handshake goes out: set its callbacks here.
    std::function<void(const std::shared_ptr<Session>&)> on_connection;

    runtime::Task<http::Response> handle(http::Request& request) override;
    runtime::Task<void> upgrade(http::Request& request, http::Upgrade& upgrade) override;

    void close_all(std::string_view reason);
    const Options& options() const { return options_; }
    // What the server holds for all sessions (Options::max_total_bytes).
    std::size_t held_bytes() const { return ledger_->bytes(); }

private:
    friend class Session;
    friend struct WebSocketTransport;
    std::shared_ptr<Session> open_session(Session::Transport transport);
    std::string handshake(Session::Transport transport, const std::string& id) const;
    std::shared_ptr<Session> find(const std::string& id) const;
    // The open session whose queue has waited longest without a write, or null when no
    // queue holds anything.
    Session* longest_waiting() const;

    Options options_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
    std::uint64_t clock_ = 0; // counts queue starts and write progress, for Session::waiting_since_
};

} // namespace tevik::sio::engine
