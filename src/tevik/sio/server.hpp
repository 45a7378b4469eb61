#pragma once
// The Socket.IO 5 server on the HTTP application's port and the one loop, over the Engine.IO 4
// transport (engine.hpp). Namespaces are the ones given handlers; every client is alone in the
// room named by its session id, so an emit `to` a session id reaches that client only.
// Handlers receive the session id first, and each received event runs in a task of its own,
// so a long handler never holds back the same client's next event. What an event's task holds
// (its arguments and its frames) counts in its client's budget until the task ends: a client
// that sends faster than its events end is held (engine::Options::client_budget_bytes).
//
//   sio::Server sio({.engine = {.ping_interval = 25s}});
//   sio.on_connect([&sio](std::string sid, Json auth) -> runtime::Task<void> {
//       co_await sio.emit("liveview", greeting, sid, "/liveview"); // to that client only
//   }, "/liveview");
//   sio.on("liveview", [&](std::string sid, Json args) -> runtime::Task<void> { ... }, "/liveview");
//   sio.on("sum", [](std::string sid, Json args) -> runtime::Task<sio::Args> {
//       co_return sio::args(args[0].get<int>() + args[1].get<int>()); // the acknowledgement
//   });
//   sio.attach(app); // "/socket.io/" is served ahead of every route of app
//
// Loggers: logger_name ("tevik.sio.server") for clients and handlers, engine::logger_name
// ("tevik.sio.engine") for the transport.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tevik/http/app.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/engine.hpp"

namespace tevik::sio {

inline constexpr const char* logger_name = "tevik.sio.server";

struct Options {
    engine::Options engine;
    // A client that has joined no namespace this long after its handshake is closed.
    std::chrono::milliseconds connect_timeout{45'000};
    std::string path = "/socket.io/";
    // What the task of one received event holds besides its arguments (its handler's
    // coroutine frames), counted in its client's budget while it runs.
    std::size_t event_bytes = 4096;

    // The defaults, but for the ping interval and time-out when TEVIK_SIO_PING_MS is
    // "INTERVAL,TIMEOUT" (two positive numbers of milliseconds; anything else is ignored): a
    // test of a program that serves Socket.IO sees a ping time-out end a session without
    // waiting the default's 45 s.
    static Options from_environment();
};

// The arguments of an event or of an acknowledgement, when there are several (or none).
// (A class rather than an aggregate: g++ 12 destroys an aggregate temporary twice inside a
// co_await expression.)
class Args {
public:
    Args() = default;
    explicit Args(Json list) : list(std::move(list)) {}
    Json list = Json::array();
};

template <class... T>
Args args(T&&... values) {
    return Args(Json::array({Json(std::forward<T>(values))...}));
}

// An event encoded once, for one client or many: every queue that holds it shares its text,
// which the server's bounds count once. Encoding may run on any thread.
class Message {
public:
    // The event `event` with `args` on namespace `nsp`.
    Message(std::string nsp, std::string_view event, Args args);
    // The event `event` with one argument that `write` appends to its text as JSON: a large
    // value goes straight into the message, never through a copy of its own. With `ack`, the
    // client is asked to acknowledge it with that id (Server::on_acknowledgement): one text
    // may go to many clients with one id, as ids need only differ between the messages a
    // client is sent.
    Message(std::string nsp, std::string_view event, const std::function<void(std::string& json)>& write,
            std::optional<std::uint64_t> ack = std::nullopt);

