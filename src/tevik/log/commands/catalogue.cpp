#include "tevik/log/commands/catalogue.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/os/directory.hpp"
#include "tevik/os/status.hpp"
#include "tevik/os/stopsignals.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/runtime/gather.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands {
namespace {

namespace posixpath = py::posixpath;

logging::Logger& logger() {
    static const auto instance = logging::getLogger("tevik.log.commands.catalogue");
    return *instance;
}

// The login name from the environment, else from the password entry of the user.
std::string login_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) throw py::OSError("No login name could be determined for this user");
    return found->pw_name;
}

// Depth-first from `root`: a directory's own matches, then those of its subdirectories.
// Names are taken in byte order so equal times come out the same way on every start.
// Links to directories are not entered and an unreadable directory is passed over; the
// ancestor check keeps a bind-mount loop from recursing for ever.
class Walker {
public:
    using Matcher = std::function<bool(std::string_view name)>;
    Walker(Matcher matches, std::vector<std::string>& out) : matches_(std::move(matches)), out_(out) {}

    // OSError when `root` is no directory, unless `unwalkable` says to take it as holding none.
    void walk_root(const std::string& root, Unwalkable unwalkable = Unwalkable::fails) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) return; // a missing root adds nothing
        if (!S_ISDIR(st.st_mode)) {
            if (unwalkable == Unwalkable::holds_none) return;
            py::raise_os_error(ENOTDIR, root);
        }
        ancestors_.push_back(os::FileId::of(st));
        walk(root);
        ancestors_.pop_back();
    }

private:
    void walk(const std::string& dir) {
        os::stop_point(); // a large location must not hold a stop signal of the viewer's start
        std::vector<std::string> names;
        try {
            os::DirectoryReader reader(dir);
            while (const auto name = reader.next()) names.emplace_back(*name);
        } catch (const py::OSError&) {} // what could be read is walked
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            if (matches_(name)) out_.push_back(posixpath::join(dir, name));
        for (const auto& name : names) {
            const std::string path = posixpath::join(dir, name);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            const auto here = os::FileId::of(st);
            if (std::find(ancestors_.begin(), ancestors_.end(), here) != ancestors_.end()) continue;
            ancestors_.push_back(here);
            walk(path);
            ancestors_.pop_back();
        }
    }

    Matcher matches_;
    std::vector<std::string>& out_;
    std::vector<os::FileId> ancestors_;
};

// The path as a value compared component by component: repeated and trailing slashes and
// "." parts do not count, ".." and links stay as written, and a leading "//" is its own root.
std::string path_key(std::string_view path) {
    std::string key;
    if (path.starts_with("//") && !path.starts_with("///"))
        key = "//";
    else if (path.starts_with('/'))
        key = "/";
    bool first = true;
    for (const auto part : posixpath::parts(path)) {
        if (!first) key += '/';
        key.append(part);
        first = false;
    }
    return key.empty() ? "." : key;
}

// The two archive locations of `folder_name` ("archive", "runinfo"): the shared one, then the user's.
std::pair<std::string, std::string> locations(const std::string& folder_name) {
    return {posixpath::join(settings::VENV_PATH(), "users", login_name(), folder_name),
            posixpath::join(settings::USER_ARCHIVES_DIRECTORY(), folder_name)};
}

struct Item {
    std::string path;
    timespec mtime;
};

// What find_all_archives finds, in the walk's order.
std::vector<Item> walk_locations(bool liveview, Unwalkable unwalkable = Unwalkable::fails) {
    const auto [shared_archive, user_archive] = locations(liveview ? "runinfo" : "archive");
    std::vector<std::string> found;
    Walker walker(
        [liveview](std::string_view name) { return liveview ? name == "reporter.sock" : name.ends_with(".zip"); },
        found);
    walker.walk_root(shared_archive, unwalkable);
    walker.walk_root(user_archive, unwalkable);

    std::vector<Item> items;
    items.reserve(found.size());
    for (auto& path : found) {
        if (liveview) path = posixpath::dirname(path);
        struct stat st {};
        // A dangling link or an entry gone since the walk must not stop the start.
        if (::stat(path.c_str(), &st) != 0) {
            logger().debug("Skipped %s: %s", path, std::generic_category().message(errno));
            continue;
        }
        items.push_back({std::move(path), st.st_mtim});
    }
    return items;
}

