#pragma once
// Asynchronous file access below one directory, and the result archive that extracts
// its zip into a directory of its own before it reads from it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/runtime/async_lock.hpp"

namespace tevik::log::commands {

namespace parser {
class BaseResultsParser;
}

// Name prefix of every temporary extraction directory.
inline constexpr std::string_view TEMP_DIR_PREFIX = "tevik.logviewer.";

// Read access to the text files below `dir`. The windows take a full path (the caller
// joins it to `dir`); a path that leads outside `dir` is refused as unreadable (OSError).
class FileHandler {
public:
    explicit FileHandler(std::string _dir);
    virtual ~FileHandler() = default;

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

protected:
    // For a subclass that sets `dir` itself.
    FileHandler() = default;
};

// A directory made under the system's temporary directory with a name prefix (mode 0700),
// removed with its contents by cleanup() or when the last owner lets it go.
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

// One result archive (a zip) and the directory it is extracted into.
class Archive : public FileHandler, public std::enable_shared_from_this<Archive> {
public:
    // Makes a fresh temporary extraction directory; the zip is neither opened nor checked.
    static std::shared_ptr<Archive> create(std::string archive);

    // Extracts the whole zip into `dir` once. Callers that arrive while an extraction
    // runs wait for it; a failed extraction leaves `_uncompressed` unset for a retry.
    boost::asio::awaitable<void> extract_archive();

    boost::asio::awaitable<Json> read_bytes(std::string logfile, std::int64_t log_start = 0,
                                            std::int64_t log_size = -1, std::int64_t offset = 0,
                                            std::int64_t limit = 0) override;
    boost::asio::awaitable<Json> read_lines(std::string logfile,
                                            std::optional<std::int64_t> offset = std::nullopt,
                                            std::optional<std::int64_t> limit = std::nullopt,
                                            std::int64_t log_start = 0, std::int64_t log_size = -1) override;

    // The zip's path as given.
    std::string file;
    // The reader of the last successful parse; null until one succeeds. The reader holds
    // this archive too: whoever drops the archive for good clears this first.
    std::shared_ptr<parser::BaseResultsParser> results;
    // True once every member of the zip is below `dir`; never cleared.
    bool _uncompressed = false;
    // The owned extraction directory. Extraction jobs hold it too, so it outlives them.
    std::shared_ptr<TemporaryDirectory> _tmpdir;

protected:
    explicit Archive(std::string archive);

private:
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

} // namespace tevik::log::commands
