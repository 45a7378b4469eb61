#pragma once
// Asynchronous read access to the text files below one directory: windows, the listing and
// whole files, each read on the worker pool; and the files of a result archive as its
// readers see them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/listing.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::log::commands {

class Memo;
struct LineIndex;

// Read access to the text files below `dir`. The windows take a full path (the caller
// joins it to `dir`); a path that leads outside `dir` is refused as unreadable (OSError).
// No window holds more than WINDOW_BYTES of text: one cut there has "truncated": true.
class FileHandler {
public:
    explicit FileHandler(std::string _dir);
    virtual ~FileHandler() = default;

    // The flat pre-order listing of the tree below `dir` / `folder` (the whole root when
    // `folder` is empty): one FileEntryRecord per entry, names sorted lower-cased, entries
    // matching IGNORE_FILES left out with their subtrees. Links inside `dir` are followed, but
    // no directory is entered twice (see list_tree). A missing folder or an entry whose status
    // cannot be read fails the listing. Unbounded: an archive's members are bounded by its
    // extraction.
    virtual boost::asio::awaitable<Json> listdir(std::string folder = "", std::int64_t _depth = 0,
                                                 ParentId _parent_id = std::int64_t{0});
    // The whole text of `dir` / `filename`: {file_name, file_content, content_type}; a file
    // whose type by name is neither text nor XML gives {filename, "Could not read file."}.
    virtual boost::asio::awaitable<Json> read_file(std::string filename);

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

    // Waits until the files below `dir` can be read; every call above waits for it first. An
    // archive extracts its zip then; a plain folder is always ready.
    virtual boost::asio::awaitable<void> files_ready();

    std::string dir;
    // Where line offsets of spans (and, for an archive, its parses and executions) are kept
    // while their files are unchanged; null keeps nothing. The catalogue gives its own, and
    // clears it before it lets go of its archives: kept executions hold their archive.
    std::shared_ptr<Memo> memo;

protected:
    // For a subclass that sets `dir` itself.
    FileHandler() = default;

    // listdir's listing, failing past `bound`.
    boost::asio::awaitable<Json> list_bounded(std::string folder, std::int64_t depth, ParentId parent,
                                              ListingBound bound);

private:
    // The line index of a span, kept in the memo.
    runtime::Task<std::shared_ptr<const LineIndex>> line_index(std::string logfile, std::int64_t log_start,
                                                               std::int64_t log_size);
};

// The files of a result archive as its readers and section views see them: the file handler
// of the folder its zip is extracted to (with the memo) and the zip's path. An Archive is one;
// its extraction, parse and reader stay out of their reach.
class ArchiveFiles : public FileHandler {
public:
    // The zip's path as given.
    std::string file;

protected:
    explicit ArchiveFiles(std::string archive) : file(std::move(archive)) {}
};

} // namespace tevik::log::commands