// The paths of `items` by modification time, newest first unless `reverse` is false; ties
// keep their order.
std::vector<std::string> by_time(std::vector<Item> items, bool reverse) {
    auto older = [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    };
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        return reverse ? older(b.mtime, a.mtime) : older(a.mtime, b.mtime);
    });
    std::vector<std::string> paths;
    paths.reserve(items.size());
    for (auto& item : items) paths.push_back(std::move(item.path));
    return paths;
}

} // namespace

std::vector<std::string> find_all_archives(bool liveview, bool reverse) {
    auto items = walk_locations(liveview);
    if (items.empty()) {
        const std::string folder_name = liveview ? "runinfo" : "archive";
        const auto [shared_archive, user_archive] = locations(folder_name);
        logger().info(py::str_format("No {} file was found under the following directories:\n{}\n{}",
                                     {folder_name, shared_archive, user_archive}));
        return {};
    }
    return by_time(std::move(items), reverse);
}

std::vector<std::string> find_named(const std::string& root, std::string_view name) {
    std::vector<std::string> found;
    Walker walker([name](std::string_view entry) { return entry == name; }, found);
    walker.walk_root(root);
    return found;
}

std::string archive_identifier(std::int64_t index) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(index));
    return std::string("LOG") + digits;
}

std::vector<std::string> managed_archives(const std::string& archive, Unwalkable unwalkable) {
    // The locations' zips as index_archives finds them (its line when there are none included).
    std::vector<std::string> found = unwalkable == Unwalkable::fails
                                         ? find_all_archives(false, false)
                                         : by_time(walk_locations(false, unwalkable), false);
    if (!archive.empty()) found.push_back(archive);
    std::vector<std::string> managed;
    std::unordered_set<std::string> keys;
    for (auto& path : found)
        if (keys.insert(path_key(path)).second) managed.push_back(std::move(path));
    return managed;
}

ArchiveManager::ArchiveManager() : memo(std::make_shared<Memo>(MEMO_BUDGET)) { index_archives(); }

ArchiveManager::~ArchiveManager() {
    // Executions in the memo hold their archive, and each reader holds its archive: without
    // this none of them would ever be freed.
    memo->clear();
    for (auto& [id, archive] : archive_index) archive->results.reset();
}

void ArchiveManager::index_archives() {
    for (const auto& path : managed_archives()) {
        os::stop_point(); // each makes its extraction folder
        add_archive(path);
    }
}

std::string ArchiveManager::add_archive(const std::string& archive) {
    std::string key = path_key(archive);
    if (auto it = rev_archive_lookup.find(key); it != rev_archive_lookup.end()) return it->second;
    std::string id = archive_identifier(cur_index);
    auto made = Archive::create(archive);
    made->memo = memo;
    archive_index.emplace_back(id, std::move(made));
    positions_[id] = archive_index.size() - 1;
    rev_archive_lookup.emplace(std::move(key), id);
    ++cur_index;
    return id;
}

boost::asio::awaitable<bool> ArchiveManager::archive_exists(std::string archive_uuid) {
    co_return positions_.contains(archive_uuid);
}

std::shared_ptr<Archive> ArchiveManager::find_archive(const std::string& archive_uuid) const {
    const auto it = positions_.find(archive_uuid);
    return it == positions_.end() ? nullptr : archive_index[it->second].second;
}

boost::asio::awaitable<std::shared_ptr<Archive>> ArchiveManager::get_archive(std::string archive_uuid) {
    auto archive = find_archive(archive_uuid);
    if (!archive) throw py::KeyError("'" + archive_uuid + "'");
    co_return archive;
}

boost::asio::awaitable<std::shared_ptr<parser::BaseResultsParser>> ArchiveManager::get_results(
    std::string archive_uuid) {
    auto archive = co_await get_archive(std::move(archive_uuid));
    co_return co_await results_of(std::move(archive));
}

boost::asio::awaitable<std::shared_ptr<parser::BaseResultsParser>> ArchiveManager::results_of(
    std::shared_ptr<Archive> archive) {
    co_await archive->parse_archive();
    co_return archive->results;
}

