#include "tevik/log/commands/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "tevik/http/response.hpp"
#include "tevik/log/commands/lineindex.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/os/directory.hpp"
#include "tevik/os/status.hpp"
#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"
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

[[noreturn]] void refuse(const std::string& path) {
    throw py::OSError("Refused path outside the directory: '" + path + "'");
}

std::int64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) py::raise_os_error(errno, path);
    return static_cast<std::int64_t>(st.st_size);
}

Json window(std::int64_t count, std::string content) {
    Json record = Json::object();
    record["count"] = count;
    record["file_content"] = std::move(content);
    return record;
}

Json window_bytes(const std::string& base, const std::string& logfile, std::int64_t log_start, std::int64_t log_size,
                  std::int64_t offset, std::int64_t limit) {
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

// The window of lines [offset, offset + limit) of a span through its line index (`index`, or
// one made here when null): only the lines near the window are read again.
Json window_lines(const std::string& base, const std::string& logfile, std::optional<std::int64_t> offset,
                  std::optional<std::int64_t> limit, std::int64_t log_start, std::int64_t log_size,
                  std::shared_ptr<const LineIndex> index = nullptr) {
    confine_path(base, logfile);
    py::TextFile file(logfile);
    file.seek(log_start);

    if (offset.has_value() != limit.has_value()) {
        // The window step comes after the span is read, so a bad span fails first.
        SpanLines lines(file, log_size);
        while (lines.next()) {}
        if (offset) throw py::TypeError("unsupported operand type(s) for +: 'int' and 'NoneType'");
        throw py::TypeError("unsupported operand type(s) for +: 'NoneType' and 'int'");
    }
    if (!offset) {
        std::string content;
        std::int64_t count = 0;
        SpanLines lines(file, log_size);
        while (auto line = lines.next()) {
            content += *line;
            ++count;
        }
        return window(count, std::move(content));
    }
    if (!index) index = std::make_shared<const LineIndex>(index_span(file, log_size));
    const __int128 wide_stop = static_cast<__int128>(*offset) + *limit;
    const std::int64_t stop = wide_stop > kMax ? kMax : wide_stop < kMin ? kMin : static_cast<std::int64_t>(wide_stop);
    const auto [begin, end] = py::slice_bounds(static_cast<std::size_t>(index->count), *offset, stop);
    return window(index->count,
                  read_indexed(file, *index, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end)));
}

// ---- process-wide registry of temporary directories -----------------------------------

// Directories still alive at exit are removed by the exit hook, each only by the process
// that made it (a forked child that exits leaves its parent's alone). Never destroyed, so
// the hook and late destructors (pool jobs, static owners) always find it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, pid_t> names;
};

void remove_registered();

Registry& registry() {
    static Registry* const instance = [] {
        auto* r = new Registry;
        std::atexit(remove_registered);
        return r;
    }();
    return *instance;
}

void remove_registered() {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    const pid_t self = ::getpid();
    for (auto it = r.names.begin(); it != r.names.end();) {
        if (it->second != self) {
            ++it;
            continue;
        }
        std::error_code ignored;
        fs::remove_all(it->first, ignored);
        it = r.names.erase(it);
    }
}

void register_directory(const std::string& name) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.names[name] = ::getpid();
}

void unregister_directory(const std::string& name) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.names.erase(name);
}

// ---- small file-system helpers ---------------------------------------------------------

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Entries directly in `dir` whose names do not begin with ".", counting stopped at `enough`.
// An unreadable directory counts what could be read.
std::size_t count_visible_entries(const std::string& dir, std::size_t enough = SIZE_MAX) {
    std::size_t n = 0;
    try {
        os::DirectoryReader reader(dir);
        while (n < enough) {
            const auto name = reader.next();
            if (!name) break;
            n += !name->starts_with('.');
        }
    } catch (const py::OSError&) {}
    return n;
}

bool has_visible_entry(const std::string& dir) { return count_visible_entries(dir, 1) > 0; }

// ---- listing ---------------------------------------------------------------------------

