/*
 * Pauses the simulated job between steps under line orders read from a copy of a descriptor
 * through asio. mode_ drives everything and starts as held, so the first step() announces and
 * waits. step() and told() consult the mode and only block via wait_for_orders, which loops obey()
 * until the mode leaves held. obey() reads one line and apply() parses it into a new mode. A read
 * error or end of input sets free for good.
 */
#include "tools/tevik-jobsim/hold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevik::jobsim {

namespace asio = boost::asio;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl; // flushed: the one who holds the job waits for it
}

} // namespace

Hold::Hold(int input) {
    // The stream_descriptor closes the descriptor it owns, so owning a copy leaves the original
    // open.
    const int copy = ::dup(input);
    if (copy >= 0) {
        // Saved before any asynchronous read can make the shared description non-blocking.
        input_flags_ = ::fcntl(copy, F_GETFL);
        input_.emplace(runtime::io(), copy);
    } else {
        mode_ = Mode::free;
    }
}

Hold::~Hold() {
    // The copy shares its status flags with the input (a terminal's stdin), which the reads
    // made non-blocking: the shell that gets the terminal back expects them as they were.
    if (input_ && input_flags_ >= 0) ::fcntl(input_->native_handle(), F_SETFL, input_flags_);
}

runtime::Task<void> Hold::step() {
    if (mode_ == Mode::held) co_await wait_for_orders();
    // "step 3" given at a hold: this step and the next two return with steps_ at 2, 1 and 0, the
    // last resetting to held, so the fourth step() waits.
    if (mode_ == Mode::stepping && --steps_ <= 0) mode_ = Mode::held;
}

runtime::Task<void> Hold::told(const std::string& event, const Element& element) {
    last_ = "after " + event + " " + element.name;
    const bool awaited =
        mode_ == Mode::until && event == event_ && (what_.empty() || what_ == element.name || what_ == element.type);
    if (!awaited) co_return;
    mode_ = Mode::held;
    co_await wait_for_orders();
}

runtime::Task<void> Hold::wait_for_orders() {
    say("held " + last_);
    while (mode_ == Mode::held) co_await obey();
}

runtime::Task<void> Hold::obey() {
    const auto [error, size] =
        co_await asio::async_read_until(*input_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
    if (error) {
        mode_ = Mode::free;
        co_return;
    }
    // `size` includes the '\n', so size - 1 drops it. Bytes read past the delimiter stay in
    // buffer_ for the next order.
    std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + size - 1);
    buffer_.consume(size);
    if (!apply(line)) say("refused: " + line);
}

bool Hold::apply(const std::string& order) {
    std::istringstream words(order);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    if (parts.empty()) return false;
    const std::string& verb = parts.front();
    if (verb == "go" && parts.size() == 1) {
        mode_ = Mode::free;
        return true;
    }
    if (verb == "step" && parts.size() <= 2) {
        int count = 1;
        if (parts.size() == 2) {
            const auto& text = parts[1];
            const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), count);
            // Rejects text after the digits ("3x"), a non-number, an out-of-range value and counts
            // below 1.
            if (failed != std::errc() || end != text.data() + text.size() || count < 1) return false;
        }
        steps_ = count;
        mode_ = Mode::stepping;
        return true;
    }
    if (verb == "until" && (parts.size() == 2 || parts.size() == 3)) {
        event_ = parts[1];
        what_ = parts.size() == 3 ? parts[2] : "";
        mode_ = Mode::until;
        return true;
    }
    return false;
}

} // namespace tevik::jobsim
