#include "tevik/log/commands/runinfo.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/log/commands/windows.hpp"
#include "tevik/logging/stream.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/reporter/protocol.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;
namespace posixpath = py::posixpath;

// Bytes taken from the pipe per read.
constexpr std::size_t kReadChunk = 16 * 1024;

// What `tail` says on its standard error (in the C locale) when it finds its file shorter
// than its place in it: it then reads the file again from its start.
constexpr std::string_view kTruncated = ": file truncated";

Json start_record(std::int64_t line, std::int64_t bytes, std::int64_t section_bytes) {
    Json record = Json::object();
    record["start_line"] = line;
    record["start_bytes"] = bytes;
    record["section_start_bytes"] = section_bytes;
    return record;
}

Json tail_start(const std::string& path, std::int64_t start_bytes, std::int64_t line_offset) {
    if (line_offset < 0) throw py::ValueError("line_offset must not be negative");
    py::TextFile file(path);
    file.seek(start_bytes);
    // Only the starts of the last line_offset + 1 lines are needed.
    const auto kept = static_cast<std::uint64_t>(line_offset) + 1;
    std::deque<std::int64_t> starts;
    std::int64_t position = start_bytes;
    std::int64_t lines = 0;
    // Each line is checked and measured chunk by chunk, none of it kept: a line without an
    // end as long as the file costs one chunk of memory, not its length.
    std::string nothing;
    for (py::LineRead line; (line = file.read_line_capped(nothing, 0)).bytes > 0; position += line.bytes) {
        starts.push_back(position);
        if (starts.size() > kept) starts.pop_front();
        ++lines;
    }
    return start_record(std::max<std::int64_t>(lines - 1 - line_offset, 0),
                        starts.empty() ? start_bytes : starts.front(), start_bytes);
}

// Whether the file `fd` no longer holds the bytes `last` just before its byte `reached`: it is
// shorter than that, or other bytes are there. A file that cannot be looked at, or is no
// regular file, tells nothing.
bool cut_before(int fd, std::int64_t reached, const std::string& last) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (status.st_size < reached) return true;
    std::string there(last.size(), '\0');
    const ssize_t n = os::pread_some(fd, there.data(), there.size(), reached - static_cast<std::int64_t>(last.size()));
    if (n < 0) return false;
    there.resize(static_cast<std::size_t>(n)); // short: cut meanwhile
    return there != last;
}

// The length of the longest end of `bytes` that the file `fd` holds at its start (0 when the
// file cannot be read): Knuth, Morris and Pratt's matcher of that start run over `bytes`.
std::size_t start_at_the_end(int fd, std::string_view bytes) {
    std::string start(bytes.size(), '\0');
    std::size_t got = 0;
    for (ssize_t n; got < start.size(); got += static_cast<std::size_t>(n))
        if ((n = os::pread_some(fd, start.data() + got, start.size() - got, static_cast<off_t>(got))) <= 0) break;
    start.resize(got);
    if (start.empty()) return 0;
    // border[i]: the longest start of `start` that also ends its first i bytes, itself excluded.
    std::vector<std::size_t> border(start.size() + 1, 0);
    for (std::size_t i = 1, k = 0; i < start.size(); ++i) {
        while (k > 0 && start[i] != start[k]) k = border[k];
        if (start[i] == start[k]) ++k;
        border[i + 1] = k;
    }
    std::size_t matched = 0;
    for (const char byte : bytes) {
        if (matched == start.size()) matched = border[matched];
        while (matched > 0 && byte != start[matched]) matched = border[matched];
        if (byte == start[matched]) ++matched;
    }
    return matched;
}

// Where the first `BATCH` characters of whole lines of `text` end (the line that crosses the
// mark included), or where its whole lines end when they are fewer; `full` when the mark was
// reached.
struct Cut {
    std::size_t end = 0;
    bool full = false;
};

Cut batch_end(std::string_view text) {
    Cut cut;
    std::int64_t chars = 0;
    for (std::size_t line_end = text.find('\n'); line_end != std::string_view::npos;
         line_end = text.find('\n', cut.end)) {
        chars += static_cast<std::int64_t>(py::code_points(text.substr(cut.end, line_end + 1 - cut.end)));
        cut.end = line_end + 1;
        if (chars >= TailingFile::BATCH) {
            cut.full = true;
            break;
        }
    }
    return cut;
}

} // namespace