// fnmatch for one path component with "*" (any run) and "?" (one byte), case-sensitive.
bool component_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts = posixpath::parts(path);
    if (posixpath::isabs(path)) parts.insert(parts.begin(), "/");
    return parts;
}

// Matched from the right: the pattern's components against as many last components.
bool ignored(const std::string& path) {
    const auto parts = path_components(path);
    for (const auto pattern : IGNORE_FILES) {
        const auto pattern_parts = path_components(pattern);
        if (pattern_parts.size() > parts.size()) continue;
        const std::size_t skip = parts.size() - pattern_parts.size();
        bool all = true;
        for (std::size_t i = 0; i < pattern_parts.size() && all; ++i)
            all = component_matches(pattern_parts[i], parts[skip + i]);
        if (all) return true;
    }
    return false;
}

// The sort key: the lower-cased name as code points (a bad byte is one unit of its own).
std::u32string sort_key(const std::string& name) {
    const std::string lowered = py::lower(name);
    std::u32string key;
    for (std::size_t at = 0; at < lowered.size();) {
        const auto cp = py::decode_utf8(lowered, at);
        key.push_back(cp.code);
        at += cp.size;
    }
    return key;
}

Json parent_json(const ParentId& parent) {
    return std::visit([](const auto& value) { return Json(value); }, parent);
}

struct Lister {
    const std::string& root;
    Json& out;
    // The directories being listed, root first: a link back to one of them is not entered.
    std::vector<os::FileId> ancestors;

    void list(const std::string& folder, std::int64_t depth, const ParentId& parent) {
        const std::string path = folder.empty() ? root : posixpath::join(root, folder);
        struct Named {
            std::string name;
            std::u32string key;
        };
        std::vector<Named> names;
        for (auto& name : os::list_directory(path)) names.push_back({std::move(name), {}});
        for (auto& named : names) named.key = sort_key(named.name);
        std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.key < b.key; });

        std::int64_t index = 0;
        for (const auto& [name, key] : names) {
            const std::int64_t position = index++;
            const std::string entry_path = posixpath::join(path, name);
            if (ignored(entry_path)) continue;
            struct stat st {};
            if (::stat(entry_path.c_str(), &st) != 0) py::raise_os_error(errno, entry_path);
            const bool is_dir = S_ISDIR(st.st_mode);
            const std::string id = std::to_string(depth) + "-" + std::to_string(position);
            const std::string item_path = folder.empty() ? name : folder + "/" + name;
            Json record = Json::object();
            record["file_name"] = name;
            record["file_size"] = static_cast<std::int64_t>(st.st_size);
            record["is_dir"] = is_dir;
            record["id"] = id;
            record["parent_id"] = parent_json(parent);
            record["item_path"] = item_path;
            out.push_back(std::move(record));
            if (!is_dir) continue;
            const auto here = os::FileId::of(st);
            if (std::find(ancestors.begin(), ancestors.end(), here) != ancestors.end()) continue;
            ancestors.push_back(here);
            list(item_path, depth + 1, ParentId(id));
            ancestors.pop_back();
        }
    }
};

Json list_tree(const std::string& root, const std::string& folder, std::int64_t depth, const ParentId& parent) {
    Json out = Json::array();
    Lister lister{root, out, {}};
    // Item paths are relative to the root: "a/", "./a" and "a//b" name "a" and "a/b".
    std::string top = folder.empty() ? folder : posixpath::normpath(folder);
    if (top == ".") top.clear();
    const std::string start = top.empty() ? root : posixpath::join(root, top);
    struct stat st {};
    if (::stat(start.c_str(), &st) != 0) py::raise_os_error(errno, start);
    if (!S_ISDIR(st.st_mode)) py::raise_os_error(ENOTDIR, start);
    lister.ancestors.push_back(os::FileId::of(st));
    lister.list(top, depth, parent);
    return out;
}

// ---- the parse cache -------------------------------------------------------------------

Json load_json_file(const std::string& path) { return parse_json(py::TextFile(path).read()); }

