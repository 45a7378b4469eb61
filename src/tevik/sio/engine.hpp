#pragma once
// The Engine.IO 4 server: sessions over HTTP long-polling and WebSocket (Boost.Beast), the
// handshake, server pings with the pong time-out, the upgrade from polling to WebSocket, CORS
// for any origin, and bounds on what one client can make the server hold. It is an
// http::Endpoint: mount it at its path. Everything runs on the one loop.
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
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "tevik/http/app.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/engine_packet.hpp"

namespace tevik::sio::engine {

// The transport's logger.
inline constexpr const char* logger_name = "tevik.sio.engine";

struct Options {
    std::chrono::milliseconds ping_interval{25'000};
    // After a ping, the pong must come within this time or the session ends ("ping timeout").
    // A pong counts only once a write has taken the ping: a polling client that has not
    // fetched its queue for this long, or a WebSocket that has not read it, is ended too,
    // whatever pongs it sent.
    std::chrono::milliseconds ping_timeout{20'000};
    // The largest message, WebSocket frame or polling body a client may send (the handshake
    // announces it). A larger one ends the session: WebSocket close 1009, HTTP 413.
    std::size_t max_payload = 1'000'000;
    // Outgoing packets waiting for one client. A client that stops reading would otherwise
    // grow them without end: over either bound its session ends ("outgoing queue full").
    std::size_t max_queued_packets = 4096;
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    // One client's high-water marks, well below those bounds: a producer of messages for that
    // client alone waits while its queue is over either (Session::below_high_water), so that
    // a client that pauses reading (a busy page, a slow link) holds its producers back instead
    // of reaching the bounds. 1 MiB keeps the writer's batches (256 KiB) full, and leaves most
    // of the bounds to what never waits (broadcasts, pings, replies of the protocol) and to the
    // one message that may pass the mark (a reply of the live channel is at most 4 MiB).
    std::size_t high_water_bytes = 1024 * 1024;
    std::size_t high_water_packets = 2048;
    // Outgoing bytes waiting for all sessions together: clients that each stay under their own
    // bound would otherwise add up (60 stalled pages that asked for a 0.85 MiB test-suite
    // snapshot 14 times each held the viewer at 760 MiB). A packet that would cross it ends the
    // session whose queue has waited longest without a write going out ("outgoing queue
    // full"), until the packet fits: that one is not draining, while every write to a page that
    // reads along renews its wait, however much it holds. The pushing session goes (and its
    // packet with it) only when that is it, or when its own queue and the packet could never
    // fit. Data shared by a broadcast counts once for each session that holds it. 256 MiB is a
    // 1 MiB snapshot on its way to each of 256 pages at once, far beyond what healthy pages hold.
    std::size_t max_total_queued_bytes = 256 * 1024 * 1024;
    // Open sessions; a handshake beyond them is answered 503.
    std::size_t max_sessions = 10'000;
    // From the upgrade probe to the upgrade packet.
    std::chrono::milliseconds upgrade_timeout{10'000};
};

class Engine;

// 20 random characters of base64url, for session ids.
std::string new_session_id();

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

    // Queues one message (text, or bytes when `binary`). The data may be shared with other
    // sessions. Past the queue's bounds the session ends instead. Nothing once closed.
    void send(std::shared_ptr<const std::string> data, bool binary = false);
    // Ends the session: the transport is closed and on_close runs once, with `reason`.
    void close(std::string_view reason = "forced close");

    // Completes once the queue is within both high-water marks (Options) and every earlier
    // waiter has had its turn, or once the session has ended. The caller queues its message
    // before its next await: the queue then passes a mark by one message at most, however
    // many producers wait, and waiting producers go in the order they came.
    runtime::Task<void> below_high_water();

    std::function<void(std::string data, bool binary)> on_message;
    std::function<void(std::string_view reason)> on_close;

private:
    friend class Engine;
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
    void receive(Packet packet);
    runtime::Task<http::Response> poll();
    http::Response post(std::string_view body);
    static runtime::Task<void> heartbeat(std::shared_ptr<Session> self);
    void take_written(std::size_t count);
    bool over_high_water() const;

    Engine* engine_;
    std::string id_;
    Transport transport_;
    bool closed_ = false;
    bool closed_by_client_ = false;
    bool upgrading_ = false;
    bool polling_ = false;  // a GET waits for packets
    bool writing_ = false;  // the WebSocket writer is in a write
    bool pong_ = false;     // the last ping has been answered
    bool ping_out_ = false; // a write has taken the last ping
    bool awaiting_pong_ = false;
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;
    // The engine's clock when the queue last went from empty to holding packets, or a write
    // last took packets from it; 0 while it is empty. The smallest has waited longest.
    std::uint64_t waiting_since_ = 0;
    std::deque<std::uint64_t> waiters_; // of below_high_water, first come first
    std::uint64_t next_waiter_ = 0;
    Signal changed_;  // queue, state or transport changed
    Signal progress_; // packets written, a waiter gone, or closed
    boost::asio::steady_timer heartbeat_;
    bool websocket_claimed_ = false; // a WebSocket probes or carries the session
    std::function<void()> abort_;    // drops the WebSocket connection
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
    // Outgoing bytes waiting for all open sessions.
    std::size_t queued_bytes() const { return queued_bytes_; }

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
    std::size_t queued_bytes_ = 0; // the sum of the sessions' queued_bytes_
    std::uint64_t clock_ = 0;      // counts queue starts and writes, for Session::waiting_since_
};

} // namespace tevik::sio::engine
