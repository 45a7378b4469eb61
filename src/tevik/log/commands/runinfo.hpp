#pragma once
// The run directory of a running job: the windows of FileHandler below it, the path of the
// job reporter's socket, where to start following a file, and the follow itself. A part of
// the archive module, in a header of its own.
//
//     RunInfoFileHandler runinfo(run_dir);
//     Json start = co_await runinfo.get_tail_start("TaskLog.Task-1");
//     auto follow = runinfo.tailing_file("TaskLog.Task-1", start["start_bytes"].get<std::int64_t>());
//     while (auto text = co_await follow.next())                // ends when the follow does
//         text->empty() ? send_start(TailingFile::restart_start()) : send(*text);
//     // leaving the scope (a stop, a gone client, a failure) ends the `tail` child
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/os/child.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/textfile.hpp"

namespace tevik::log::commands {

// What _escape replaces in followed text, in order: a line feed by a line feed, so the text
// reaches the client as the file holds it (nothing is escaped for HTML).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ESCAPE_STD{{{"\n", "\n"}}};

// The text of followed bytes, piece by piece, holding nothing back that is known: strict
// UTF-8 with a sequence split across pieces completed by the next piece, and "\r\n" and a
// lone "\r" as "\n". A "\r" that ends a piece goes out as "\n" at once; a "\n" that begins
// the next piece then belongs to the same line end.
//     decoder.decode("a\r") == "a\n";  decoder.decode("\nb\xc3") == "b";
//     decoder.decode("\xa9") == "\u00e9"
class TailDecoder {
public:
    // ValueError for bytes that are not UTF-8 (see py::IncrementalTextDecoder); the decoder
    // is of no further use then.
    std::string decode(std::string_view bytes);

private:
    py::IncrementalTextDecoder utf8_;
    // A "\r" ended the bytes so far and went out as "\n": the decoder, which holds it, gives
    // that "\n" again at the start of its next text.
    bool line_end_sent_ = false;
};

// The loop's descriptor object that waits on `fd` and owns it from then on. A descriptor the
// loop cannot watch is closed, never lost, and the failure raised (system_error).
std::unique_ptr<boost::asio::posix::stream_descriptor> watched_descriptor(os::UniqueFd fd);

// One follow of a growing file through a child `tail -c +N -f`, started by the first next().
// A text follows the one before at once while more output waits, so that a large append
// passes as fast as the consumer takes it; with nothing to hand over, the follow waits until
// the child's output can be read, and looks at the child at least every quarter second. Texts
// are whole lines: a line whose end has not come yet (a program printing a line in parts, a
// read that met a write halfway) waits for it, for one pause at least. The
// child belongs to this object alone: it is killed and reaped when the follow ends in any
// way (the consumer stops or goes, a failure, close(), the process's normal exit).
//
// A file cut back (truncated, as a log rotated by copy and truncate is) starts the follow
// again at the file's byte 0, with a child of its own, and no text joins the old file's bytes
// to the new one's. `tail` sees a cut that it sees happen, and says so: what it brought of the
// old file before its word is handed over first, and what it read of the file's start after
// is dropped for the new child's. Its output is read only up to its word: bytes read before
// its standard error is looked at came before any word; once it has told of a cut, the end
// of what waits that the file holds at its start is the new file's (the longest such end: a
// byte of the new file never joins the old text). A child held back by a full pipe sees no
// cut: when the file has grown past the child's place again before it reads on, it reads the
// new bytes there as if they continued the old ones. So whenever the consumer comes back for
// more while output waits (the child may have waited on the pipe meanwhile), the follow first
// compares the last bytes it read with the file's bytes at their place: the file is cut when
// it is now shorter than that place or holds other bytes there; then, unless the child told
// of the cut, what it brought and was not handed over yet is dropped.
class TailingFile {
public:
    // Characters of whole lines gathered before a text is handed over while more output waits
    // (the crossing line is included, so a text may be longer): a file written fast then
    // reaches a client in few messages, each of which costs its page a task.
    static constexpr std::int64_t BATCH = 32 * 1024;
    // At most about this much text is gathered for one text: an endless line goes out in
    // pieces this long, without waiting for its end, so the follower's memory stays bounded.
    // (The old file's text before a cut may come with a pipe's worth more.)
    static constexpr std::size_t MAX_TEXT = 64 * 1024;
    static constexpr std::chrono::milliseconds START_PAUSE{100};
    static constexpr std::chrono::milliseconds POLL_PAUSE{250};
    // The last bytes read, which the file must still hold at their place: enough that a
    // rewritten file (lines of other times and numbers) differs there.
    static constexpr std::size_t FINGERPRINT = 64;
    // Descriptors a running follow holds: the read ends of its child's output and error
    // pipes, and the file for the comparisons. While a child starts, its two pipes' write ends
    // are held too, for a moment.
    static constexpr std::size_t DESCRIPTORS = 3;

