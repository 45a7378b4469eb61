/*
 * Serves the reads of a directory's files. Each public read first awaits files_ready, a hook that
 * returns at once here and that a subclass may make wait. It then moves the blocking listing,
 * window or index work into a pool job whose lambda holds copies of the arguments. Line windows
 * with both an offset and a limit use a line index of their span. That index is built once and
 * kept in the memo under a key of file, start and size, so later windows of the same span skip
 * rescanning it.
 */
#include "tevik/log/commands/filehandler.hpp"

#include "tevik/http/response.hpp"
#include "tevik/log/commands/lineindex.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/windows.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {

namespace posixpath = py::posixpath;
using runtime::run_blocking;

FileHandler::FileHandler(std::string _dir) : dir(std::move(_dir)) {}

boost::asio::awaitable<void> FileHandler::files_ready() { co_return; }

boost::asio::awaitable<Json> FileHandler::listdir(std::string folder, std::int64_t _depth, ParentId _parent_id) {
    co_return co_await list_bounded(std::move(folder), _depth, std::move(_parent_id), {});
}

boost::asio::awaitable<Json> FileHandler::list_bounded(std::string folder, std::int64_t depth, ParentId parent,
                                                       ListingBound bound) {
    co_await files_ready();
    // One job lists the whole tree: the walk reads many statuses and must not hold the loop.
    auto job = [root = dir, folder = std::move(folder), depth, parent = std::move(parent), bound] {
        // A named folder is confined before listing, so a path leading outside dir fails the job;
        // the empty folder lists the root itself.
        if (!folder.empty()) confine_path(root, posixpath::join(root, folder));
        return list_tree(root, folder, depth, parent, bound);
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> FileHandler::read_file(std::string filename) {
    co_await files_ready();
    std::string content_type = http::guess_type(filename);
    // The table answers an unknown ending with the generic binary type: that means no type.
    if (content_type == "application/octet-stream") content_type.clear();
    // A known type that names neither text nor xml, such as image/png, is refused without reading.
    // No type, a text type or an xml type such as application/xml goes on to be read.
    if (!content_type.empty() && content_type.find("text") == std::string::npos &&
        content_type.find("xml") == std::string::npos) {
        Json reply = Json::object();
        reply["filename"] = filename;
        reply["file_content"] = "Could not read file.";
        co_return reply;
    }
    // The path is joined here because read_lines takes a full path; with no offset or limit it
    // reads every line.
    std::string path = posixpath::join(dir, filename);
    const Json window = co_await read_lines(std::move(path));
    Json reply = Json::object();
    reply["file_name"] = filename;
    reply["file_content"] = window.at("file_content");
    // When no type was guessed, the reply calls the file plain text.
    reply["content_type"] = content_type.empty() ? std::string("text/plain") : content_type;
    // The key is set only when the window was cut, so an uncut reply has no truncated key at all.
    if (window.contains("truncated")) reply["truncated"] = true;
    co_return reply;
}

boost::asio::awaitable<Json> FileHandler::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                                     std::int64_t offset, std::int64_t limit) {
    co_await files_ready();
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    auto job = [base = dir, logfile = std::move(logfile), log_start, log_size, offset, limit] {
        return read_bytes_window(base, logfile, log_start, log_size, offset, limit);
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> FileHandler::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                                     std::optional<std::int64_t> limit, std::int64_t log_start,
                                                     std::int64_t log_size) {
    co_await files_ready();
    std::shared_ptr<const LineIndex> index;
    // The index is used only with a memo and both bounds given; otherwise read_lines_window gets a
    // null index.
    if (memo && offset && limit) index = co_await line_index(logfile, log_start, log_size);
    auto job = [base = dir, logfile = std::move(logfile), offset, limit, log_start, log_size, index] {
        return read_lines_window(base, logfile, offset, limit, log_start, log_size, index);
    };
    co_return co_await run_blocking(std::move(job));
}

runtime::Task<std::shared_ptr<const LineIndex>> FileHandler::line_index(std::string logfile, std::int64_t log_start,
                                                                        std::int64_t log_size) {
    // Newlines separate the parts, so logfile x.log, start 0, size -1 gives "lines\nx.log\n0\n-1",
    // one key per file, start and size.
    std::string key = "lines\n" + logfile + "\n" + std::to_string(log_start) + "\n" + std::to_string(log_size);
    auto make = [base = dir, logfile, log_start, log_size]() -> runtime::Task<Made<LineIndex>> {
        FileSet files;
        // The span's file is named in the made value's FileSet, so the memo keeps the index only
        // while that file is unchanged.
        files.add(logfile);
        auto job = [base, logfile, log_start, log_size] {
            // The path is confined before it is opened, so a logfile outside base fails the build
            // and nothing is kept.
            confine_path(base, logfile);
            py::TextFile file(logfile);
            file.seek(log_start);
            return index_span(file, log_size);
        };
        LineIndex made = co_await run_blocking(std::move(job));
        auto index = std::make_shared<const LineIndex>(std::move(made));
        // The entry's size as the memo counts it is the index's own bytes plus the length of the
        // path held in it.
        const std::size_t bytes = index->bytes() + logfile.size();
        co_return Made<LineIndex>{std::move(index), bytes, std::move(files)};
    };
    co_return co_await memo->get<LineIndex>(std::move(key), std::move(make));
}

} // namespace tevik::log::commands
