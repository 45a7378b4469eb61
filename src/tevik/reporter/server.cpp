#include "tevik/reporter/server.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tevik/logging/logger.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"
#include "tevik/reporter/protocol.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::reporter {
namespace {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;
using Endpoint = asio::local::stream_protocol::endpoint;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

logging::Logger& logger() {
    static const auto instance = logging::getLogger("tevik.reporter.server");
    return *instance;
}

using Clock = std::chrono::steady_clock;

// One subscriber: its connection and the lines not yet written to it.
struct Peer {
    explicit Peer(Socket s) : socket(std::move(s)), wake(socket.get_executor()), progress(Clock::now()) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    void hang_up() {
        gone = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        wake.cancel();
    }

    Socket socket;
    asio::steady_timer wake; // cancelled when there is something to do
    struct Line {
        std::shared_ptr<const std::string> text; // one for every subscriber
        bool last;                               // the connection closes after it
    };
    std::deque<Line> queue;
    Clock::time_point progress; // when it was last seen taking bytes
    long unread = -1;           // unread_bytes() then, once the reporter closes
    bool gone = false;
};

// What the kernel holds of our writes to the peer that the peer has not read, with the
// kernel's overhead; it falls a whole write at a time. -1 when the kernel cannot say.
long unread_bytes(Socket& socket) {
    int bytes = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0) return -1;
    return bytes;
}

// Whether the peer has read a write of ours since it was last looked at; marks what it holds now.
bool took_bytes(Peer& peer) {
    const long unread = unread_bytes(peer.socket);
    if (unread < 0 || unread >= peer.unread) return false;
    peer.unread = unread;
    return true;
}

// Why a request is refused; empty when it is a request of this protocol.
std::string refusal(const Json& request) {
    const std::string op = op_of(request);
    if (op != "subscribe" && op != "testsuite") return "unknown request: " + py::repr(request.value("op", Json()));
    const auto protocol = request.find("protocol");
    if (protocol == request.end() || !protocol->is_number_integer() || *protocol != PROTOCOL)
        return "unsupported protocol: " + py::repr(request.value("protocol", Json())) + "; this reporter speaks " +
               std::to_string(PROTOCOL);
    return {};
}

} // namespace

struct ReporterServer::State {
    State(asio::any_io_executor executor, const std::string& path, std::size_t max_line)
        : acceptor(executor), max_line(max_line) {
        Endpoint endpoint;
        try {
            endpoint = Endpoint(path);
        } catch (const boost::system::system_error& error) {
            py::raise_os_error(error.code().value(), path);
        }
        boost::system::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) py::raise_os_error(error.value(), path);
    }

    // Wakes whoever waits in closed() once nobody is left to wait for.
    void notify() {
        if (!closed || !peers.empty()) return;
        for (const auto& waiter : waiters) waiter->cancel();
        waiters.clear();
    }

    Acceptor acceptor;
    const std::size_t max_line;
    std::vector<std::shared_ptr<Peer>> peers;
    TreeProvider tree;
    bool closed = false;
    Clock::time_point closed_at;
    DrainBounds bounds;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters; // in closed()
};

