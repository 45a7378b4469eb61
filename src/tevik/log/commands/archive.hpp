#pragma once
// Asynchronous file access below one directory, and the result archive that extracts
// its zip into a directory of its own before it reads from it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/file2parser.hpp"
#include "tevik/py/json.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/zip/reader.hpp"

namespace tevik::log::commands {

namespace parser {
class BaseResultsParser;
}
class Memo;
struct LineIndex;

// Name prefix of every temporary extraction directory.
inline constexpr std::string_view TEMP_DIR_PREFIX = "tevik.logviewer.";
// The marker that lies in the extraction directory while a parse runs.
inline constexpr std::string_view PARSING_FLAG = ".parsing";
// Listing entries left out with their subtrees, matched against the path's last components:
// the script runtime's compiled-code cache and compiled modules, and the result folders.
inline constexpr std::array<std::string_view, 5> IGNORE_FILES{"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults",
                                                              "*/cleanresults"};

// The `parent_id` of a listing entry: the integer 0 at the top, else the holder's `id`.
using ParentId = std::variant<std::int64_t, std::string>;

// Read access to the text files below `dir`. The windows take a full path (the caller
// joins it to `dir`); a path that leads outside `dir` is refused as unreadable (OSError).
class FileHandler {
public:
    explicit FileHandler(std::string _dir);
    virtual ~FileHandler() = default;

    // The flat pre-order listing of the tree below `dir` / `folder` (the whole root when
    // `folder` is empty): one FileEntryRecord per entry, names sorted lower-cased, entries
    // matching IGNORE_FILES left out with their subtrees. Links are followed, but a link back
    // to a directory being listed is not entered again. A missing folder or an entry whose
    // status cannot be read fails the listing.
    virtual boost::asio::awaitable<Json> listdir(std::string folder = "", std::int64_t _depth = 0,
                                                 ParentId _parent_id = std::int64_t{0});
    // The whole text of `dir` / `filename`: {file_name, file_content, content_type}; a file
    // whose type by name is neither text nor XML gives {filename, "Could not read file."}.
    virtual boost::asio::awaitable<Json> read_file(std::string filename, bool read_lines = false);

    // Characters of the span [log_start, log_start + log_size) of `logfile`, `offset`
    // bytes in, at most `limit` characters: {count, file_content}, or null when offset is
    // at or beyond the span's end. log_size <= 0 means the file's size; offset 0 with
    // limit 0 reads the whole span; a negative limit reads to the end of the file.
    virtual boost::asio::awaitable<Json> read_bytes(std::string logfile, std::int64_t log_start = 0,
                                                    std::int64_t log_size = -1, std::int64_t offset = 0,
                                                    std::int64_t limit = 0);
    // Lines of the span (whole lines from log_start until their characters exceed
    // log_size; all of them when log_size <= 0), window lines[offset:offset + limit]:
    // {count: lines of the span, file_content: the window joined}.
    virtual boost::asio::awaitable<Json> read_lines(std::string logfile,
                                                    std::optional<std::int64_t> offset = std::nullopt,
                                                    std::optional<std::int64_t> limit = std::nullopt,
                                                    std::int64_t log_start = 0, std::int64_t log_size = -1);

    std::string dir;
    // Where line offsets of spans (and, for an archive, its parses and executions) are kept
    // while their files are unchanged; null keeps nothing. The catalogue gives its own, and
    // clears it before it lets go of its archives: kept executions hold their archive.
    std::shared_ptr<Memo> memo;

protected:
    // For a subclass that sets `dir` itself.
    FileHandler() = default;

private:
    // The line index of a span, kept in the memo.
    runtime::Task<std::shared_ptr<const LineIndex>> line_index(std::string logfile, std::int64_t log_start,
                                                               std::int64_t log_size);
};

// A directory made under the system's temporary directory with a name prefix (mode 0700),
// removed with its contents by cleanup() or when the last owner lets it go. Until then it is
// registered process-wide, so a normal exit (also after SIGINT or SIGTERM ends serving)
// removes what is still alive.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& name() const { return name_; }
    // Removes the directory once; later calls do nothing. OSError when removal fails.
    void cleanup();

private:
    std::string name_;
    bool removed_ = false;
};

// Runs `method` while the marker file `flag_name` lies in `dir`: the marker is created (or
// its time set to now) first, a failure there is raised and the method does not run; it is
// removed on every outcome, an already missing marker being ignored.
boost::asio::awaitable<void> file_flag(std::string_view flag_name, std::string dir, runtime::Task<void> method);

// One result archive (a zip) and the directory it is extracted into.
class Archive : public FileHandler, public std::enable_shared_from_this<Archive> {
public:
    // Without `unzip_dir`: a fresh temporary extraction directory, removed on release, on
    // destruction and at exit. With it: `unzip_dir` / the zip's name less its extension,
    // made when missing, kept for good, and taken as extracted when it already holds three
    // or more entries not beginning with ".". The zip is neither opened nor checked.
    static std::shared_ptr<Archive> create(std::string archive, std::string unzip_dir = "");
    ~Archive() override;

    // Extracts the whole zip into `dir` once. Callers that arrive while an extraction
    // runs wait for it; a failed extraction leaves `_uncompressed` unset for a retry.
    boost::asio::awaitable<void> extract_archive();