// JSON text as the cache is written: ", " and ": " between items, every character outside
// ASCII escaped, keys in the model's order.
void dump_cache(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
            out += ": ";
            dump_cache(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            dump_cache(out, item);
        }
        out += ']';
    } else if (value.is_number_float()) {
        // Python's float text: 1e15 is written out in full, exponents start at 1e16.
        const double number = value.get<double>();
        out += std::isfinite(number) ? py::float_repr(number) : std::string("null");
    } else {
        out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

// Written beside the target under a hidden name and renamed over it, so a parse that
// reads the cache meanwhile never sees half of it.
void write_cache_file(const std::string& path, const Json& value) {
    std::string text;
    dump_cache(text, value);
    const auto [head, tail] = posixpath::split(path);
    std::string pattern = posixpath::join(head, "." + tail + ".XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    os::UniqueFd fd(::mkstemp(name.data()));
    if (!fd) py::raise_os_error(errno, path);
    ::fchmod(fd.get(), 0644);
    try {
        os::write_all(fd.get(), text, path);
        os::close_or_raise(fd, path);
        if (::rename(name.data(), path.c_str()) != 0) py::raise_os_error(errno, path);
    } catch (...) {
        fd.reset();
        ::unlink(name.data());
        throw;
    }
}

// ---- the marker ------------------------------------------------------------------------

void touch(const std::string& path) {
    const os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) py::raise_os_error(errno, path);
    if (::futimens(fd.get(), nullptr) != 0) py::raise_os_error(errno, path);
}

void remove_marker(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) py::raise_os_error(errno, path);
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
    if (error) py::raise_os_error(error.value(), base);
    const fs::path real = fs::weakly_canonical(path, error);
    if (error) py::raise_os_error(error.value(), path);
    if (!posixpath::is_within(real_base.native(), real.native())) refuse(path);
}

std::optional<std::string> SpanLines::next() {
    if (done_) return std::nullopt;
    std::string line = file_.readline();
    if (line.empty()) {
        done_ = true;
        return std::nullopt;
    }
    if (hint_ > 0) {
        total_ += static_cast<std::int64_t>(py::code_points(line));
        if (total_ > hint_) done_ = true;
    }
    return line;
}

std::string_view SpanBlocks::next() {
    block_.clear();
    if (done_) return {};
    std::int64_t chars = 0;
    if (file_.tell() < single_until_) {
        chars = count_chars(block_ = file_.readline());
    } else {
        const std::int64_t start = file_.tell();
        try {
            chars = file_.read_line_block(block_, block_bytes_);
        } catch (const py::ValueError&) {
            single_until_ = start + static_cast<std::int64_t>(block_bytes_);
            chars = count_chars(block_ = file_.readline());
        }
    }
    if (block_.empty()) {
        done_ = true;
        return {};
    }
    if (hint_ > 0 && total_ + chars > hint_)
        stop_at_hint();
    else
        total_ += chars;
    return block_;
}

void SpanBlocks::stop_at_hint() {
    std::size_t at = 0;
    while (at < block_.size()) {
        std::size_t end = block_.find('\n', at);
        end = end == std::string::npos ? block_.size() : end + 1;
        total_ += count_chars(std::string_view(block_).substr(at, end - at));
        at = end;
        if (total_ > hint_) break;
    }
    block_.resize(at);
    done_ = true;
}

FileHandler::FileHandler(std::string _dir) : dir(std::move(_dir)) {}

