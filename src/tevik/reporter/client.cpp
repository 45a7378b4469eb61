#include "tevik/reporter/client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A text of a snapshot or an event this long or longer (a field that holds a whole log, say)
// is decoded apart: the JSON library holds a text it reads twice while it grows, beside the
// line, which put a line of one long text at five times its size.
constexpr std::size_t LONG_TEXT = 1 << 20;

// Where the long texts of a line (their contents, between the quotes) lie, in order. Only
// values: a key keeps its way. A line that is no JSON finds what it finds: its decoding fails.
std::vector<std::pair<std::size_t, std::size_t>> long_texts(std::string_view line) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t quote = line.find('"'); quote != std::string_view::npos;) {
        const std::size_t begin = quote + 1;
        std::size_t end = begin;
        while ((end = line.find_first_of("\\\"", end)) != std::string_view::npos && line[end] == '\\') end += 2;
        if (end >= line.size()) break;
        const std::size_t next = line.find_first_not_of(" \t\r\n", end + 1);
        if (end - begin >= LONG_TEXT && (next == std::string_view::npos || line[next] != ':'))
            found.emplace_back(begin, end);
        quote = line.find('"', end + 1);
    }
    return found;
}

// Where a piece of a string's content that begins at `from` may end at `limit` or before: not
// within an escape, nor within a character's bytes, nor between the two escapes of a surrogate
// pair; `from` when there is no such place.
std::size_t piece_end(std::string_view content, std::size_t from, std::size_t limit) {
    std::size_t last = from;
    bool after_high_surrogate = false;
    for (std::size_t at = from; at < limit;) {
        if (at > from && !after_high_surrogate && (static_cast<unsigned char>(content[at]) & 0xC0) != 0x80) last = at;
        if (content[at] != '\\') {
            after_high_surrogate = false;
            ++at;
            continue;
        }
        const bool unicode = at + 1 < content.size() && content[at + 1] == 'u';
        after_high_surrogate = unicode && at + 2 < content.size() &&
                               (content[at + 2] == 'd' || content[at + 2] == 'D') && at + 3 < content.size() &&
                               std::string_view("89abAB").find(content[at + 3]) != std::string_view::npos;
        at += unicode ? 6 : 2;
    }
    if (limit >= content.size() && !after_high_surrogate) return content.size();
    return last;
}

// A string's content decoded as the JSON library decodes it, a piece at a time into a text of
// its final size; none when a piece does not decode (the whole line then says why).
std::optional<std::string> decode_long_text(std::string_view content) {
    std::string text;
    text.reserve(content.size()); // escapes only shorten
    std::string piece;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = piece_end(content, at, std::min(content.size(), at + LONG_TEXT));
        if (end == at) return std::nullopt;
        piece.assign(1, '"').append(content.substr(at, end - at)).push_back('"');
        Json value;
        try {
            value = parse_json(piece);
        } catch (const py::ValueError&) {
            return std::nullopt;
        }
        if (!value.is_string()) return std::nullopt;
        text += value.get_ref<const std::string&>();
        at = end;
    }
    return text;
}

// Puts each text of `texts` in the place of its mark ("\u0000" and its number) in `value`;
// false when the marks found are not each of them once.
bool put_long_texts(Json& value, std::vector<std::string>& texts, std::vector<bool>& put) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text.front() != '\0') return true;
        std::size_t number = 0;
        const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number >= texts.size() || put[number])
            return false;
        put[number] = true;
        value = std::move(texts[number]);
        return true;
    }
    if (value.is_object() || value.is_array()) {
        for (auto& item : value)
            if (!put_long_texts(item, texts, put)) return false;
    }
    return true;
}

// The reply line decoded (decode_line), its long texts apart: the rest of the line, each long
// text a mark, goes through decode_line, and the texts then take the places of their marks.
// Any doubt (a piece that does not decode, a mark not found once, a text of the line that
// looks like one) decodes the whole line as it stands, which raises what is wrong with it.
Json decode_reply(std::string line) {
    const auto places = long_texts(line);
    if (places.empty()) return decode_line(line);
    std::vector<std::string> texts;
    std::string rest;
    std::size_t from = 0;
    for (const auto& [begin, end] : places) {
        auto text = decode_long_text(std::string_view(line).substr(begin, end - begin));
        if (!text) return decode_line(line);
        rest.append(line, from, begin - from).append("\\u0000").append(std::to_string(texts.size()));
        texts.push_back(std::move(*text));
        from = end;
    }
    rest.append(line, from);
    Json reply = decode_line(rest);
    std::vector<bool> put(texts.size(), false);
    if (!put_long_texts(reply, texts, put) || std::find(put.begin(), put.end(), false) != put.end())
        return decode_line(line);
    return reply;
}

} // namespace

std::string bound_text(std::chrono::milliseconds bound) {
    const auto number = [](double value) {
        std::string text = std::to_string(value); // six decimals: cut to those that say the value
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
        return text;
    };
    const double seconds = static_cast<double>(bound.count()) / 1000.0;
    if (seconds < 60) return number(seconds) + " s";
    const double minutes = seconds / 60;
    return number(minutes) + (minutes == 1 ? " minute" : " minutes");
}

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
                // A long line (an event whose field holds a log, say) is decoded as a long
                // snapshot is, and given up as it is.
                Json message = line->size() >= LONG_TEXT ? decode_reply(std::move(*line)) : decode_line(*line);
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
    if (!line) {
        // Which bound ran out tells a slow reporter from a stuck one.
        if (Clock::now() >= whole)
            throw py::OSError("timed out: the reporter's reply took more than " + bound_text(bounds.whole));
        throw py::OSError("timed out: the reporter sent nothing for " + bound_text(bounds.silence));
    }
    // Decoded once the line is in, outside the bounds, which are for a peer that stalls:
    // decoding waits on nobody, yet 100,000 sections take 0.8 s in a Release build and 30 s
    // in the unoptimised sanitizer build of the tests.
    Json reply = decode_reply(std::move(*line));
    line.reset();
    const auto tree = reply.find("testsuite");
    if (op_of(reply) != "testsuite" || tree == reply.end()) refused(reply);
    testsuite = std::move(*tree);
}

} // namespace tevik::reporter