namespace {

using StatePtr = std::shared_ptr<ReporterServer::State>;

// Writes the peer's queue as it fills, until its last line or its end; once the reporter
// closes, until it has been sent what waits for it.
asio::awaitable<void> feed(StatePtr state, std::shared_ptr<Peer> peer) {
    std::vector<std::shared_ptr<const std::string>> taken;
    std::vector<asio::const_buffer> unsent;
    while (!peer->gone) {
        if (peer->queue.empty()) {
            if (state->closed) break;
            co_await peer->wake.async_wait(use_tuple);
            continue;
        }
        // What waits goes out in one write of up to PIECE_BYTES (small enough for a slow
        // reader's reading to be seen, large enough for few calls).
        taken.clear();
        unsent.clear();
        std::size_t bytes = 0;
        bool last = false;
        while (!peer->queue.empty() && !last &&
               (taken.empty() || bytes + peer->queue.front().text->size() <= PIECE_BYTES)) {
            Peer::Line line = std::move(peer->queue.front());
            peer->queue.pop_front();
            bytes += line.text->size();
            last = line.last;
            unsent.push_back(asio::buffer(*line.text));
            taken.push_back(std::move(line.text));
        }
        // Piece by piece, so that each piece the subscriber takes counts as its progress; a
        // longer line too.
        while (!unsent.empty()) {
            boost::system::error_code error;
            std::size_t written = 0;
            if (unsent.size() == 1) {
                std::tie(error, written) =
                    co_await peer->socket.async_write_some(asio::buffer(unsent.front(), PIECE_BYTES), use_tuple);
            } else {
                std::tie(error, written) = co_await peer->socket.async_write_some(unsent, use_tuple);
            }
            if (error) co_return;
            peer->progress = Clock::now();
            if (state->closed) peer->unread = unread_bytes(peer->socket);
            while (written > 0) {
                const std::size_t step = std::min(written, unsent.front().size());
                unsent.front() += step;
                written -= step;
                if (unsent.front().size() == 0) unsent.erase(unsent.begin());
            }
        }
        if (last) break;
    }
}

// While the reporter closes: hangs up, with what still waits for it, each subscriber that
// takes nothing for the silence bound, and each one left at the drain's bound. Whether a
// subscriber reads is looked at only when its silence is due: a write of ours it has read
// since then moves its silence on.
asio::awaitable<void> linger(StatePtr state) {
    asio::steady_timer timer(state->acceptor.get_executor());
    const auto silence = state->bounds.silence;
    const auto end = state->closed_at + state->bounds.whole;
    for (;;) {
        auto next = end;
        bool left = false;
        const auto now = Clock::now();
        for (const auto& peer : state->peers) {
            if (peer->gone) continue;
            if (now >= end) {
                logger().warning(
                    "Hung up on a subscriber still behind %d ms after the reporter closed, with %d "
                    "lines not sent to it",
                    static_cast<int>(state->bounds.whole.count()), static_cast<int>(peer->queue.size()));
                peer->hang_up();
                continue;
            }
            auto due = std::max(peer->progress, state->closed_at) + silence;
            if (due <= now && took_bytes(*peer)) {
                peer->progress = now;
                due = now + silence;
            }
            if (due <= now) {
                logger().warning("Hung up on a subscriber that took nothing for %d ms, with %d lines not sent to it",
                                 static_cast<int>(silence.count()), static_cast<int>(peer->queue.size()));
                peer->hang_up();
                continue;
            }
            left = true;
            next = std::min(next, due);
        }
        if (!left) co_return;
        timer.expires_at(next);
        co_await timer.async_wait(use_tuple);
    }
}

// Notices a subscriber that hangs up while nothing is being written to it.
asio::awaitable<void> watch(std::shared_ptr<Peer> peer) {
    char byte;
    while (!peer->gone) {
        auto [error, n] = co_await peer->socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        if (error) break;
    }
    peer->hang_up();
}

// Writes one reply line; a peer that has gone is no failure of ours.
asio::awaitable<void> answer(Socket& socket, std::string line) {
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ignored));
}

// The line that answers a "testsuite" request: the tree, or the error that says why it
// cannot be sent, so that the client learns more than a hang-up would tell it.
std::string testsuite_line(const ReporterServer::State& state) {
    std::string why;
    try {
        std::string line = dump_json(testsuite_reply(state.tree ? state.tree() : Json()));
        line += '\n';
        if (line.size() <= state.max_line) return line;
        why = "the test suite is " + py::grouped(static_cast<std::int64_t>(line.size())) +
              " bytes as one line, more than the " + py::grouped(static_cast<std::int64_t>(state.max_line)) +
              " a line may hold";
    } catch (const std::exception& error) {
        why = "the test suite could not be built: " + std::string(error.what());
    }
    logger().warning("Refused a test-suite request: %s", why);
    return encode_line(error_reply(why), state.max_line);
}

