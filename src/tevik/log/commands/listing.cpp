#include "tevik/log/commands/listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "tevik/os/directory.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;
namespace posixpath = py::posixpath;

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

// The status that the listing shows of the entry at `path`; none when the entry is gone since
// its directory was read (a running job's files come and go: a listing must not fail for that).
// A link is followed only when its canonical target is the root or lies below it (`real_root`,
// canonical too), and its target then goes to `target`: a dangling link, a loop or a link that
// leads out of the root is shown as the link it is, so that neither a failure nor anything
// outside comes into the listing.
std::optional<struct stat> entry_status(const std::string& path, const std::string& real_root, std::string& target) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        if (errno == ENOENT) return std::nullopt;
        py::raise_os_error(errno, path);
    }
    target = path;
    if (!S_ISLNK(own.st_mode)) return own;
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error || !posixpath::is_within(real_root, real.native())) return own;
    struct stat followed {};
    if (::stat(real.c_str(), &followed) != 0) return own; // changed since: shown as it was
    target = real.native();
    return followed;
}

struct Lister {
    const std::string& root;
    const std::string real_root;
    Json& out;
    // The directories being listed, root first: a link back to one of them is not entered.
    std::vector<os::FileId> ancestors;

    // Lists the directory at `path` (where it lies; a link inside the root is read at its
    // target, never through the link again), known to the listing as `folder`.
    void list(const std::string& path, const std::string& folder, std::int64_t depth, const ParentId& parent) {
        struct Named {
            std::string name;
            std::u32string key;
        };
        std::vector<Named> names;
        std::vector<std::string> found;
        try {
            found = os::list_directory(path);
        } catch (const py::FileNotFoundError&) {
            if (depth == 0) throw;
            return; // a folder gone since its own entry was read: an empty one
        }
        for (auto& name : found) names.push_back({std::move(name), {}});
        for (auto& named : names) named.key = sort_key(named.name);
        std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.key < b.key; });

        std::int64_t index = 0;
        for (const auto& [name, key] : names) {
            const std::int64_t position = index++;
            const std::string item_path = folder.empty() ? name : folder + "/" + name;
            if (ignored(posixpath::join(root, item_path))) continue;
            std::string target;
            const auto st = entry_status(posixpath::join(path, name), real_root, target);
            if (!st) continue;
            const bool is_dir = S_ISDIR(st->st_mode);
            const std::string id = std::to_string(depth) + "-" + std::to_string(position);
            Json record = Json::object();
            record["file_name"] = name;
            record["file_size"] = static_cast<std::int64_t>(st->st_size);
            record["is_dir"] = is_dir;
            record["id"] = id;
            record["parent_id"] = parent_json(parent);
            record["item_path"] = item_path;
            out.push_back(std::move(record));
            if (!is_dir) continue;
            const auto here = os::FileId::of(*st);
            if (std::find(ancestors.begin(), ancestors.end(), here) != ancestors.end()) continue;
            ancestors.push_back(here);
            list(target, item_path, depth + 1, ParentId(id));
            ancestors.pop_back();
        }
    }
};

} // namespace

Json list_tree(const std::string& root, const std::string& folder, std::int64_t depth, const ParentId& parent) {
    Json out = Json::array();
    // Item paths are relative to the root: "a/", "./a" and "a//b" name "a" and "a/b".
    std::string top = folder.empty() ? folder : posixpath::normpath(folder);
    if (top == ".") top.clear();
    const std::string start = top.empty() ? root : posixpath::join(root, top);
    const struct stat st = os::stat_or_raise(start);
    if (!S_ISDIR(st.st_mode)) py::raise_os_error(ENOTDIR, start);
    std::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error) py::raise_os_error(error.value(), root);
    Lister lister{root, real_root.native(), out, {os::FileId::of(st)}};
    lister.list(start, top, depth, parent);
    return out;
}

} // namespace tevik::log::commands
