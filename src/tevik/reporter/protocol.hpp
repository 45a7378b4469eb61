#pragma once
// The job reporter's wire protocol, shared by both ends (docs/reporter-protocol.md): a Unix
// stream socket "reporter.sock" in the run directory; every message is one line, a JSON
// object in UTF-8 ended by "\n", of at most MAX_LINE bytes. A longer line, or a line that
// is not a JSON object, ends that connection.
//
//     LineReader lines;
//     while (auto line = co_await lines.read_line(socket)) handle(decode_line(*line));
//     co_await write_line(socket, subscribe_request());
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tevik/py/datetime.hpp"
#include "tevik/py/json.hpp"

namespace tevik::reporter {

using Socket = boost::asio::local::stream_protocol::socket;

// The version both ends speak; a request naming another one gets an "error" reply.
inline constexpr int PROTOCOL = 1;
// One message line, its "\n" included: 256 MiB. The longest is a test-suite snapshot, about
// 465 bytes a section with the names, times and log files of a real job: 100,000 sections
// take 46.5 MB, so the bound holds some 570,000. It still bounds a runaway peer: a reader
// holds only what has arrived, and a line at the bound costs the viewer about 1.5 GB while it
// decodes, 2 GB with the records it becomes (bench/reporter_bench.cpp).
inline constexpr std::size_t MAX_LINE = 256 * 1024 * 1024;
// The socket's name in the run directory.
inline constexpr std::string_view SOCKET_NAME = "reporter.sock";
// JSON nesting deeper than this fails the line (a test-suite tree is far shallower).
inline constexpr int MAX_DEPTH = 512;

// The message as one line: compact JSON and "\n". ValueError when it exceeds `max_line`.
std::string encode_line(const Json& message, std::size_t max_line = MAX_LINE);
// The JSON object of one line (without its "\n"). ValueError when it is not JSON, not an
// object, or nested deeper than MAX_DEPTH.
Json decode_line(std::string_view line);

// Reads lines from one stream, keeping what arrived after the current line. What it holds
// grows with what arrives, never to the bound ahead of it.
class LineReader {
public:
    explicit LineReader(std::size_t max_line = MAX_LINE) : max_line_(max_line) {}

    // The next line without its "\n"; empty once the stream has ended (the peer hung up,
    // dropping any unfinished line, or the socket was closed or failed). ValueError when
    // `max_line` bytes arrive without a line end. A line that has arrived already is
    // returned without waiting on the socket, so a caller that wants others to run between
    // lines must let them.
    boost::asio::awaitable<std::optional<std::string>> read_line(Socket& socket);

private:
    // The next whole line of what has arrived, taken; none when there is none yet.
    std::optional<std::string> take_line();

    std::size_t max_line_;
    // Bytes [start_, end_) have arrived and are not taken yet, of which the first `scanned_`
    // hold no line end; the rest of the string is room to read into.
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;
};

// Writes one message line whole. Raises the socket's failure (boost::system::system_error).
boost::asio::awaitable<void> write_line(Socket& socket, Json message);

// The messages. A client's first line is a request; the reporter answers it.
Json subscribe_request();                   // {"op": "subscribe", "protocol": 1}
Json testsuite_request();                   // {"op": "testsuite", "protocol": 1}
Json subscribed_reply();                    // {"op": "subscribed", "protocol": 1}
Json event_message(Json event);             // {"op": "event", "event": {...}}
Json testsuite_reply(Json tree);            // {"op": "testsuite", "testsuite": TREE or null}
Json error_reply(std::string_view message); // {"op": "error", "message": "..."}

// The `op` of a message, "" when it has none that is text.
std::string op_of(const Json& message);

// A date-time of the protocol: "YYYY-MM-DDTHH:MM:SS", then optionally a fraction of one to
// six digits and an offset "+HH:MM", "-HH:MM" or "Z". Empty for any other text, and for a
// date or time out of range.
std::optional<py::DateTime> parse_datetime(std::string_view text);

} // namespace tevik::reporter