    // Reads the run health file and the parse cache, then runs the first reader of
    // FILE2PARSER whose file is present (while `dir` holds no visible entry: a root member
    // of the zip, extracted alone) and parses; its reader goes to `results`. Raises "Result
    // {} could not be parsed" when none does; `results` then keeps the previous reader.
    // With `result_store`, the new model is written to the parse cache.
    // With a memo, the reader of the last parse answers instead while the zip and every file
    // a parse looks at are unchanged, and requests that come while a parse runs share it.
    boost::asio::awaitable<void> parse_archive(bool result_store = false);
    // The decoded JSON of a file in `dir`; null when it is missing or unreadable.
    boost::asio::awaitable<Json> _read_parsed_result(std::string cached_result_file);
    boost::asio::awaitable<void> _write_parsed_result(std::string cached_result_file, Json parsed_result);

    // Whole extraction, then a parse; gives the archive itself.
    boost::asio::awaitable<std::shared_ptr<Archive>> enter();
    // Removes an owned temporary directory and clears `dir` and `results` (which breaks the
    // archive-reader cycle). Nothing for a given directory. OSError when removal fails.
    void release();

    boost::asio::awaitable<Json> listdir(std::string folder = "", std::int64_t _depth = 0,
                                         ParentId _parent_id = std::int64_t{0}) override;
    boost::asio::awaitable<Json> read_file(std::string filename, bool read_lines = false) override;

    boost::asio::awaitable<Json> read_bytes(std::string logfile, std::int64_t log_start = 0, std::int64_t log_size = -1,
                                            std::int64_t offset = 0, std::int64_t limit = 0) override;
    boost::asio::awaitable<Json> read_lines(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                            std::optional<std::int64_t> limit = std::nullopt,
                                            std::int64_t log_start = 0, std::int64_t log_size = -1) override;

    // The zip's path as given.
    std::string file;
    // The reader of the last successful parse; null until one succeeds. The reader holds
    // this archive too: whoever drops the archive for good clears this first (release()).
    std::shared_ptr<parser::BaseResultsParser> results;
    // The reader the latest parse tried (make_reader<BaseResultsParser> for the cache).
    parser::ReaderFactory _result_parser = nullptr;
    // The run health document: an empty map until the first parse, null when the file is
    // absent or unreadable.
    Json health = Json::object();
    // True once every member of the zip is below `dir`; never cleared.
    bool _uncompressed = false;
    // The owned extraction directory (null for a given one). Extraction jobs hold it too,
    // so it outlives them.
    std::shared_ptr<TemporaryDirectory> _tmpdir;
    // Bounds of one extraction: a member that would expand past them fails it. An
    // extraction whose request was cancelled stops.
    zip::ExtractLimits extract_limits{.stop = runtime::job_cancelled};

protected:
    Archive(std::string archive, const std::string& unzip_dir);

private:
    struct Parsed;
    // The parse itself, marker and all.
    runtime::Task<void> parse_now(bool result_store);
    runtime::Task<void> parse_flagged(bool result_store);
    // Builds and runs one reader of the table; null when it fails (logged), so the walk
    // goes on. Cancellation is let through.
    runtime::Task<std::shared_ptr<parser::BaseResultsParser>> try_reader(const parser::ReaderEntry& entry);
    // Extracts one root member into `dir` unless it is there, under the extraction lock.
    runtime::Task<void> extract_member(std::shared_ptr<zip::ZipReader> zip, std::string name);
    // Waits for an extraction that is under way, so the directory is seen whole.
    runtime::Task<void> settle_extraction();
    // Fails when the archive was released and has no directory left.
    void require_dir() const;

    runtime::AsyncLock extract_lock_;
};

// Blocking pieces of the windows, shared with the execution split: run them on the pool.

// OSError when `path` leads outside `base`: not below it by name, a ".." part, or out
// through a symbolic link. An empty path passes (opening it fails as a missing file).
void confine_path(const std::string& base, const std::string& path);

// The lines of a span, one at a time, from the file's current position: whole lines until
// their total length in characters exceeds `log_size`, or every line when it is <= 0.
class SpanLines {
public:
    SpanLines(py::TextFile& file, std::int64_t log_size) : file_(file), hint_(log_size) {}
    std::optional<std::string> next();

private:
    py::TextFile& file_;
    std::int64_t hint_;
    std::int64_t total_ = 0;
    bool done_ = false;
};

// The lines that SpanLines gives, handed out in blocks of whole lines joined (the last line of
// the file may lack its "\n"), for scans that look closely at few of them: the same lines, the
// same end of the span and the same failures. The default block is big enough to leave the
// per-line tests far behind and small enough to stay in the cache.
class SpanBlocks {
public:
    // Blocks of about `block_bytes` (a line longer than that comes whole).
    SpanBlocks(py::TextFile& file, std::int64_t log_size, std::size_t block_bytes = 1 << 20)
        : file_(file), hint_(log_size), block_bytes_(block_bytes) {}
    // Empty at the end of the span.
    std::string_view next();

private:
    // Cuts the block after the line with which the span's characters exceed the hint.
    void stop_at_hint();

    py::TextFile& file_;
    std::int64_t hint_;
    std::size_t block_bytes_;
    std::int64_t total_ = 0;
    bool done_ = false;
    // After a bad byte in a block: lines one at a time up to here, so the failure (or the
    // end of the span before it) comes where SpanLines has it.
    std::int64_t single_until_ = -1;
    std::string block_;
};

} // namespace tevik::log::commands

// The run directory of a live job belongs to this module too.
#include "tevik/log/commands/runinfo.hpp"
