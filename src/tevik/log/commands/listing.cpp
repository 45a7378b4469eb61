#include "tevik/log/commands/listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "tevik/os/directory.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/convert.hpp"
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

// One entry's FileEntryRecord as compact JSON text, as append_json writes its Json.
void append_record(std::string& out, const ListedEntry& entry) {
    out += "{\"file_name\":";
    append_json_string(out, entry.file_name);
    out += ",\"file_size\":";
    out += std::to_string(entry.file_size);
    out += entry.is_dir ? ",\"is_dir\":true,\"id\":" : ",\"is_dir\":false,\"id\":";
    append_json_string(out, entry.id);
    out += ",\"parent_id\":";
    if (const auto* top = std::get_if<std::int64_t>(&entry.parent_id))
        out += std::to_string(*top);
    else
        append_json_string(out, std::get<std::string>(entry.parent_id));
    out += ",\"item_path\":";
    append_json_string(out, entry.item_path);
    if (!entry.file_type.empty()) {
        out += ",\"file_type\":";
        append_json_string(out, entry.file_type);
    }
    out += '}';
}

// Directories by identity: a walk enters each one once, however it is reached.
struct ByIdentity {
    bool operator()(const os::FileId& a, const os::FileId& b) const {
        return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
    }
};

// What the listing shows of one entry, and where to read it when it is entered.
struct Entry {
    struct stat status {};
    std::string path; // where the entry lies; a followed link's canonical target
    bool enter = false;
};

class Lister {
public:
    Lister(const std::string& root, std::string top, std::string real_root, std::string real_top,
           const ListingBound& bound, const ListingSink& sink)
        : root_(root),
          top_(std::move(top)),
          real_root_(std::move(real_root)),
          real_top_(std::move(real_top)),
          bound_(bound),
          sink_(sink) {}

    // Lists the directory at `path` (where it lies; a link inside the root is read at its
    // target, never through the link again), known to the listing as `folder`.
    void list(const std::string& path, const std::string& folder, std::int64_t depth, const ParentId& parent,
              const struct stat& status) {
        entered_.insert(os::FileId::of(status));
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
            if (ignored(posixpath::join(root_, item_path))) continue;
            const auto entry = entry_at(posixpath::join(path, name));
            if (!entry) continue;
            const std::string id = std::to_string(depth) + "-" + std::to_string(position);
            append({.file_name = name,
                    .file_size = static_cast<std::int64_t>(entry->status.st_size),
                    .is_dir = S_ISDIR(entry->status.st_mode),
                    .id = id,
                    .parent_id = parent,
                    .item_path = item_path,
                    .file_type = file_kind(entry->status.st_mode)});
            if (entry->enter) list(entry->path, item_path, depth + 1, ParentId(id), entry->status);
        }
    }