    TailingFile(TailingFile&&) noexcept = default;
    TailingFile& operator=(TailingFile&&) noexcept = default;
    ~TailingFile() = default; // the child ends with it

    // The next text from the follow's start byte onward ("\r\n" and a lone "\r" arrive as
    // "\n"): whole lines, BATCH characters of them while more output waits. A line whose end
    // has not come goes out as it stands only once it has waited for its end through a pause
    // and poll_pause in all (so a line still being written shows, and grows with the texts
    // after it, which continue it), once it is MAX_TEXT long, before the follow starts again
    // after a cut, and when the child has exited. It comes at once while output waits (once the
    // loop has served its other work), else as soon as some comes: a pause for want of output,
    // of poll_pause at most, ends when the child's output can be read (a writer that fills the
    // pipe within a pause would otherwise keep the child waiting on it for the rest). An empty
    // text says that the file was cut back: the follow has started again at the file's byte 0,
    // the texts after it are the file from there, and none continues a line of the texts before
    // (restart_start() is its "tail_start" record). None once the follow has ended: the child
    // exited (a missing file makes it exit at once), close() was called, or the output failed
    // (a byte that is not UTF-8, a child that will not start again); such a failure is printed
    // as one line to standard output. The first call starts the child and raises when it
    // cannot: OSError for a name that leads outside the run directory or a `tail` that will not
    // start.
    boost::asio::awaitable<std::optional<std::string>> next();

    // Where a follow that started again (an empty text of next()) starts, as get_tail_start
    // gives a start: at line 0 and byte 0, of a span that now starts there.
    static Json restart_start();

    // Ends the child now, and a pause of next() with it; next() gives nothing from then on.
    // Safe to call again.
    void close() noexcept;

    // The pauses next() has taken for want of output, the one after the start included: none
    // while output waits.
    std::int64_t pauses() const noexcept { return pauses_; }

    // The longest pause for want of output, after which the follow looks whether the child
    // has exited; also how long a line waits for its end. A test lengthens it, so that only
    // output can end a pause and a line goes out only once it has ended.
    std::chrono::milliseconds poll_pause = POLL_PAUSE;

private:
    friend class RunInfoFileHandler;
    TailingFile(std::string dir, std::string filename, std::int64_t start_bytes);

    // Starts the child on the confined path from the file's byte `from`, with a descriptor
    // of the file for the comparisons.
    boost::asio::awaitable<void> start(std::int64_t from);
    // Whether the child's output waits in the pipe.
    bool output_waits() const;
    // Whether the child may have waited on a full pipe since the output was last read: it was
    // not read to its end then, or the pipe is as good as full now. Only such a child may have
    // missed a cut.
    bool may_have_waited() const;
    // Whether the file no longer holds the bytes last read at their place.
    boost::asio::awaitable<bool> cut_back();
    // Ends the child and starts another at the file's byte 0, dropping what waits.
    boost::asio::awaitable<void> restart();
    // Waits `delay`, or less when close() comes first or, with `until_output`, when the
    // child's output can be read.
    boost::asio::awaitable<void> pause(std::chrono::milliseconds delay, bool until_output = false);
    // What to hand over now: hand_over()'s text after what the pipe holds has been read
    // (the text of a cut's old file first), an empty text once the follow has started again,
    // or none.
    boost::asio::awaitable<std::optional<std::string>> take();
    // The child told of a cut: of `bytes` (read before its word was seen) and what waits in the
    // pipe, the old file's go to be handed over; the follow is to start again once they have.
    boost::asio::awaitable<void> keep_what_came_before_the_cut(std::string bytes);
    // The bytes waiting in the pipe.
    std::size_t waiting_bytes() const;
    // What waits to be handed over: BATCH characters of whole lines when there is more, else
    // the whole lines; a line without its end alone when it is due (see next()); none when
    // nothing is.
    std::optional<std::string> hand_over();
    // Up to `most` bytes of what the pipe holds now, without waiting.
    std::string read_waiting(std::size_t most);
    // Bytes read from the child, as the file's next ones, to be handed over.
    void take_in(std::string_view bytes);
    // Reads what the child has said on its standard error; true when it said that the file
    // was truncated (it then reads the file again from its start).
    bool told_truncated();

