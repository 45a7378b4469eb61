#include "tevik/log/commands/archive.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/zip/reader.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;
namespace posixpath = py::posixpath;
using runtime::run_blocking;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

logging::Logger& logger() {
    static const auto instance = logging::getLogger("tevik.log.commands.archive");
    return *instance;
}

[[noreturn]] void raise_os(int err, const std::string& path) {
    const std::string text =
        "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": '" + path + "'";
    if (err == ENOENT) throw py::FileNotFoundError(text);
    throw py::OSError(text);
}

[[noreturn]] void refuse(const std::string& path) {
    throw py::OSError("Refused path outside the directory: '" + path + "'");
}

// Code points of valid UTF-8: every byte that is not a continuation byte.
std::int64_t count_chars(std::string_view text) {
    std::int64_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::int64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) raise_os(errno, path);
    return static_cast<std::int64_t>(st.st_size);
}

// Is `inner` equal to `outer` or below it, component by component?
bool within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue; // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

Json window(std::int64_t count, std::string content) {
    Json record = Json::object();
    record["count"] = count;
    record["file_content"] = std::move(content);
    return record;
}

Json window_bytes(const std::string& base, const std::string& logfile, std::int64_t log_start,
                  std::int64_t log_size, std::int64_t offset, std::int64_t limit) {
    confine_path(base, logfile);
    if (log_size <= 0) log_size = file_size(logfile);
    if (offset >= log_size) return nullptr;
    py::TextFile file(logfile);
    const __int128 position = static_cast<__int128>(log_start) + offset;
    if (position > kMax) throw py::OverflowError("seek position out of range");
    file.seek(static_cast<std::int64_t>(position)); // a negative one fails here
    __int128 n = log_size;
    if (offset != 0 || limit != 0) {
        n = limit;
        if (static_cast<__int128>(offset) + limit > log_size) n = static_cast<__int128>(log_size) - offset;
        if (n > kMax) throw py::OverflowError("read size out of range");
    }
    return window(log_size, file.read(static_cast<std::int64_t>(n)));
}

Json window_lines(const std::string& base, const std::string& logfile, std::optional<std::int64_t> offset,
                  std::optional<std::int64_t> limit, std::int64_t log_start, std::int64_t log_size) {
    confine_path(base, logfile);
    py::TextFile file(logfile);
    file.seek(log_start);
    if (offset && !limit) throw py::TypeError("unsupported operand type(s) for +: 'int' and 'NoneType'");
    if (!offset && limit) throw py::TypeError("unsupported operand type(s) for +: 'NoneType' and 'int'");

    std::string content;
    std::int64_t count = 0;
    SpanLines lines(file, log_size);
    if (!offset) {
        while (auto line = lines.next()) {
            content += *line;
            ++count;
        }
        return window(count, std::move(content));
    }
    const std::int64_t start = *offset;
    const __int128 wide_stop = static_cast<__int128>(*offset) + *limit;
    const std::int64_t stop = wide_stop > kMax ? kMax : wide_stop < kMin ? kMin : static_cast<std::int64_t>(wide_stop);
    if (start >= 0 && stop >= 0) {
        // Only the window is kept, so a span of any size streams through.
        while (auto line = lines.next()) {
            if (count >= start && count < stop) content += *line;
            ++count;
        }
        return window(count, std::move(content));
    }
    // An index from the end needs the number of lines first: count, then read again.
    while (lines.next()) ++count;
    const auto [begin, end] = py::slice_bounds(static_cast<std::size_t>(count), start, stop);
    file.seek(log_start);
    SpanLines again(file, log_size);
    for (std::size_t i = 0; i < end; ++i) {
        auto line = again.next();
        if (!line) break;
        if (i >= begin) content += *line;
    }
    return window(count, std::move(content));
}

} // namespace