namespace {

// A reply's text and the reader whose model it is.
struct ReplyText {
    std::weak_ptr<parser::BaseResultsParser> reader;
    std::string text;
};

// dump_json of the reader's model, off the loop. A large job's reply is tens of megabytes,
// nearly all of it in its scripts: each script is written on a worker of its own, side by
// side, and the pieces joined as dump_json would have written them in one run.
runtime::Task<std::string> model_text(std::shared_ptr<parser::BaseResultsParser> reader) {
    // The model no longer changes once parsed.
    const Json& model = *reader->results;
    const Json* scripts = model.is_object() ? py::find_key(model, "scripts") : nullptr;
    if (scripts == nullptr || !scripts->is_array() || scripts->size() < 2) {
        auto job = [reader] { return dump_json(*reader->results); };
        co_return co_await runtime::run_blocking(std::move(job));
    }
    std::vector<runtime::Task<std::string>> pieces;
    pieces.reserve(scripts->size());
    for (const Json& script : *scripts) {
        auto job = [reader, &script] { return dump_json(script); };
        pieces.push_back(runtime::run_blocking(std::move(job)));
    }
    auto texts = co_await runtime::gather_or_throw(std::move(pieces));
    auto join = [reader, scripts, texts = std::move(texts)] {
        std::size_t size = 2;
        for (const auto& text : texts) size += text.size() + 1;
        std::string out;
        out.reserve(size + 4096);
        out += '{';
        bool first = true;
        for (const auto& [key, item] : reader->results->get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            if (&item != scripts) {
                append_json(out, item);
                continue;
            }
            out += '[';
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (i > 0) out += ',';
                out += texts[i];
            }
            out += ']';
        }
        out += '}';
        return out;
    };
    co_return co_await runtime::run_blocking(std::move(join));
}

} // namespace

boost::asio::awaitable<std::shared_ptr<const std::string>> ArchiveManager::get_results_text(std::string archive_uuid) {
    auto archive = co_await get_archive(std::move(archive_uuid));
    co_await archive->parse_archive();
    const auto reader = archive->results;
    if (!archive->memo) {
        std::string text = co_await model_text(reader);
        co_return std::make_shared<const std::string>(std::move(text));
    }
    auto make = [reader]() -> runtime::Task<Made<ReplyText>> {
        std::string text = co_await model_text(reader);
        auto reply = std::make_shared<const ReplyText>(ReplyText{reader, std::move(text)});
        const std::size_t bytes = reply->text.size();
        co_return Made<ReplyText>{std::move(reply), bytes, FileSet()};
    };
    const auto key = "reply\n" + archive->file + "\n" + archive->dir + "\n" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(reader.get()));
    auto reply = co_await archive->memo->get<ReplyText>(key, make);
    if (reply->reader.lock() != reader) { // another reader at the same address since
        archive->memo->erase(key);
        reply = co_await archive->memo->get<ReplyText>(key, make);
    }
    co_return std::shared_ptr<const std::string>(reply, &reply->text);
}

boost::asio::awaitable<Json> ArchiveManager::get_archives(Json /*filters*/, std::int64_t offset, std::int64_t limit) {
    const __int128 stop = static_cast<__int128>(offset) + limit;
    if (offset < 0 || stop < 0)
        throw py::ValueError("Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize.");
    // The page is fixed now; registrations while it parses only change `count`.
    const std::size_t total = archive_index.size();
    const std::size_t begin = std::min<std::size_t>(static_cast<std::size_t>(offset), total);
    const std::size_t end = static_cast<std::size_t>(std::clamp<__int128>(stop, begin, total));
    std::vector<std::pair<std::string, std::shared_ptr<Archive>>> page;
    for (std::size_t i = begin; i < end; ++i) page.push_back(archive_index[total - 1 - i]);

    std::vector<runtime::Task<void>> parses;
    parses.reserve(page.size());
    for (const auto& [id, archive] : page) parses.push_back(archive->parse_archive());
    // Failures are the rows' business: an archive never parsed successfully is "errored".
    const auto outcomes = co_await runtime::gather(std::move(parses));
    for (const auto& outcome : outcomes) runtime::rethrow_if_cancelled(outcome.error());

    Json rows = Json::array();
    for (const auto& [id, archive] : page) {
        Json row;
        if (archive->results) {
            row = archive->results->get_overview();
            row["result_id"] = id;
            row["status"] = "completed";
        } else {
            row = Json::object();
            row["result_id"] = id;
            row["archive_location"] = archive->file;
            row["status"] = "errored";
        }
        rows.push_back(std::move(row));
    }
    Json reply = Json::object();
    reply["count"] = static_cast<std::int64_t>(archive_index.size());
    reply["results"] = std::move(rows);
    co_return reply;
}

} // namespace tevik::log::commands
