/*
 * Routes each Engine.IO session's messages through a packet decoder into per-namespace handlers,
 * and encodes each outgoing event once so every recipient's queue shares its bytes. Server::State
 * owns the namespace table and the client table. connected wires a session's callbacks, message
 * decodes, and dispatch picks join, leave, event or acknowledgement. closed leaves every joined
 * namespace before dropping the client. Callbacks capture State and Client weakly, so they do
 * nothing once either is gone, while each event task holds State strongly plus a Reservation that
 * counts the task's bytes against its client until it ends.
 */
#include "tevik/sio/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/sio/packet.hpp"

namespace tevik::sio {

namespace asio = boost::asio;
using runtime::Task;

namespace {

// Packets a client may have waiting before an emit lets the loop run.
constexpr std::size_t yield_after = 32;

// Looked up on the first call only; the function-local static is initialized once, even when
// several threads call at the same time.
logging::Logger& log() {
    static const auto logger = logging::getLogger(logger_name);
    return *logger;
}

// A packet encoded once, shared by every client it goes to.
struct Wire {
    // Held as shared const strings, so many sessions' queues and a Message can point at the same
    // encoded bytes.
    std::shared_ptr<const std::string> text;
    std::vector<std::shared_ptr<const std::string>> attachments;
};

// Moves the encoded text and each binary attachment into its own shared buffer, keeping the
// attachments in the order encode produced them.
Wire to_wire(const Packet& packet) {
    auto encoded = encode(packet);
    Wire wire{std::make_shared<const std::string>(std::move(encoded.text)), {}};
    for (auto& bytes : encoded.attachments)
        wire.attachments.push_back(std::make_shared<const std::string>(std::move(bytes)));
    return wire;
}

// The text frame goes first and the attachments follow as binary frames in order, which is the
// order a client needs to rebuild a binary packet.
void send(engine::Session& session, const Wire& wire) {
    session.send(wire.text);
    for (const auto& bytes : wire.attachments) session.send(bytes, true);
}

} // namespace

// --- Message -------------------------------------------------------------------------

Message::Message(std::string nsp, std::string_view event, Args args) : nsp_(std::move(nsp)) {
    // The event name becomes the first array element, since an event packet's data is [name,
    // ...args]; this constructor never sets an acknowledgement id.
    args.list.insert(args.list.begin(), Json(event));
    auto wire = to_wire({PacketType::event, nsp_, std::move(args.list), {}});
    text_ = std::move(wire.text);
    attachments_ = std::move(wire.attachments);
}

// encode_event calls the caller's writer to append the argument directly into the packet text;
// ack_ becomes 0 without an id, which matches ack()'s meaning of none.
Message::Message(std::string nsp, std::string_view event, const std::function<void(std::string& json)>& write,
                 std::optional<std::uint64_t> ack)
    : nsp_(std::move(nsp)),
      text_(std::make_shared<const std::string>(encode_event(nsp_, event, write, ack))),
      ack_(ack.value_or(0)) {}

// Private: wraps finished packet text with no attachments, for MessageWriter::close.
Message::Message(std::string nsp, std::string text, std::uint64_t ack)
    : nsp_(std::move(nsp)), text_(std::make_shared<const std::string>(std::move(text))), ack_(ack) {}

// head_ stores the length of the header that event_head wrote, so written() counts only what the
// caller appends after it.
MessageWriter::MessageWriter(std::string nsp, std::string_view event, std::optional<std::uint64_t> ack)
    : nsp_(std::move(nsp)), text_(event_head(nsp_, event, ack)), head_(text_.size()), ack_(ack.value_or(0)) {}

Message MessageWriter::close() && {
    // Closes the argument array that the header opened; the writer is moved from and must not be
    // used afterwards.
    text_ += ']';
    return Message(std::move(nsp_), std::move(text_), ack_);
}

// Sums the text and every attachment. For example, a 40-byte text with two 100-byte attachments
// gives 240.
std::size_t Message::size() const {
    std::size_t size = text_->size();
    for (const auto& bytes : attachments_) size += bytes->size();
    return size;
}

// One Engine.IO session and the namespaces it has joined.
struct Client {
    // The decoder is bounded by the engine's max_payload, and the connect timer runs on the shared
    // io context.
    explicit Client(std::shared_ptr<engine::Session> session, std::size_t max_payload)
        : session(std::move(session)), decoder(max_payload), connect_timer(runtime::io()) {}
    std::shared_ptr<engine::Session> session;
    Decoder decoder;
    std::map<std::string, std::string> sids; // namespace -> socket session id
    std::size_t incoming = 0;                // bytes of the packet being received
    // Set on the first join and never cleared by leave, so the connect timer only closes clients
    // that never joined any namespace.
    bool joined = false;
    asio::steady_timer connect_timer;
};

// Created on demand by any registration call or add_namespace; join accepts only namespaces that
// are already in this table.
struct Namespace {
    std::map<std::string, Server::AckHandler> handlers;
    Server::ConnectHandler on_connect;
    Server::DisconnectHandler on_disconnect;
    Server::AcknowledgementHandler on_acknowledgement;
    std::map<std::string, std::shared_ptr<Client>> sockets; // socket session id -> client
};

// Shared by Server, engine callbacks and spawned tasks; run_event holds a strong pointer so the
// namespace table stays alive while a handler awaits.
struct Server::State : std::enable_shared_from_this<Server::State> {
    explicit State(Options options)
        : options(std::move(options)), engine(std::make_shared<engine::Engine>(this->options.engine)) {}
    Options options;
    std::shared_ptr<engine::Engine> engine;
    std::map<std::string, Namespace> namespaces;
    std::map<std::string, std::shared_ptr<Client>> clients; // by Engine.IO session id