boost::asio::awaitable<Json> FileHandler::listdir(std::string folder, std::int64_t _depth, ParentId _parent_id) {
    // One job lists the whole tree: the walk reads many statuses and must not hold the loop.
    auto job = [root = dir, folder = std::move(folder), _depth, parent = std::move(_parent_id)] {
        if (!folder.empty()) confine_path(root, posixpath::join(root, folder));
        return list_tree(root, folder, _depth, parent);
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> FileHandler::read_file(std::string filename, bool /*read_lines*/) {
    std::string content_type = http::guess_type(filename);
    // The table answers an unknown ending with the generic binary type: that means no type.
    if (content_type == "application/octet-stream") content_type.clear();
    if (!content_type.empty() && content_type.find("text") == std::string::npos &&
        content_type.find("xml") == std::string::npos) {
        Json reply = Json::object();
        reply["filename"] = filename;
        reply["file_content"] = "Could not read file.";
        co_return reply;
    }
    std::string path = posixpath::join(dir, filename);
    const Json window = co_await read_lines(std::move(path));
    Json reply = Json::object();
    reply["file_name"] = filename;
    reply["file_content"] = window.at("file_content");
    reply["content_type"] = content_type.empty() ? std::string("text/plain") : content_type;
    co_return reply;
}

boost::asio::awaitable<Json> FileHandler::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                                     std::int64_t offset, std::int64_t limit) {
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    auto job = [base = dir, logfile = std::move(logfile), log_start, log_size, offset, limit] {
        return window_bytes(base, logfile, log_start, log_size, offset, limit);
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> FileHandler::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                                     std::optional<std::int64_t> limit, std::int64_t log_start,
                                                     std::int64_t log_size) {
    std::shared_ptr<const LineIndex> index;
    if (memo && offset && limit) index = co_await line_index(logfile, log_start, log_size);
    auto job = [base = dir, logfile = std::move(logfile), offset, limit, log_start, log_size, index] {
        return window_lines(base, logfile, offset, limit, log_start, log_size, index);
    };
    co_return co_await run_blocking(std::move(job));
}

runtime::Task<std::shared_ptr<const LineIndex>> FileHandler::line_index(std::string logfile, std::int64_t log_start,
                                                                        std::int64_t log_size) {
    std::string key = "lines\n" + logfile + "\n" + std::to_string(log_start) + "\n" + std::to_string(log_size);
    auto make = [base = dir, logfile, log_start, log_size]() -> runtime::Task<Made<LineIndex>> {
        FileSet files;
        files.add(logfile);
        auto job = [base, logfile, log_start, log_size] {
            confine_path(base, logfile);
            py::TextFile file(logfile);
            file.seek(log_start);
            return index_span(file, log_size);
        };
        LineIndex made = co_await run_blocking(std::move(job));
        auto index = std::make_shared<const LineIndex>(std::move(made));
        const std::size_t bytes = index->bytes() + logfile.size();
        co_return Made<LineIndex>{std::move(index), bytes, std::move(files)};
    };
    co_return co_await memo->get<LineIndex>(std::move(key), std::move(make));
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
    if (::mkdtemp(buffer.data()) == nullptr) py::raise_os_error(errno, pattern);
    name_ = buffer.data();
    register_directory(name_);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (removed_) return;
    std::error_code ignored;
    fs::remove_all(name_, ignored);
    unregister_directory(name_);
}

void TemporaryDirectory::cleanup() {
    if (removed_) return;
    std::error_code error;
    fs::remove_all(name_, error);
    if (error) py::raise_os_error(error.value(), name_);
    removed_ = true;
    unregister_directory(name_);
}

Archive::Archive(std::string archive, const std::string& unzip_dir) : file(std::move(archive)) {
    if (unzip_dir.empty()) {
        _tmpdir = std::make_shared<TemporaryDirectory>(TEMP_DIR_PREFIX);
        dir = _tmpdir->name();
        return;
    }
    dir = posixpath::join(unzip_dir, posixpath::splitext(posixpath::basename(file)).first);
    // An earlier extraction is recognised by three or more visible entries.
    if (count_visible_entries(dir) > 2) _uncompressed = true;
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) py::raise_os_error(err, dir);
    }
}

Archive::~Archive() = default;

std::shared_ptr<Archive> Archive::create(std::string archive, std::string unzip_dir) {
    return std::shared_ptr<Archive>(new Archive(std::move(archive), unzip_dir));
}

void Archive::require_dir() const {
    if (dir.empty()) throw py::FileNotFoundError("The archive has no extraction directory: '" + file + "'");
}