    const std::string& nsp() const { return nsp_; }
    // The packet's text on the wire ("2/nsp,[...]"), without its attachments.
    const std::string& text() const { return *text_; }
    // Bytes on the wire, attachments included.
    std::size_t size() const;
    // The acknowledgement id it asks for, 0 when none.
    std::uint64_t ack() const { return ack_; }

private:
    friend class Server;
    friend class MessageWriter;
    Message(std::string nsp, std::string text, std::uint64_t ack);
    std::string nsp_;
    std::shared_ptr<const std::string> text_;
    std::vector<std::shared_ptr<const std::string>> attachments_;
    std::uint64_t ack_ = 0;
};

// A Message written in place: the event's one argument is appended to json() as JSON, and
// close() makes the message of that very text, so that a value written piece by piece (a batch
// of records) is never copied whole into its message.
//
//   MessageWriter writer("/liveview", "liveview", ack);
//   writer.json() += R"({"cmd":"sections","data":[)";  ...  writer.json() += "]}";
//   Message message = std::move(writer).close();
class MessageWriter {
public:
    MessageWriter(std::string nsp, std::string_view event, std::optional<std::uint64_t> ack = std::nullopt);
    // The packet's text so far, to append the argument to.
    std::string& json() { return text_; }
    // Bytes of the argument written so far.
    std::size_t written() const { return text_.size() - head_; }
    Message close() &&;

private:
    std::string nsp_;
    std::string text_;
    std::size_t head_;
    std::uint64_t ack_;
};

class Server {
public:
    // `args` holds the event's arguments after its name.
    using Handler = std::function<runtime::Task<void>(std::string sid, Json args)>;
    // The returned arguments go back when the client asked for an acknowledgement.
    using AckHandler = std::function<runtime::Task<Args>(std::string sid, Json args)>;
    // `auth` is the payload the client joined with, {} when none. Runs once the client has
    // joined, in a task of its own; what it emits goes out after the join reply.
    using ConnectHandler = std::function<runtime::Task<void>(std::string sid, Json auth)>;
    // However the client left: "client namespace disconnect", "server namespace disconnect",
    // "transport close", "ping timeout", "outgoing queue full", ...
    using DisconnectHandler = std::function<void(const std::string& sid, std::string_view reason)>;
    // A client acknowledged the message it was sent with the id `id` (Message's `ack`).
    using AcknowledgementHandler = std::function<void(const std::string& sid, std::uint64_t id)>;

    explicit Server(Options options = {});
    ~Server(); // ends every client's session
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves `options.path` on app, ahead of its routes, and ends every session at the app's
    // clean-up. Raises the app's body limit to the largest payload when it is lower.
    void attach(http::Application& app);

    // One handler per event and namespace: a later one replaces it.
    void on(std::string event, Handler handler, std::string nsp = "/");
    void on(std::string event, AckHandler handler, std::string nsp = "/");
    void on_connect(ConnectHandler handler, std::string nsp = "/");
    void on_disconnect(DisconnectHandler handler, std::string nsp = "/");
    // Acknowledgements of the messages sent with an id; without a handler they are dropped.
    void on_acknowledgement(AcknowledgementHandler handler, std::string nsp = "/");
    // A namespace with no handler yet.
    void add_namespace(std::string nsp);

    // Queues the message for the client whose session id (its room) is `to`, or, when `to` is
    // empty, for every client of its namespace; in order per client. Once a client has a batch
    // of packets waiting, it lets the loop run, so that a producer emitting in a loop neither
    // holds the loop long nor has its packets written one at a time. An emit to one client
    // first waits for room in that client's queue (engine::Session::room_for), after the emits
    // to it that waited already, its encoded message counted in the client's budget meanwhile:
    // a producer keeps pace with its reader, and a client that pauses reading holds its
    // producers back for as long as it answers pings. A broadcast never waits for a slow
    // client (one that overruns its budget is ended instead). A client that has gone, or goes
    // while the emit waits, is no failure.
    runtime::Task<void> emit(Message message, std::string to = {});
    // The same for the event encoded here.
    runtime::Task<void> emit(std::string event, Json data, std::string to = {}, std::string nsp = "/");
    runtime::Task<void> emit(std::string event, Args args, std::string to = {}, std::string nsp = "/");

    // Completes once the client whose session id (its room) is `to` in namespace `nsp` has room
    // for a message of `size` bytes, as an emit to it waits for (engine::Session::room_for), or
    // once it is not there: for a producer that chooses what to send only once the client can
    // take it (the newest of what it makes), and emits that before its next await.
    runtime::Task<void> room_for(std::string to, std::string nsp, std::size_t size);

    // Queues the message for each client of `to` (session ids of its namespace) that has room
    // for it now (engine::Session::offer), in order with what else goes to it, and lets the
    // loop run as emit does. Never waits for room, ends or holds a client: returns the session
    // ids of those that had none, for the caller to bring up to date once they have. A client
    // that is not there is left out.
    runtime::Task<std::vector<std::string>> offer(Message message, std::vector<std::string> to);

    // Ends one client's membership of a namespace: it is sent the disconnect packet and the
    // disconnect handler runs. Its Engine.IO session stays. Nothing when it is not there.
    runtime::Task<void> disconnect(const std::string& sid, std::string nsp = "/");

    // Session ids of the clients of a namespace.
    std::vector<std::string> clients(const std::string& nsp = "/") const;
    // Whether the client with session id `sid` is in the namespace now.
    bool connected(const std::string& sid, const std::string& nsp = "/") const;
    const Options& options() const;
    engine::Engine& engine();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tevik::sio