// ---- the follow ------------------------------------------------------------------------

std::unique_ptr<boost::asio::posix::stream_descriptor> watched_descriptor(os::UniqueFd fd) {
    auto watched = std::make_unique<boost::asio::posix::stream_descriptor>(runtime::io(), fd.get());
    fd.release(); // owned by the object from here on
    return watched;
}

std::string TailDecoder::decode(std::string_view bytes) {
    std::string text = utf8_.decode(bytes);
    // The "\n" of a "\r" that ended earlier bytes has gone out already.
    if (line_end_sent_ && !text.empty()) {
        text.erase(0, 1);
        line_end_sent_ = false;
    }
    if (!line_end_sent_ && bytes.ends_with('\r')) {
        text += '\n';
        line_end_sent_ = true;
    }
    return text;
}

TailingFile::TailingFile(std::string dir, std::string filename, std::int64_t start_bytes)
    : dir_(std::move(dir)), filename_(std::move(filename)), start_bytes_(start_bytes) {}

Json TailingFile::restart_start() { return start_record(0, 0, 0); }

boost::asio::awaitable<void> TailingFile::start(std::int64_t from) {
    started_ = true;
    struct Opened {
        std::string path;
        os::UniqueFd file;
    };
    auto job = [dir = dir_, path = posixpath::join(dir_, filename_)] {
        Opened opened{RunInfoFileHandler::confine(dir, path), os::UniqueFd()};
        // Opened beside the child's own, so that both see one file; never waiting for a FIFO's
        // writer (only a regular file is compared).
        opened.file.reset(::open(opened.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        return opened;
    };
    Opened opened = co_await runtime::run_blocking(std::move(job));
    if (ended_) co_return; // closed meanwhile
    // Standard error is read at each look for more output, so it never fills its pipe and
    // stalls the child; in the C locale, so that what it says of a truncation is known.
    child_.emplace(os::Child::spawn({"tail", "-c", "+" + std::to_string(from), "-f", opened.path},
                                    {.out = os::Output::pipe, .err = os::Output::pipe, .env = {"LC_ALL=C"}}));
    file_ = opened.file ? std::make_shared<os::UniqueFd>(std::move(opened.file)) : nullptr;
    decoder_ = std::make_unique<TailDecoder>();
    pending_.clear();
    held_since_.reset();
    said_.clear();
    last_read_.clear();
    reached_ = std::max<std::int64_t>(from - 1, 0); // `tail` counts bytes from 1
    // The loop waits on the output and reads it through one descriptor, taken from the child:
    // a follow holds DESCRIPTORS, and a copy for the waits would be one more.
    output_ = watched_descriptor(child_->take_stdout());
    const int capacity = ::fcntl(output_->native_handle(), F_GETPIPE_SZ);
    pipe_bytes_ = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    drained_ = true;
}

boost::asio::awaitable<void> TailingFile::pause(std::chrono::milliseconds delay, bool until_output) {
    if (ended_) co_return;
    ++pauses_;
    if (!pause_) pause_ = std::make_shared<boost::asio::steady_timer>(runtime::io());
    pause_->expires_after(delay);
    if (until_output && output_) {
        // Output that can be read ends the pause. The wait may complete after its pause has
        // ended, or after this follow has: it then wakes a later pause early, or nothing.
        using Output = boost::asio::posix::stream_descriptor;
        output_->async_wait(Output::wait_read, [pause = std::weak_ptr(pause_)](const boost::system::error_code& error) {
            if (const auto timer = pause.lock(); timer && !error) timer->cancel();
        });
    }
    co_await pause_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); // close() cancels it
    if (output_) output_->cancel();
    paused_ = true;
}

boost::asio::awaitable<std::optional<std::string>> TailingFile::next() {
    if (ended_) co_return std::nullopt;
    if (!started_) {
        try {
            co_await start(start_bytes_);
        } catch (...) {
            close();
            throw;
        }
        co_await pause(START_PAUSE);
    }
    std::exception_ptr failure;
    try {
        // After a text: what waits still, at once, before the child is checked; a pause only
        // when nothing does. The loop serves its other work first, so that a large append
        // passes text by text beside it.
        if (std::exchange(yielded_, false) && !ended_) {
            co_await boost::asio::post(runtime::io(), boost::asio::use_awaitable);
            // The consumer was away while output waited: the child may have waited on a full
            // pipe, blind to a cut, and read on where it was. Compared before the pipe is read,
            // while the bytes last read are still the old file's.
            bool cut = false;
            if (!restart_due_ && output_waits() && may_have_waited()) cut = co_await cut_back();
            // A cut that the child saw and told of: what it brought before its word still goes
            // out (take() hands it over), and only then the follow starts again.
            if (cut && !ended_ && told_truncated()) {
                co_await keep_what_came_before_the_cut({});
                cut = false;
            }
            if (cut) {
                co_await restart();
                if (!ended_) co_return std::string();
            }
            // close() meanwhile has taken the child and its pipe.
            std::optional<std::string> text;
            if (child_) text = co_await take();
            if (text) {
                if (!text->empty()) yielded_ = true;
                co_return text;
            }
        }
        // Output the child wrote before it exited is not delivered: the file is complete
        // without it only while the child runs.
        while (child_ && !child_->poll()) {
            std::optional<std::string> text = co_await take();
            if (text) {
                if (!text->empty()) yielded_ = true;
                co_return text;
            }
            co_await pause(poll_pause, true);
        }
        // The child has exited: a line it brought whose end never came is the file's last.
        if (child_ && !pending_.empty()) {
            std::string text = RunInfoFileHandler::_escape(std::exchange(pending_, {}));
            close();
            co_return text;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    close();
    if (failure) {
        runtime::rethrow_if_cancelled(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            logging::stdout_stream()->write(std::string(error.what()) + "\n");
        }
    }
    co_return std::nullopt;
}

void TailingFile::close() noexcept {
    ended_ = true;
    output_.reset();
    child_.reset(); // kills and reaps a child still running
    if (pause_) pause_->cancel();
}

boost::asio::awaitable<std::optional<std::string>> TailingFile::take() {
    if (!restart_due_) {
        // Read before the child is asked whether it saw a cut: when it has not said so by
        // then, none of these bytes came after its word.
        const bool wanted = !batch_end(pending_).full && pending_.size() < MAX_TEXT;
        std::string bytes = wanted ? read_waiting(MAX_TEXT - pending_.size()) : std::string();
        if (!told_truncated()) {
            take_in(bytes);
        } else {
            co_await keep_what_came_before_the_cut(std::move(bytes));
        }
    }
    std::optional<std::string> text = hand_over();
    if (text || !restart_due_) co_return text;
    restart_due_ = false;
    co_await restart();
    co_return ended_ ? std::nullopt : std::optional<std::string>(std::in_place);
}

boost::asio::awaitable<void> TailingFile::keep_what_came_before_the_cut(std::string bytes) {
    restart_due_ = true;
    // What waits now, after `bytes`: the rest of what the child read of the old file, then
    // what it has read of the file from its start since its word, which the file still
    // holds there. What it writes from now on is all of the new file.
    bytes += read_waiting(waiting_bytes());
    std::size_t old = 0; // without the file, nothing tells the two apart: none is kept
    if (file_) {
        // The longest end of them that the file holds at its start goes as the new file's: a
        // byte of the new file never joins the old text, though an old line that the new file
        // begins with may go with it.
        auto job = [file = file_, bytes] { return bytes.size() - start_at_the_end(file->get(), bytes); };
        old = co_await runtime::run_blocking(std::move(job));
        if (ended_) co_return;
    }
    take_in(std::string_view(bytes).substr(0, old));
}

std::size_t TailingFile::waiting_bytes() const {
    int waiting = 0;
    if (!output_ || ::ioctl(output_->native_handle(), FIONREAD, &waiting) != 0) return 0;
    return static_cast<std::size_t>(std::max(waiting, 0));
}

bool TailingFile::output_waits() const { return waiting_bytes() > 0; }

bool TailingFile::may_have_waited() const {
    // A full pipe may hold up to a page less at its head (read in part) and its tail (a write
    // that did not fit in what was left of the last page waits whole).
    constexpr std::size_t slack = 2 * PIPE_BUF;
    return !drained_ || pipe_bytes_ == 0 || waiting_bytes() + slack >= pipe_bytes_;
}

boost::asio::awaitable<bool> TailingFile::cut_back() {
    if (!file_) co_return false;
    auto job = [file = file_, reached = reached_, last = last_read_] { return cut_before(file->get(), reached, last); };
    co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::awaitable<void> TailingFile::restart() {
    if (ended_) co_return;
    output_.reset();
    child_.reset(); // kills and reaps it, with what it holds
    file_.reset();
    co_await start(0);
}

std::optional<std::string> TailingFile::hand_over() {
    const auto now = std::chrono::steady_clock::now();
    const bool after_pause = std::exchange(paused_, false);
    const Cut cut = batch_end(pending_);
    // A batch of whole lines while more waits, else the whole lines there are. A line without
    // its end goes alone, as it stands: at its bound, as the old file's last before a new
    // start, and once it has waited for its end through a pause and poll_pause in all, so that
    // a line still being written shows while one written in parts, or met halfway by a read,
    // comes whole.
    std::size_t end = cut.end;
    if (end == 0 && !pending_.empty()) {
        const bool waited = after_pause && held_since_ && now - *held_since_ >= poll_pause;
        if (waited || restart_due_ || pending_.size() >= MAX_TEXT) end = pending_.size();
    }
    if (end == 0) {
        if (!pending_.empty() && !held_since_) held_since_ = now;
        return std::nullopt;
    }
    std::string text;
    if (end == pending_.size()) {
        text = std::move(pending_);
        pending_.clear();
    } else {
        text = pending_.substr(0, end);
        pending_.erase(0, end);
    }
    // What is left, if anything, waits from now.
    held_since_.reset();
    if (!pending_.empty()) held_since_ = now;
    return RunInfoFileHandler::_escape(std::move(text));
}

std::string TailingFile::read_waiting(std::size_t most) {
    std::string bytes;
    if (!output_ || most == 0) return bytes;
    // Read straight into the text, sized for what waits: grown piece by piece, it was copied
    // at each piece.
    bytes.resize(std::min(most, std::max(waiting_bytes(), kReadChunk)));
    std::size_t got = 0;
    drained_ = false;
    while (output_) {
        if (got == bytes.size()) {
            if (got == most) break;
            bytes.resize(std::min(most, 2 * got));
        }
        const ssize_t n = os::read_some(output_->native_handle(), bytes.data() + got, bytes.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // At the end of the output it can always be read: pauses then wait their time, until
        // the follow sees the child gone.
        if (n == 0) output_.reset();
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            break; // nothing more for now
        }
        py::raise_os_error(errno);
    }
    bytes.resize(got);
    return bytes;
}

void TailingFile::take_in(std::string_view bytes) {
    if (bytes.empty()) return;
    reached_ += static_cast<std::int64_t>(bytes.size());
    if (bytes.size() >= FINGERPRINT) last_read_.clear();
    last_read_.append(bytes.substr(bytes.size() - std::min(bytes.size(), FINGERPRINT)));
    if (last_read_.size() > FINGERPRINT) last_read_.erase(0, last_read_.size() - FINGERPRINT);
    if (pending_.empty()) {
        pending_ = decoder_->decode(bytes);
    } else {
        pending_ += decoder_->decode(bytes);
    }
}

bool TailingFile::told_truncated() {
    bool truncated = false;
    char buffer[1024];
    for (ssize_t n; (n = os::read_some(child_->stderr_fd(), buffer, sizeof buffer)) > 0;) {
        said_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = said_.find('\n')) != std::string::npos; said_.erase(0, end + 1))
            truncated = truncated || std::string_view(said_).substr(0, end).ends_with(kTruncated);
        // Only a line's end tells: a long line is not kept whole.
        if (said_.size() > kTruncated.size()) said_.erase(0, said_.size() - kTruncated.size());
    }
    return truncated;
}

// ---- the handler -----------------------------------------------------------------------

RunInfoFileHandler::RunInfoFileHandler(std::string runinfo_dir) : FileHandler(std::move(runinfo_dir)) {
    socketpath = posixpath::join(dir, reporter::SOCKET_NAME);
}

std::string RunInfoFileHandler::_escape(std::string stdinput) {
    for (const auto& [from, to] : ESCAPE_STD) {
        if (from == to) continue; // nothing would change
        std::string out;
        std::size_t at = 0;
        for (auto found = stdinput.find(from); found != std::string::npos; found = stdinput.find(from, at)) {
            out.append(stdinput, at, found - at).append(to);
            at = found + from.size();
        }
        out.append(stdinput, at);
        stdinput = std::move(out);
    }
    return stdinput;
}

boost::asio::awaitable<Json> RunInfoFileHandler::listdir(std::string folder, std::int64_t _depth, ParentId _parent_id) {
    const ListingBound bound{.entries = MAX_LISTING_ENTRIES, .bytes = MAX_LISTING_BYTES};
    co_return co_await list_bounded(std::move(folder), _depth, std::move(_parent_id), bound);
}

boost::asio::awaitable<std::string> RunInfoFileHandler::listing_text(std::string folder) {
    co_await files_ready();
    // One job lists the whole tree, as listdir's does.
    auto job = [root = dir, folder = std::move(folder)] {
        if (!folder.empty()) confine_path(root, posixpath::join(root, folder));
        const ListingBound bound{.entries = MAX_LISTING_ENTRIES, .bytes = MAX_LISTING_BYTES};
        return list_tree_text(root, folder, 0, std::int64_t{0}, bound);
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::awaitable<Json> RunInfoFileHandler::get_tail_start(std::string filename, std::int64_t start_bytes,
                                                                std::int64_t line_offset) const {
    auto job = [dir = dir, filename = std::move(filename), start_bytes, line_offset] {
        return tail_start(confine(dir, posixpath::join(dir, filename)), start_bytes, line_offset);
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::awaitable<std::string> RunInfoFileHandler::resolve(std::string filename) const {
    auto job = [dir = dir, filename = std::move(filename)] {
        const std::string path = confine(dir, posixpath::join(dir, filename));
        std::error_code error;
        const fs::path real = fs::weakly_canonical(path, error);
        if (error) py::raise_os_error(error.value(), path);
        return real.string();
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

TailingFile RunInfoFileHandler::tailing_file(std::string filename, std::int64_t start_bytes) const {
    return TailingFile(dir, std::move(filename), start_bytes);
}

boost::asio::awaitable<Json> RunInfoFileHandler::read_bytes(std::string logfile, std::int64_t log_start,
                                                            std::int64_t log_size, std::int64_t offset,
                                                            std::int64_t limit) {
    auto job = [dir = dir, logfile = std::move(logfile)] { return confine(dir, logfile); };
    std::string path = co_await runtime::run_blocking(std::move(job));
    co_return co_await FileHandler::read_bytes(std::move(path), log_start, log_size, offset, limit);
}

boost::asio::awaitable<Json> RunInfoFileHandler::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                                            std::optional<std::int64_t> limit, std::int64_t log_start,
                                                            std::int64_t log_size) {
    auto job = [dir = dir, logfile = std::move(logfile)] { return confine(dir, logfile); };
    std::string path = co_await runtime::run_blocking(std::move(job));
    co_return co_await FileHandler::read_lines(std::move(path), offset, limit, log_start, log_size);
}

std::string RunInfoFileHandler::confine(const std::string& dir, const std::string& path) {
    std::string allowed = path;
    if (posixpath::isabs(path)) {
        std::error_code error;
        const fs::path real_base = fs::weakly_canonical(dir.empty() ? "." : dir, error);
        const fs::path real = error ? fs::path() : fs::weakly_canonical(path, error);
        if (!error) {
            const fs::path inner = real.lexically_relative(real_base);
            if (!inner.empty()) allowed = posixpath::join(dir, inner.string());
        }
    }
    confine_path(dir, allowed);
    return allowed;
}

} // namespace tevik::log::commands
