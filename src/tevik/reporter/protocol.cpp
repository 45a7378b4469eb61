#include "tevik/reporter/protocol.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::reporter {
namespace {

namespace asio = boost::asio;

// Digits [at, at + n) of `text` as a number; empty when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

Json message(std::string_view op) {
    Json out = Json::object();
    out["op"] = op;
    return out;
}

} // namespace

std::string encode_line(const Json& message, std::size_t max_line) {
    std::string line = dump_json(message);
    line += '\n';
    if (line.size() > max_line)
        throw py::ValueError("reporter message of " + py::grouped(static_cast<std::int64_t>(line.size())) +
                             " bytes exceeds the limit of " + py::grouped(static_cast<std::int64_t>(max_line)));
    return line;
}

Json decode_line(std::string_view line) {
    Json value = parse_json(line, MAX_DEPTH);
    if (!value.is_object()) throw py::ValueError("reporter line is not a JSON object");
    return value;
}

// What one read takes at most: many lines of a peer that is ahead, in one call.
constexpr std::size_t READ_BYTES = 64 * 1024;
// A line longer than this is taken with the buffer; a shorter one is copied, and the buffer
// kept for the next reads.
constexpr std::size_t TAKE_WHOLE = 1024 * 1024;

std::optional<std::string> LineReader::take_line() {
    const char* begin = buffer_.data() + start_;
    const auto* found = static_cast<const char*>(std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_));
    const std::size_t length = found != nullptr ? static_cast<std::size_t>(found - begin) : end_ - start_;
    // The line end must come within the bound, as though no more than it had been read.
    if (length >= max_line_) {
        buffer_ = std::string();
        start_ = end_ = scanned_ = 0;
        throw py::ValueError("reporter line exceeds the limit of " + py::grouped(static_cast<std::int64_t>(max_line_)) +
                             " bytes");
    }
    if (found == nullptr) {
        scanned_ = length;
        return std::nullopt;
    }
    std::string line;
    if (length > TAKE_WHOLE) {
        // A long line is taken with the buffer, not copied beside it (a copy would hold it
        // twice, and the buffer its size for good); what came after it goes to a new buffer.
        const std::size_t after = start_ + length + 1;
        std::string rest(buffer_.data() + after, end_ - after);
        line = std::move(buffer_);
        line.resize(start_ + length);
        line.erase(0, start_);
        buffer_ = std::move(rest);
        start_ = 0;
        end_ = buffer_.size();
    } else {
        line.assign(begin, length);
        start_ += length + 1;
        if (start_ == end_) start_ = end_ = 0;
    }
    scanned_ = 0;
    return line;
}

asio::awaitable<std::optional<std::string>> LineReader::read_line(Socket& socket) {
    for (;;) {
        if (auto line = take_line()) co_return line;
        // The unfinished line moves to the front, and the string grows only when that and
        // a read do not fit: bytes are not set twice, and a long line grows it as it arrives.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        const std::size_t room = std::min(READ_BYTES, max_line_ - end_);
        if (buffer_.size() < end_ + room)
            buffer_.resize(std::max(end_ + room, std::min(2 * buffer_.size(), max_line_)));
        auto [error, size] = co_await socket.async_read_some(asio::buffer(buffer_.data() + end_, room),
                                                             asio::as_tuple(asio::use_awaitable));
        if (error) {
            buffer_ = std::string();
            start_ = end_ = scanned_ = 0;
            co_return std::nullopt;
        }
        end_ += size;
    }
}

asio::awaitable<void> write_line(Socket& socket, Json message) {
    const std::string line = encode_line(message);
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
}

Json subscribe_request() {
    Json out = message("subscribe");
    out["protocol"] = PROTOCOL;
    return out;
}

Json testsuite_request() {
    Json out = message("testsuite");
    out["protocol"] = PROTOCOL;
    return out;
}

Json subscribed_reply() {
    Json out = message("subscribed");
    out["protocol"] = PROTOCOL;
    return out;
}

Json event_message(Json event) {
    Json out = message("event");
    out["event"] = std::move(event);
    return out;
}

Json testsuite_reply(Json tree) {
    Json out = message("testsuite");
    out["testsuite"] = std::move(tree);
    return out;
}

Json error_reply(std::string_view text) {
    Json out = message("error");
    out["message"] = text;
    return out;
}

std::string op_of(const Json& message) {
    const auto found = message.find("op");
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<py::DateTime> parse_datetime(std::string_view text) {
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < kShape.size(); ++i)
        if (kShape[i] != 'd' && text[i] != kShape[i]) return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > py::days_in_month(*year, *month))
        return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    py::DateTime value{*year, *month, *day, *hour, *minute, *second, 0, std::nullopt};

    std::size_t at = kShape.size();
    if (at < text.size() && text[at] == '.') {
        std::size_t n = 0;
        while (at + 1 + n < text.size() && n < 7 && text[at + 1 + n] >= '0' && text[at + 1 + n] <= '9') ++n;
        if (n == 0 || n > 6) return std::nullopt;
        int fraction = *digits(text, at + 1, n);
        for (std::size_t i = n; i < 6; ++i) fraction *= 10;
        value.microsecond = fraction;
        at += 1 + n;
    }
    if (at < text.size() && text[at] == 'Z') {
        value.utcoffset = 0;
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto hours = digits(text, at + 1, 2), minutes = digits(text, at + 4, 2);
        if (!hours || !minutes || text[at + 3] != ':' || *hours > 23 || *minutes > 59) return std::nullopt;
        const int offset = *hours * 3600 + *minutes * 60;
        value.utcoffset = text[at] == '-' ? -offset : offset;
        at += 6;
    }
    if (at != text.size()) return std::nullopt;
    return value;
}

} // namespace tevik::reporter
