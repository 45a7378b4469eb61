#pragma once
// The catalogue of result archives: where they are found, the identifiers they are given,
// and the pages of overviews the archive list serves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tevik/py/json.hpp"

namespace tevik::log::commands {

class Archive;
class Memo;
namespace parser {
class BaseResultsParser;
}

// The result zips ("**/*.zip" below "archive"), or with `liveview` the run directories
// (holders of "**/reporter.sock" below "runinfo"), of the two archive locations: below
// VENV_PATH / "users" / login name, then below USER_ARCHIVES_DIRECTORY. Ordered by
// modification time, newest first unless `reverse` is false; ties keep the walk's order
// (the shared location first, then depth-first with names in byte order). Links to
// directories are not entered; an item whose status cannot be read is left out.
std::vector<std::string> find_all_archives(bool liveview = false, bool reverse = true);

// Every entry named `name` at any depth below `root`, walked as find_all_archives walks a
// location (a folder's own entries before its subfolders'). Empty when `root` does not
// exist; OSError when it is no directory.
std::vector<std::string> find_named(const std::string& root, std::string_view name);

// "LOG" and the counter, zero-padded to seven digits (never cut).
std::string archive_identifier(std::int64_t index);

// What a walk of the archive locations does with one that is no directory.
enum class Unwalkable {
    fails,     // OSError, as the ArchiveManager's registration fails
    holds_none // it is taken as holding no archive
};

// The archives that an ArchiveManager made now registers, in its order, each once (paths
// compared as add_archive compares them): the result zips of the archive locations, oldest
// first, then `archive` (unless empty), as a server that opens it adds it. The one rule for
// the registration and for counting it beforehand.
std::vector<std::string> managed_archives(const std::string& archive = "", Unwalkable unwalkable = Unwalkable::fails);

// Every registered archive under its identifier, for the life of the process.
class ArchiveManager {
public:
    // Registers every result zip of the archive locations, oldest first.
    ArchiveManager();
    // Breaks each archive's reader cycle and removes the extraction directories.
    ~ArchiveManager();
    ArchiveManager(const ArchiveManager&) = delete;
    ArchiveManager& operator=(const ArchiveManager&) = delete;

    void index_archives();
    // The identifier of `archive`: the one it already has when an equal path (compared
    // component by component, nothing resolved) is registered, else the next one.
    std::string add_archive(const std::string& archive);

    boost::asio::awaitable<bool> archive_exists(std::string archive_uuid);
    // The archive registered under `archive_uuid`, or null.
    std::shared_ptr<Archive> find_archive(const std::string& archive_uuid) const;
    // KeyError carrying the identifier when it is not registered.
    boost::asio::awaitable<std::shared_ptr<Archive>> get_archive(std::string archive_uuid);
    // Parses the archive on every call and gives the reader it left.
    boost::asio::awaitable<std::shared_ptr<parser::BaseResultsParser>> get_results(std::string archive_uuid);
    // get_results for an archive already found.
    static boost::asio::awaitable<std::shared_ptr<parser::BaseResultsParser>> results_of(
        std::shared_ptr<Archive> archive);
    // The JSON text of get_results' model: written once for a reader, then kept in the memo
    // and reused while that reader answers.
    boost::asio::awaitable<std::shared_ptr<const std::string>> get_results_text(std::string archive_uuid);
    // {count, results}: the rows of archives [offset, offset + limit) of the newest-first
    // list, parsed concurrently; an archive never parsed successfully gives an "errored"
    // row. ValueError for a negative offset or a negative end. `filters` is not read.
    boost::asio::awaitable<Json> get_archives(Json filters = nullptr, std::int64_t offset = 0, std::int64_t limit = 10);

    // Identifier and archive in order of registration.
    std::vector<std::pair<std::string, std::shared_ptr<Archive>>> archive_index;
    // Path as registered (normalised for comparison) to identifier.
    std::unordered_map<std::string, std::string> rev_archive_lookup;
    std::int64_t cur_index = 1;
    // Shared by every archive registered here.
    std::shared_ptr<Memo> memo;

private:
    // Identifier to its position in archive_index.
    std::unordered_map<std::string, std::size_t> positions_;
};

} // namespace tevik::log::commands