boost::asio::awaitable<void> Archive::extract_archive() {
    if (_uncompressed) co_return;
    require_dir();
    const auto self = shared_from_this();
    // One extraction at a time; whoever waited finds the mark set by the first.
    auto guard = co_await extract_lock_.lock();
    if (_uncompressed) co_return;
    auto open = [path = file] { return zip::ZipReader(path); };
    auto reader = co_await run_blocking(std::move(open));
    logger().debug("extract all %s", posixpath::basename(file));
    // The job holds the directory too, so it outlives an archive dropped meanwhile.
    auto extract = [reader = std::move(reader), target = dir, keep = _tmpdir, limits = extract_limits]() mutable {
        reader.extract_all(target, limits);
    };
    co_await run_blocking(std::move(extract));
    _uncompressed = true;
}

void Archive::release() {
    if (!_tmpdir) return;
    _tmpdir->cleanup();
    dir.clear();
    results.reset();
}

boost::asio::awaitable<std::shared_ptr<Archive>> Archive::enter() {
    auto self = shared_from_this();
    co_await extract_archive();
    co_await parse_archive();
    co_return self;
}

boost::asio::awaitable<void> file_flag(std::string_view flag_name, std::string dir, runtime::Task<void> method) {
    // Joined to an empty directory the marker would land in the working directory.
    if (dir.empty()) throw py::FileNotFoundError("No directory for the marker '" + std::string(flag_name) + "'");
    const std::string marker = posixpath::join(dir, flag_name);
    touch(marker);
    std::exception_ptr failure;
    try {
        co_await std::move(method);
    } catch (...) {
        failure = std::current_exception();
    }
    remove_marker(marker);
    if (failure) std::rethrow_exception(failure);
}

// What a parse left: its reader (the archive holds it; the memo only points at it, as the
// reader holds the archive) and the health document it read.
struct Archive::Parsed {
    std::weak_ptr<parser::BaseResultsParser> reader;
    Json health;
};

boost::asio::awaitable<void> Archive::parse_archive(bool result_store) {
    const auto self = shared_from_this();
    // Writing the parse cache is the parse's own business: never answered from the memo.
    if (!memo || result_store) co_return co_await parse_now(result_store);
    auto make = [self]() -> runtime::Task<Made<Parsed>> {
        // Every file whose presence or content a parse looks at, identified before it runs.
        FileSet files;
        files.add(self->file);
        files.add(posixpath::join(self->dir, settings::CACHED_RESULT_FILE));
        files.add(posixpath::join(self->dir, settings::TEVIK_HEALTH_FILE));
        for (const auto& entry : parser::FILE2PARSER()) files.add(posixpath::join(self->dir, entry.file_name));
        co_await self->parse_now(false);
        // The reader is the archive's anyway: the memo's own share is small.
        auto parsed = std::make_shared<const Parsed>(Parsed{self->results, self->health});
        co_return Made<Parsed>{std::move(parsed), 1024, std::move(files)};
    };
    std::string key = "parse\n" + file + "\n" + dir;
    for (;;) {
        const auto parsed = co_await memo->get<Parsed>(key, make);
        if (auto reader = parsed->reader.lock()) {
            results = std::move(reader);
            health = parsed->health;
            co_return;
        }
        memo->erase(key); // released since: parse again
    }
}

runtime::Task<void> Archive::parse_now(bool result_store) {
    auto body = parse_flagged(result_store);
    co_await file_flag(PARSING_FLAG, dir, std::move(body));
}

runtime::Task<void> Archive::settle_extraction() {
    if (_uncompressed || !extract_lock_.locked()) co_return;
    auto guard = co_await extract_lock_.lock();
}

runtime::Task<std::shared_ptr<parser::BaseResultsParser>> Archive::try_reader(const parser::ReaderEntry& entry) {
    _result_parser = entry.factory;
    std::exception_ptr failure;
    try {
        auto reader = entry.factory(shared_from_this());
        co_return co_await reader->parse();
    } catch (...) {
        failure = std::current_exception();
    }
    runtime::rethrow_if_cancelled(failure);
    logger().debug(py::str_format("Exception encountered when parsing file: {}", {entry.file_name}),
                   logging::ExcInfo(failure));
    co_return nullptr;
}