    std::string dir_;
    std::string filename_;
    std::int64_t start_bytes_;
    bool started_ = false;
    bool yielded_ = false;
    bool ended_ = false;
    // The child told of a cut: once the text before it has been handed over, the follow
    // starts again.
    bool restart_due_ = false;
    std::int64_t pauses_ = 0;
    std::optional<os::Child> child_;
    std::unique_ptr<TailDecoder> decoder_;
    std::shared_ptr<boost::asio::steady_timer> pause_;
    // The child's output, taken from it, read and waited on in a pause until it can be read;
    // none once the follow has ended or the output has.
    std::unique_ptr<boost::asio::posix::stream_descriptor> output_;
    std::string pending_; // decoded text not yet handed over
    // Since when the line without its end at the end of pending_ has waited, and whether a
    // pause has ended since the last take(): such a line goes out after a pause only, never at
    // the read that brought it.
    std::optional<std::chrono::steady_clock::time_point> held_since_;
    bool paused_ = false;
    // The file's byte after the last one read from the child, and the last FINGERPRINT bytes
    // read (fewer at first), as the file held them.
    std::int64_t reached_ = 0;
    std::string last_read_;
    // The last read took all that the pipe held; the pipe's capacity (0: not known).
    bool drained_ = true;
    std::size_t pipe_bytes_ = 0;
    // The followed file, for the comparisons (none when it could not be opened); shared with
    // a comparison that runs on the pool.
    std::shared_ptr<os::UniqueFd> file_;
    std::string said_; // the child's standard error since its last line end
};

// A listing of the run directory goes whole to a client of the live channel, as one reply, at
// every "files" and again every 10 s. Its bounds lie where no real job reaches, so that a large
// run directory is listed whole: a million entries (as many as an archive's extraction takes
// members) and 256 MiB of JSON text (a million entries of usual names come to about 130 MB).
// They hold a runaway job's listing only. The client's budget of the channel bounds what piles
// up for it, not one answer: a single listing may be larger than that budget. Past either bound
// the listing fails with a text that names it, and the client's loop of listings ends.
inline constexpr std::size_t MAX_LISTING_ENTRIES = 1'000'000;
inline constexpr std::size_t MAX_LISTING_BYTES = std::size_t{256} << 20;

// FileHandler on a run directory. `dir` is kept as given (a relative directory stays
// relative), and nothing is touched until a call needs it.
class RunInfoFileHandler : public FileHandler {
public:
    explicit RunInfoFileHandler(std::string runinfo_dir);

    // `dir` joined with "reporter.sock".
    std::string socketpath;

    // `stdinput` after each pair of ESCAPE_STD.
    static std::string _escape(std::string stdinput);

    // {start_line, start_bytes, section_start_bytes}: where to start following `filename` so
    // that the last `line_offset` + 1 lines at or after byte `start_bytes` show first. Lines
    // end at "\n" (a "\r" stays in its line) and a last line without one counts. A file with
    // no line there (empty, or `start_bytes` at its end) starts at `start_bytes`, so a
    // just-created log can still be followed. Fails when the file cannot be read (OSError,
    // also for a name that leads outside the run directory), for a negative start, a negative
    // line offset or a byte sequence that is not UTF-8 (ValueError).
    boost::asio::awaitable<Json> get_tail_start(std::string filename, std::int64_t start_bytes = 0,
                                                std::int64_t line_offset = 20) const;

    // The follow of `filename` from byte `start_bytes`. `tail` counts bytes from 1, so for
    // `start_bytes` N > 0 the first text starts one byte early, at offset N - 1 (after
    // get_tail_start: the line feed before the start line).
    TailingFile tailing_file(std::string filename, std::int64_t start_bytes = 0) const;

    // FileHandler's listing, failing past MAX_LISTING_ENTRIES or MAX_LISTING_BYTES.
    boost::asio::awaitable<Json> listdir(std::string folder = "", std::int64_t _depth = 0,
                                         ParentId _parent_id = std::int64_t{0}) override;
    // listdir's listing (its records, order, ids and bounds) as the compact JSON text of its
    // array, built record by record on the worker pool: the channel sends it as it is, and a
    // Json of a large listing costs several times its text.
    boost::asio::awaitable<std::string> listing_text(std::string folder = "");

    // The windows take a path as FileHandler's do (a relative one must lead below `dir` by
    // name), and also an absolute path that lies inside the run directory, as the
    // reporter's records name their logs.
    boost::asio::awaitable<Json> read_bytes(std::string logfile, std::int64_t log_start = 0, std::int64_t log_size = -1,
                                            std::int64_t offset = 0, std::int64_t limit = 0) override;
    boost::asio::awaitable<Json> read_lines(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                            std::optional<std::int64_t> limit = std::nullopt,
                                            std::int64_t log_start = 0, std::int64_t log_size = -1) override;

    // The file that `filename` (as get_tail_start and tailing_file take it) stands for: its
    // canonical path, which lies inside the run directory, so that every spelling of one file
    // ("./a", "x/../a", its absolute path, a link to it) gives the same text. The file need not
    // exist. OSError when the name leads outside the run directory.
    boost::asio::awaitable<std::string> resolve(std::string filename) const;

    // `path` as it may be opened: an absolute path that lies inside `dir` (through links too)
    // is re-expressed below `dir` as given; anything else must pass confine_path. OSError
    // ("Refused path outside the directory: ...") when it leads outside. Blocking: run it on
    // the pool.
    static std::string confine(const std::string& dir, const std::string& path);
};

} // namespace tevik::log::commands
