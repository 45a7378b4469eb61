#pragma once
// The result archive: a zip extracted into a directory of its own, then parsed by the first
// reader of the table whose file it holds. The archive module's other names come from the
// files it is composed of, included here: the file handler (filehandler.hpp) over windows
// (windows.hpp, reading through the span readers of spans.hpp) and the listing (listing.hpp),
// the temporary directory (tempdir.hpp), the parse marker (marker.hpp), the parse cache
// (parsecache.hpp) and the extraction (extraction.hpp). The run directory of a live job,
// also of this module, has a header of its own: runinfo.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/extraction.hpp"
#include "tevik/log/commands/filehandler.hpp"
#include "tevik/log/commands/listing.hpp"
#include "tevik/log/commands/marker.hpp"
#include "tevik/log/commands/parsecache.hpp"
#include "tevik/log/commands/parser/file2parser.hpp"
#include "tevik/log/commands/tempdir.hpp"
#include "tevik/log/commands/windows.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/zip/reader.hpp"

namespace tevik::log::commands {

namespace parser {
class BaseResultsParser;
}

// Name prefix of every temporary extraction directory.
inline constexpr std::string_view TEMP_DIR_PREFIX = "tevik.logviewer.";
// The marker that lies in the extraction directory while a parse runs.
inline constexpr std::string_view PARSING_FLAG = ".parsing";

// One result archive (a zip) and the directory it is extracted into.
class Archive : public ArchiveFiles, public std::enable_shared_from_this<Archive> {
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
    // Removes an owned temporary directory, with what the memo noted of the files extracted
    // there, and clears `dir` and `results` (which breaks the archive-reader cycle). Nothing
    // for a given directory. OSError when removal fails.
    void release();

    // Extracts the whole zip first: every read goes through the extraction directory.
    boost::asio::awaitable<void> files_ready() override;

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
    // Waits for an extraction that is under way, so the directory is seen whole.
    runtime::Task<void> settle_extraction();
    // Fails when the archive was released and has no directory left.
    void require_dir() const;
    // Where this archive's zip is extracted to.
    ExtractionTarget extraction_target() const;

    Extraction extraction_;
};

} // namespace tevik::log::commands