runtime::Task<void> Archive::extract_member(std::shared_ptr<zip::ZipReader> zip, std::string name) {
    const std::string target = posixpath::join(dir, name);
    if (path_exists(target)) co_return;
    // Never beside a whole extraction, and never twice at once into the same name.
    auto guard = co_await extract_lock_.lock();
    if (path_exists(target)) co_return;
    auto job = [zip = std::move(zip), name = std::move(name), target_dir = dir, keep = _tmpdir,
                limits = extract_limits] { zip->extract(name, target_dir, limits); };
    co_await run_blocking(std::move(job));
}

runtime::Task<void> Archive::parse_flagged(bool result_store) {
    const auto self = shared_from_this();
    const std::string cache_path = posixpath::join(dir, settings::CACHED_RESULT_FILE);
    const std::string health_path = posixpath::join(dir, settings::TEVIK_HEALTH_FILE);
    health = co_await _read_parsed_result(health_path);

    if (path_exists(cache_path)) {
        _result_parser = &parser::make_reader<parser::BaseResultsParser>;
        Json cached = co_await _read_parsed_result(cache_path);
        auto reader = std::make_shared<parser::BaseResultsParser>(self);
        reader->results = std::make_shared<Json>(std::move(cached));
        results = reader;
        if (py::truthy(*reader->results)) {
            reader->base_parse();
            co_return;
        }
    }

    // The road is chosen, and the present files noted, while no extraction writes to `dir`.
    co_await settle_extraction();
    std::shared_ptr<parser::BaseResultsParser> winner;
    if (has_visible_entry(dir)) {
        std::vector<const parser::ReaderEntry*> present;
        for (const auto& entry : parser::FILE2PARSER())
            if (path_exists(posixpath::join(dir, entry.file_name))) present.push_back(&entry);
        for (const auto* entry : present) {
            winner = co_await try_reader(*entry);
            if (winner) break;
        }
    } else {
        auto open = [path = file] { return std::make_shared<zip::ZipReader>(path); };
        auto zip = co_await run_blocking(std::move(open));
        logger().debug(py::str_format("unzip to cached_directory: {}", {dir}));
        for (const auto& entry : parser::FILE2PARSER()) {
            if (!zip->contains(entry.file_name)) continue;
            co_await extract_member(zip, entry.file_name);
            winner = co_await try_reader(entry);
            if (winner) break;
        }
    }
    if (!winner) throw py::Exception(py::str_format("Result {} could not be parsed", {file}));
    results = winner;
    if (result_store) co_await _write_parsed_result(cache_path, *winner->results);
}

boost::asio::awaitable<Json> Archive::_read_parsed_result(std::string cached_result_file) {
    if (!path_exists(cached_result_file)) co_return nullptr;
    logger().debug(py::str_format("Load cached json results from: {}", {cached_result_file}));
    std::exception_ptr failure;
    try {
        auto job = [path = cached_result_file] { return load_json_file(path); };
        co_return co_await run_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    runtime::rethrow_if_cancelled(failure);
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
        text = "unknown failure";
    }
    logger().debug(py::str_format("Exception encountered when read json cache file: {}", {text}));
    co_return nullptr;
}

boost::asio::awaitable<void> Archive::_write_parsed_result(std::string cached_result_file, Json parsed_result) {
    auto job = [path = std::move(cached_result_file), value = std::move(parsed_result)] {
        write_cache_file(path, value);
    };
    co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> Archive::listdir(std::string folder, std::int64_t _depth, ParentId _parent_id) {
    if (!_uncompressed) co_await extract_archive();
    co_return co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
}

boost::asio::awaitable<Json> Archive::read_file(std::string filename, bool read_lines) {
    if (!_uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_file(std::move(filename), read_lines);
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