    void connected(const std::shared_ptr<engine::Session>& session);
    void closed(const std::shared_ptr<Client>& client, std::string_view reason);
    void message(const std::shared_ptr<Client>& client, std::string data, bool binary);
    // `bytes`: the packet's size on the wire.
    void dispatch(const std::shared_ptr<Client>& client, Packet packet, std::size_t bytes);
    void join(const std::shared_ptr<Client>& client, Packet packet);
    void leave(const std::string& nsp, const std::string& sid, std::string_view reason);
    void event(const std::shared_ptr<Client>& client, const std::string& sid, Packet packet, std::size_t bytes);
    static Task<void> run_event(std::shared_ptr<State> state, AckHandler handler, std::string sid, std::string nsp,
                                std::string name, Json args, std::optional<std::uint64_t> id, engine::Reservation held);
    static Task<void> run_connect(ConnectHandler handler, std::string sid, std::string nsp, Json auth);
};

void Server::State::connected(const std::shared_ptr<engine::Session>& session) {
    auto client = std::make_shared<Client>(session, options.engine.max_payload);
    clients.emplace(session->id(), client);
    // Weak captures break the cycle Session, callback, Client, Session, and make the callbacks do
    // nothing once the server or client has gone.
    std::weak_ptr<State> weak_state = weak_from_this();
    std::weak_ptr<Client> weak_client = client;
    session->on_message = [weak_state, weak_client](std::string data, bool binary) {
        const auto state = weak_state.lock();
        const auto client = weak_client.lock();
        if (state && client) state->message(client, std::move(data), binary);
    };
    session->on_close = [weak_state, weak_client](std::string_view reason) {
        const auto state = weak_state.lock();
        const auto client = weak_client.lock();
        if (state && client) state->closed(client, reason);
    };
    // Closes the session if no namespace is joined within connect_timeout; a cancelled wait
    // arrives with an error and does nothing.
    client->connect_timer.expires_after(options.connect_timeout);
    client->connect_timer.async_wait([weak_client](const boost::system::error_code& error) {
        const auto client = weak_client.lock();
        if (!error && client && !client->joined) client->session->close("connect timeout");
    });
}

void Server::State::closed(const std::shared_ptr<Client>& client, std::string_view reason) {
    client->connect_timer.cancel();
    // Copied because leave erases entries from client->sids, which would invalidate a loop over
    // the map itself.
    const auto sids = client->sids;
    for (const auto& [nsp, sid] : sids) leave(nsp, sid, reason);
    // Erasing last drops the server's strong reference to the client; the callbacks only ever held
    // weak ones.
    clients.erase(client->session->id());
}

void Server::State::message(const std::shared_ptr<Client>& client, std::string data, bool binary) {
    std::optional<Packet> packet;
    // Bytes add up across a text frame and its binary attachments until the decoder yields a whole
    // packet; the exchange below resets the count for the next packet.
    client->incoming += data.size();
    try {
        packet = binary ? client->decoder.add_binary(std::move(data)) : client->decoder.add_text(data);
    } catch (const PacketError& e) {
        log().debug("Client %s sent a malformed packet: %s", client->session->id(), e.what());
        // Any malformed frame closes the whole Engine.IO session, not just one namespace.
        client->session->close("parse error");
        return;
    }
    if (packet) dispatch(client, std::move(*packet), std::exchange(client->incoming, 0));
}

void Server::State::dispatch(const std::shared_ptr<Client>& client, Packet packet, std::size_t bytes) {
    // Connect packets are handled before the membership check, because they are how a client
    // joins.
    if (packet.type == PacketType::connect) return join(client, std::move(packet));
    const auto joined = client->sids.find(packet.nsp);
    // A packet for a namespace this client has not joined, or a connect_error sent by the client,
    // ends the session.
    if (joined == client->sids.end() || packet.type == PacketType::connect_error) {
        log().debug("Client %s sent a packet for namespace %s it has not joined", client->session->id(), packet.nsp);
        client->session->close("parse error");
        return;
    }
    // Copied by value because leave erases the map entry that joined points to.
    const std::string sid = joined->second;
    switch (packet.type) {
        case PacketType::disconnect:
            leave(packet.nsp, sid, "client namespace disconnect");
            break;
        case PacketType::event:
        case PacketType::binary_event:
            event(client, sid, std::move(packet), bytes);
            break;
        case PacketType::ack:
            // at() relies on a joined namespace staying in the table; an acknowledgement without
            // an id, or with no handler, is dropped.
            if (const auto& space = namespaces.at(packet.nsp); space.on_acknowledgement && packet.id)
                space.on_acknowledgement(sid, *packet.id);
            break;
        default: // binary acknowledgements: the server asks for none
            break;
    }
}

void Server::State::join(const std::shared_ptr<Client>& client, Packet packet) {
    const auto found = namespaces.find(packet.nsp);
    // An unknown namespace gets a connect_error reply, but the session stays open, so the connect
    // timer still applies to it.
    if (found == namespaces.end()) {
        send(*client->session,
             to_wire({PacketType::connect_error, packet.nsp, {{"message", "Invalid namespace"}}, {}}));
        return;
    }
    // A second connect to an already joined namespace is ignored, and no second reply is sent.
    if (client->sids.contains(packet.nsp)) return;
    auto& space = found->second;
    std::string sid;
    // Draws ids until one is unused in this namespace; ids are unique per namespace, not across
    // namespaces.
    do sid = engine::new_session_id();
    while (space.sockets.contains(sid));
    client->sids.emplace(packet.nsp, sid);
    client->joined = true;
    client->connect_timer.cancel();
    space.sockets.emplace(sid, client);
    log().debug("Client %s joined %s as %s", client->session->id(), packet.nsp, sid);
    // The reply is queued before the handler can emit anything: the client has it first.
    send(*client->session, to_wire({PacketType::connect, packet.nsp, {{"sid", sid}}, {}}));
    if (space.on_connect) {
        // Any auth payload that is not an object, a missing one included, becomes {}.
        Json auth = packet.data.is_object() ? std::move(packet.data) : Json::object();
        runtime::spawn(run_connect(space.on_connect, sid, packet.nsp, std::move(auth)));
    }
}

// Returns quietly when the namespace or socket is already gone, so a later close after disconnect
// has no effect.
void Server::State::leave(const std::string& nsp, const std::string& sid, std::string_view reason) {
    const auto found = namespaces.find(nsp);
    if (found == namespaces.end()) return;
    auto& space = found->second;
    const auto socket = space.sockets.find(sid);
    if (socket == space.sockets.end()) return;
    socket->second->sids.erase(nsp);
    space.sockets.erase(socket);
    log().debug("%s left %s: %s", sid, nsp, std::string(reason));
    if (space.on_disconnect) {
        try {
            // Runs after membership is removed, so connected() is already false inside the
            // handler. Exceptions are logged, not propagated, so closed() goes on to the remaining
            // namespaces.
            space.on_disconnect(sid, reason);
        } catch (...) {
            log().error("Disconnect handler of %s failed: %s", nsp, py::failure_text(std::current_exception()));
        }
    }
}

void Server::State::event(const std::shared_ptr<Client>& client, const std::string& sid, Packet packet,
                          std::size_t bytes) {
    auto& space = namespaces.at(packet.nsp);
    auto& list = packet.data;
    // A name that is not a string is matched by its JSON dump. For example, an event named 5 looks
    // up the handler "5".
    std::string name = list.front().is_string() ? list.front().get<std::string>() : list.front().dump();
    const auto handler = space.handlers.find(name);
    if (handler == space.handlers.end()) {
        log().debug("No handler for event %s on %s", name, packet.nsp);
        return;
    }
    list.erase(list.begin());
    // Counted until the task ends: a client whose events pile up is held before they grow.
    auto held = client->session->reserve(bytes + options.event_bytes);
    if (client->session->closed()) return; // ended for want of room
    // shared_from_this keeps State alive for the whole task; the Reservation moves in and is
    // released when the task's frame is destroyed.
    runtime::spawn(run_event(shared_from_this(), handler->second, sid, packet.nsp, std::move(name), std::move(list),
                             packet.id, std::move(held)));
}

Task<void> Server::State::run_event(std::shared_ptr<State> state, AckHandler handler, std::string sid, std::string nsp,
                                    std::string name, Json args, std::optional<std::uint64_t> id,
                                    engine::Reservation /*held until the task ends*/) {
    std::exception_ptr failure;
    try {
        // The handler may finish after the client has left, so the acknowledgement path looks the
        // socket up afresh rather than keeping the client.
        auto reply = co_await handler(sid, std::move(args));
        // Without an id the client asked for no acknowledgement, and the handler's reply is
        // discarded.
        if (!id) co_return;
        const auto space = state->namespaces.find(nsp);
        if (space == state->namespaces.end()) co_return;
        const auto socket = space->second.sockets.find(sid);
        if (socket == space->second.sockets.end()) co_return;
        // The ack packet carries the client's own id, so the client can match it to its callback.
        send(*socket->second->session, to_wire({PacketType::ack, nsp, std::move(reply.list), id}));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that rethrow_if_cancelled lets through is logged, and the task then ends normally.
    runtime::rethrow_if_cancelled(failure);
    log().error("Handler of event %s on %s failed: %s", name, nsp, py::failure_text(failure));
}

Task<void> Server::State::run_connect(ConnectHandler handler, std::string sid, std::string nsp, Json auth) {
    std::exception_ptr failure;
    try {
        co_await handler(sid, std::move(auth));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    runtime::rethrow_if_cancelled(failure);
    // Same pattern as run_event: a failure that rethrow_if_cancelled lets through is only logged.
    log().error("Connect handler of %s failed: %s", nsp, py::failure_text(failure));
}

// --- Server --------------------------------------------------------------------------

Options Options::from_environment() {
    Options options;
    const char* value = std::getenv("TEVIK_SIO_PING_MS");
    if (value == nullptr) return options;
    const std::string text = value;
    const auto comma = text.find(',');
    if (comma == std::string::npos) return options;
    const auto number = [](const std::string& digits) -> long {
        // Accepts only 1 to 9 decimal digits, so stol can neither overflow nor throw; anything
        // else yields 0. For example, "100,200" sets a 100 ms interval and a 200 ms timeout, while
        // "100,x" changes nothing.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stol(digits);
    };
    const long interval = number(text.substr(0, comma));
    const long timeout = number(text.substr(comma + 1));
    // Both numbers must be valid, or neither one is applied.
    if (interval > 0 && timeout > 0) {
        options.engine.ping_interval = std::chrono::milliseconds(interval);
        options.engine.ping_timeout = std::chrono::milliseconds(timeout);
    }
    return options;
}

Server::Server(Options options) : state_(std::make_shared<State>(std::move(options))) {
    // Held weakly, so a connection reported after the Server is gone does nothing.
    state_->engine->on_connection = [weak = std::weak_ptr<State>(state_)](const std::shared_ptr<engine::Session>& s) {
        if (const auto state = weak.lock()) state->connected(s);
    };
}

Server::~Server() {
    // Unhooked first, so no new client is added while close_all ends the existing ones.
    state_->engine->on_connection = nullptr;
    state_->engine->close_all("server shutting down");
}

void Server::attach(http::Application& app) {
    app.mount(state_->options.path, state_->engine);
    // Only ever raises the limit. For example, a 1 MiB limit with an 8 MiB max_payload becomes 8
    // MiB, while a larger limit is kept.
    app.limits.body_limit = std::max<std::uint64_t>(app.limits.body_limit, state_->options.engine.max_payload);
    // Held weakly, so a clean-up that runs after the Server is destroyed does nothing.
    app.on_cleanup.push_back([weak = std::weak_ptr<State>(state_)]() -> Task<void> {
        if (const auto state = weak.lock()) state->engine->close_all("server shutting down");
        co_return;
    });
}

void Server::on(std::string event, Handler handler, std::string nsp) {
    // Wraps the plain handler as an AckHandler that returns no arguments, so an event that asked
    // for an acknowledgement gets an empty one.
    on(std::move(event), AckHandler([handler = std::move(handler)](std::string sid, Json args) -> Task<Args> {
           co_await handler(std::move(sid), std::move(args));
           co_return Args{};
       }),
       std::move(nsp));
}

void Server::on(std::string event, AckHandler handler, std::string nsp) {
    // operator[] creates the namespace if needed, so registering any handler opens the namespace
    // for joins.
    state_->namespaces[std::move(nsp)].handlers[std::move(event)] = std::move(handler);
}

void Server::on_connect(ConnectHandler handler, std::string nsp) {
    state_->namespaces[std::move(nsp)].on_connect = std::move(handler);
}

void Server::on_disconnect(DisconnectHandler handler, std::string nsp) {
    state_->namespaces[std::move(nsp)].on_disconnect = std::move(handler);
}

void Server::on_acknowledgement(AcknowledgementHandler handler, std::string nsp) {
    state_->namespaces[std::move(nsp)].on_acknowledgement = std::move(handler);
}

void Server::add_namespace(std::string nsp) { state_->namespaces[std::move(nsp)]; }

Task<void> Server::emit(std::string event, Json data, std::string to, std::string nsp) {
    return emit(std::move(event), Args(Json::array({std::move(data)})), std::move(to), std::move(nsp));
}

Task<void> Server::emit(std::string event, Args args, std::string to, std::string nsp) {
    // Nothing is encoded for nobody: a run's sections are broadcast whether pages watch or not.
    const auto space = state_->namespaces.find(nsp);
    if (space == state_->namespaces.end()) co_return;
    const auto& sockets = space->second.sockets;
    // Returns before encoding when the namespace has no clients, or when the target sid is not in
    // it.
    if (to.empty() ? sockets.empty() : !sockets.contains(to)) co_return;
    Message message(std::move(nsp), event, std::move(args));
    co_await emit(std::move(message), std::move(to));
}

Task<void> Server::emit(Message message, std::string to) {
    // The local copy keeps State alive across the awaits below, even if the Server is destroyed
    // meanwhile.
    const auto state = state_;
    const auto space = state->namespaces.find(message.nsp_);
    if (space == state->namespaces.end()) co_return;
    const auto& sockets = space->second.sockets;
    // Shares the message's buffers; sending adds references rather than new text.
    const Wire wire{message.text_, message.attachments_};
    std::vector<std::shared_ptr<engine::Session>> sessions;
    std::vector<engine::Reservation> held; // until the message is queued
    if (to.empty()) {
        sessions.reserve(sockets.size());
        for (const auto& [sid, client] : sockets) sessions.push_back(client->session);
    } else {
        // Evaluated again after the wait; comparing session pointers also catches a sid that left
        // while this emit was suspended.
        const auto session_of = [&sockets, &to]() -> std::shared_ptr<engine::Session> {
            const auto socket = sockets.find(to);
            return socket == sockets.end() ? nullptr : socket->second->session;
        };
        const auto session = session_of();
        if (!session) co_return;
        // A producer keeps pace with its reader: a client that pauses reading holds it here,
        // its message counted for the client, not in a queue that would grow to its bounds.
        held.push_back(session->reserve(wire.text));
        for (const auto& bytes : wire.attachments) held.push_back(session->reserve(bytes));
        // Waits behind earlier waiting emits to this client; the reservations keep the message
        // counted meanwhile and are released when this coroutine ends.
        co_await session->room_for(message.size());
        if (session_of() != session) co_return; // it left meanwhile
        sessions.push_back(session);
    }
    if (sessions.empty()) co_return;
    // Sending may end a client that overran its queue, which changes the namespace: hence the copy.
    for (const auto& session : sessions) send(*session, wire);
    // The writers run once some client has a batch waiting: until then, further emits join the
    // same write.
    const auto batch = std::min(yield_after, state->options.engine.high_water_packets);
    // The batch is capped by high_water_packets, so a low mark still leads to a yield. For
    // example, a mark of 8 yields at 8 packets rather than 32.
    if (std::any_of(sessions.begin(), sessions.end(), [batch](const auto& s) { return s->queued() >= batch; }))
        co_await asio::post(runtime::io(), asio::use_awaitable);
}

Task<void> Server::room_for(std::string to, std::string nsp, std::size_t size) {
    const auto state = state_;
    const auto space = state->namespaces.find(nsp);
    if (space == state->namespaces.end()) co_return;
    const auto socket = space->second.sockets.find(to);
    // Returns at once when the namespace or the client is absent, as the header promises.
    if (socket == space->second.sockets.end()) co_return;
    const auto session = socket->second->session; // held while it waits
    co_await session->room_for(size);
}

Task<std::vector<std::string>> Server::offer(Message message, std::vector<std::string> to) {
    const auto state = state_;
    std::vector<std::string> skipped;
    const auto space = state->namespaces.find(message.nsp_);
    if (space == state->namespaces.end()) co_return skipped;
    // Taken first: queueing may end no one, but the list must not change under the loop.
    std::vector<std::pair<std::string, std::shared_ptr<engine::Session>>> sessions;
    for (auto& sid : to) {
        const auto socket = space->second.sockets.find(sid);
        // Absent sids are dropped silently: they are neither sent the message nor returned as
        // skipped.
        if (socket != space->second.sockets.end()) sessions.emplace_back(std::move(sid), socket->second->session);
    }
    bool batched = false;
    const auto batch = std::min(yield_after, state->options.engine.high_water_packets);
    for (auto& [sid, session] : sessions) {
        // offer refuses rather than waits when there is no room; refused sids are returned so the
        // caller can send newer data later.
        if (!session->offer(message.text_, message.attachments_)) {
            skipped.push_back(std::move(sid));
            continue;
        }
        // Only clients that accepted the message count toward the yield decision.
        batched = batched || session->queued() >= batch;
    }
    // As emit: the writers run once some client has a batch waiting.
    if (batched) co_await asio::post(runtime::io(), asio::use_awaitable);
    co_return skipped;
}

Task<void> Server::disconnect(const std::string& sid, std::string nsp) {
    const auto state = state_;
    const auto space = state->namespaces.find(nsp);
    if (space == state->namespaces.end()) co_return;
    const auto socket = space->second.sockets.find(sid);
    if (socket == space->second.sockets.end()) co_return;
    // The disconnect packet is queued before leave, so the client is told before the handler runs;
    // the Engine.IO session and the client's other namespaces remain.
    send(*socket->second->session, to_wire({PacketType::disconnect, nsp, {}, {}}));
    state->leave(nsp, sid, "server namespace disconnect");
    co_return;
}

// Returned in sid order, because sockets is a std::map.
std::vector<std::string> Server::clients(const std::string& nsp) const {
    std::vector<std::string> sids;
    if (const auto space = state_->namespaces.find(nsp); space != state_->namespaces.end())
        for (const auto& [sid, client] : space->second.sockets) sids.push_back(sid);
    return sids;
}

bool Server::connected(const std::string& sid, const std::string& nsp) const {
    const auto space = state_->namespaces.find(nsp);
    return space != state_->namespaces.end() && space->second.sockets.contains(sid);
}

const Options& Server::options() const { return state_->options; }

engine::Engine& Server::engine() { return *state_->engine; }

} // namespace tevik::sio