void confine_path(const std::string& base, const std::string& path) {
    if (path.empty()) return;
    // Below base by name: base, a separator, then a relative rest without "..".
    std::string_view rest(path);
    if (!base.empty()) {
        if (!rest.starts_with(base)) refuse(path);
        rest.remove_prefix(base.size());
        if (!base.ends_with('/')) {
            if (!rest.starts_with('/')) refuse(path);
        }
    } else if (posixpath::isabs(path)) {
        refuse(path);
    }
    for (const auto& part : py::split(rest, "/"))
        if (part == "..") refuse(path);
    // And by what the name resolves to, links followed.
    std::error_code error;
    const fs::path real_base = fs::weakly_canonical(base.empty() ? fs::path(".") : fs::path(base), error);
    if (error) raise_os(error.value(), base);
    const fs::path real = fs::weakly_canonical(path, error);
    if (error) raise_os(error.value(), path);
    if (!within(real_base, real)) refuse(path);
}

std::optional<std::string> SpanLines::next() {
    if (done_) return std::nullopt;
    std::string line = file_.readline();
    if (line.empty()) {
        done_ = true;
        return std::nullopt;
    }
    if (hint_ > 0) {
        total_ += count_chars(line);
        if (total_ > hint_) done_ = true;
    }
    return line;
}

FileHandler::FileHandler(std::string _dir) : dir(std::move(_dir)) {}

boost::asio::awaitable<Json> FileHandler::read_bytes(std::string logfile, std::int64_t log_start,
                                                     std::int64_t log_size, std::int64_t offset,
                                                     std::int64_t limit) {
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    auto job = [base = dir, logfile = std::move(logfile), log_start, log_size, offset, limit] {
        return window_bytes(base, logfile, log_start, log_size, offset, limit);
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> FileHandler::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                                     std::optional<std::int64_t> limit, std::int64_t log_start,
                                                     std::int64_t log_size) {
    auto job = [base = dir, logfile = std::move(logfile), offset, limit, log_start, log_size] {
        return window_lines(base, logfile, offset, limit, log_start, log_size);
    };
    co_return co_await run_blocking(std::move(job));
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
    std::error_code error;
    fs::path parent = fs::temp_directory_path(error);
    if (error) parent = "/tmp";
    std::string pattern = fs::absolute(parent).string();
    if (!pattern.ends_with('/')) pattern += '/';
    pattern.append(prefix).append("XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) raise_os(errno, pattern);
    name_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    if (removed_) return;
    std::error_code ignored;
    fs::remove_all(name_, ignored);
}

void TemporaryDirectory::cleanup() {
    if (removed_) return;
    std::error_code error;
    fs::remove_all(name_, error);
    if (error) raise_os(error.value(), name_);
    removed_ = true;
}

Archive::Archive(std::string archive)
    : file(std::move(archive)), _tmpdir(std::make_shared<TemporaryDirectory>(TEMP_DIR_PREFIX)) {
    dir = _tmpdir->name();
}

std::shared_ptr<Archive> Archive::create(std::string archive) {
    return std::shared_ptr<Archive>(new Archive(std::move(archive)));
}

boost::asio::awaitable<void> Archive::extract_archive() {
    if (_uncompressed) co_return;
    const auto self = shared_from_this();
    // One extraction at a time; whoever waited finds the mark set by the first.
    auto guard = co_await extract_lock_.lock();
    if (_uncompressed) co_return;
    auto open = [path = file] { return zip::ZipReader(path); };
    auto reader = co_await run_blocking(std::move(open));
    logger().debug("extract all %s", posixpath::basename(file));
    // The job holds the directory too, so it outlives an archive dropped meanwhile.
    auto extract = [reader = std::move(reader), target = dir, keep = _tmpdir]() mutable {
        reader.extract_all(target);
    };
    co_await run_blocking(std::move(extract));
    _uncompressed = true;
}

boost::asio::awaitable<Json> Archive::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                                 std::int64_t offset, std::int64_t limit) {
    if (!_uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_bytes(std::move(logfile), log_start, log_size, offset, limit);
}

boost::asio::awaitable<Json> Archive::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                                 std::optional<std::int64_t> limit, std::int64_t log_start,
                                                 std::int64_t log_size) {
    if (!_uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_lines(std::move(logfile), offset, limit, log_start, log_size);
}

} // namespace tevik::log::commands