private:
    // The entry at `path` as the listing shows it; none when it is gone since its directory was
    // read (a running job's files come and go: a listing must not fail for that). A link is
    // followed only when its canonical target is the root or lies below it: it shows as its
    // target, and a directory there is entered only when the listing shows it nowhere else (a
    // directory shown elsewhere is a directory with nothing under it here, which a page offers
    // as a folder, not as a file it cannot read). Any other link is shown as the link it is, so
    // that neither a failure, nor anything outside, nor a folder a second time comes into the
    // listing.
    std::optional<Entry> entry_at(const std::string& path) const {
        Entry entry;
        if (::lstat(path.c_str(), &entry.status) != 0) {
            if (errno == ENOENT) return std::nullopt;
            py::raise_os_error(errno, path);
        }
        entry.path = path;
        if (!S_ISLNK(entry.status.st_mode)) {
            // A directory entered already (met again through a bind mount) shows as a directory,
            // its entries listed where it was entered first.
            entry.enter = S_ISDIR(entry.status.st_mode) && !entered_.contains(os::FileId::of(entry.status));
            return entry;
        }
        std::error_code error;
        const fs::path real = fs::canonical(path, error);
        if (error || !posixpath::is_within(real_root_, real.native())) return entry;
        struct stat followed {};
        if (::stat(real.c_str(), &followed) != 0) return entry; // changed since: shown as it was
        entry.status = followed;
        entry.path = real.native();
        entry.enter =
            S_ISDIR(followed.st_mode) && !entered_.contains(os::FileId::of(followed)) && !shown_in_place(real.native());
        return entry;
    }

    // Whether the walk reaches the canonical `real` by its own names: it lies below the listed
    // folder, and no folder on the way (nor it) is left out.
    bool shown_in_place(const std::string& real) const {
        if (!posixpath::is_within(real_top_, real)) return false;
        std::string item = top_;
        for (const auto part : posixpath::parts(std::string_view(real).substr(real_top_.size()))) {
            item = item.empty() ? std::string(part) : item + "/" + std::string(part);
            if (ignored(posixpath::join(root_, item))) return false;
        }
        return true;
    }

    void append(const ListedEntry& entry) {
        if (entries_ >= bound_.entries)
            throw py::ValueError("The run directory holds more than " +
                                 py::grouped(static_cast<std::int64_t>(bound_.entries)) +
                                 " entries, the most one listing may send.");
        ++entries_;
        text_.clear();
        append_record(text_, entry);
        bytes_ += text_.size() + (entries_ == 1 ? 0 : 1); // and its comma
        if (bytes_ > bound_.bytes)
            throw py::ValueError("The run directory's listing takes more than " +
                                 py::grouped(static_cast<std::int64_t>(bound_.bytes)) +
                                 " bytes of JSON text, the most one listing may send.");
        sink_(entry, text_);
    }

    const std::string& root_;
    const std::string top_;
    const std::string real_root_;
    const std::string real_top_;
    const ListingBound& bound_;
    const ListingSink& sink_;
    std::size_t entries_ = 0;
    std::size_t bytes_ = 2; // "[]"
    std::string text_;      // the record at hand as JSON text
    // The directories entered in this listing, the listed folder first.
    std::set<os::FileId, ByIdentity> entered_;
};

} // namespace

std::string_view file_kind(unsigned mode) {
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISCHR(mode)) return "chardev";
    if (S_ISBLK(mode)) return "blockdev";
    return {};
}

void refuse_special_file(const std::string& path, std::string_view name) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    const std::string_view kind = file_kind(status.st_mode);
    if (kind.empty()) return;
    const std::string_view what = kind == "socket" ? "a socket" : kind == "fifo" ? "a named pipe" : "a device";
    throw py::OSError(std::string(name) + " is " + std::string(what) + ", not a file: it cannot be shown.");
}

void walk_tree(const std::string& root, const std::string& folder, std::int64_t depth, const ParentId& parent,
               const ListingBound& bound, const ListingSink& sink) {
    // Item paths are relative to the root: "a/", "./a" and "a//b" name "a" and "a/b".
    std::string top = folder.empty() ? folder : posixpath::normpath(folder);
    if (top == ".") top.clear();
    const std::string start = top.empty() ? root : posixpath::join(root, top);
    const struct stat st = os::stat_or_raise(start);
    if (!S_ISDIR(st.st_mode)) py::raise_os_error(ENOTDIR, start);
    std::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error) py::raise_os_error(error.value(), root);
    const fs::path real_top = fs::canonical(start, error);
    if (error) py::raise_os_error(error.value(), start);
    Lister lister(root, top, real_root.native(), real_top.native(), bound, sink);
    lister.list(start, top, depth, parent, st);
}

Json list_tree(const std::string& root, const std::string& folder, std::int64_t depth, const ParentId& parent,
               const ListingBound& bound) {
    Json out = Json::array();
    walk_tree(root, folder, depth, parent, bound, [&out](const ListedEntry& entry, std::string_view) {
        Json record = Json::object();
        record["file_name"] = entry.file_name;
        record["file_size"] = entry.file_size;
        record["is_dir"] = entry.is_dir;
        record["id"] = entry.id;
        record["parent_id"] = parent_json(entry.parent_id);
        record["item_path"] = entry.item_path;
        if (!entry.file_type.empty()) record["file_type"] = entry.file_type;
        out.push_back(std::move(record));
    });
    return out;
}

std::string list_tree_text(const std::string& root, const std::string& folder, std::int64_t depth,
                           const ParentId& parent, const ListingBound& bound) {
    std::string out = "[";
    walk_tree(root, folder, depth, parent, bound, [&out](const ListedEntry&, std::string_view text) {
        if (out.size() > 1) out += ',';
        out += text;
    });
    out += ']';
    return out;
}

} // namespace tevik::log::commands