asio::awaitable<void> serve(StatePtr state, Socket socket) {
    Json request;
    std::string why;
    try {
        LineReader lines(state->max_line);
        const auto line = co_await lines.read_line(socket);
        if (!line) co_return;
        request = decode_line(*line);
        why = refusal(request);
    } catch (const py::Exception& error) {
        why = error.what(); // not a request of this protocol
    }
    // Replies are built before the await: g++ 12 mishandles temporaries inside co_await.
    if (!why.empty()) {
        std::string reply = encode_line(error_reply(why), state->max_line);
        co_await answer(socket, std::move(reply));
        co_return;
    }
    if (op_of(request) == "testsuite") {
        std::string reply = testsuite_line(*state);
        co_await answer(socket, std::move(reply));
        co_return;
    }
    if (state->closed) co_return;
    auto peer = std::make_shared<Peer>(std::move(socket));
    // Listed before the reply goes out: what is published meanwhile follows the reply.
    peer->queue.push_back(
        {std::make_shared<const std::string>(encode_line(subscribed_reply(), state->max_line)), false});
    state->peers.push_back(peer);
    asio::co_spawn(peer->socket.get_executor(), watch(peer), asio::detached);
    co_await feed(state, peer);
    peer->hang_up();
    std::erase(state->peers, peer);
    state->notify();
}

asio::awaitable<void> accept(StatePtr state) {
    while (!state->closed) {
        auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (state->closed) break;
        if (error) {
            logger().debug("Accepting a reporter client failed: %s", error.message());
            continue;
        }
        asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
}

} // namespace

DrainBounds DrainBounds::from_environment() {
    DrainBounds bounds;
    const char* value = std::getenv("TEVIK_REPORTER_DRAIN_MS");
    const std::string text = value ? value : "";
    const auto comma = text.find(',');
    if (comma == std::string::npos) return bounds;
    const auto number = [](const std::string& digits) -> long {
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stol(digits);
    };
    const long silence = number(text.substr(0, comma));
    const long whole = number(text.substr(comma + 1));
    if (silence > 0 && whole > 0) {
        bounds.silence = std::chrono::milliseconds(silence);
        bounds.whole = std::chrono::milliseconds(whole);
    }
    return bounds;
}

ReporterServer::ReporterServer(std::string socketpath, std::size_t max_line)
    : ReporterServer(std::move(socketpath), runtime::io().get_executor(), max_line) {}

ReporterServer::ReporterServer(std::string socketpath, asio::any_io_executor executor, std::size_t max_line)
    : socketpath(std::move(socketpath)), state_(std::make_shared<State>(executor, this->socketpath, max_line)) {
    asio::co_spawn(executor, accept(state_), asio::detached);
}

ReporterServer::~ReporterServer() {
    close();
    for (const auto& peer : state_->peers) peer->hang_up();
}

void ReporterServer::set_testsuite(TreeProvider provider) { state_->tree = std::move(provider); }

void ReporterServer::publish(Json event) {
    if (state_->closed) return;
    const bool last = event.is_object() && event.value("event", Json()) == "stop_testsuite";
    const auto line =
        std::make_shared<const std::string>(encode_line(event_message(std::move(event)), state_->max_line));
    for (const auto& peer : state_->peers) {
        if (peer->gone) continue;
        peer->queue.push_back({line, last});
        peer->wake.cancel();
    }
}

std::size_t ReporterServer::subscribers() const {
    return static_cast<std::size_t>(
        std::count_if(state_->peers.begin(), state_->peers.end(), [](const auto& peer) { return !peer->gone; }));
}

asio::awaitable<void> ReporterServer::wait_for_subscribers(std::size_t n) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (subscribers() < n) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void ReporterServer::close(DrainBounds bounds) noexcept {
    const auto& state = state_;
    if (state->closed) return;
    state->closed = true;
    state->closed_at = Clock::now();
    state->bounds = bounds;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    ::unlink(socketpath.c_str());
    // One with nothing left to send is hung up now; the others once they have it.
    for (const auto& peer : state->peers) {
        peer->unread = unread_bytes(peer->socket);
        peer->wake.cancel();
    }
    if (state->peers.empty()) {
        state->notify();
    } else {
        asio::co_spawn(state->acceptor.get_executor(), linger(state), asio::detached);
    }
}

asio::awaitable<void> ReporterServer::closed() {
    const auto state = state_;
    while (!state->closed || !state->peers.empty()) {
        auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                           asio::steady_timer::time_point::max());
        state->waiters.push_back(waiter);
        co_await waiter->async_wait(use_tuple);
    }
}

} // namespace tevik::reporter
