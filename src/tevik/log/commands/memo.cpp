/*
 * Identifies files by stat, decides when work over them may be kept, and keeps that work under a
 * byte budget. FileSet identifies files before the work reads them and stats them again in
 * unchanged(). settled() refuses files modified within kSettleNs of being identified, unless
 * WrittenFiles noted them as this process wrote them. Memo keeps type-erased values in a list
 * ordered by use and indexed by key, with WrittenFiles taking budget / WRITTEN_SHARE of the
 * budget.
 */
#include "tevik/log/commands/memo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "tevik/py/posixpath.hpp"

namespace tevik::log::commands {
namespace {

// Coarse file system clocks tick every few milliseconds (every jiffy on Linux): a file written
// less than this before it was identified may change again without its identity changing.
constexpr std::int64_t kSettleNs = 100'000'000;

// What a noted file is charged: its path, and about what its nodes of the list and the map take
// (the file and two links; the key, the link to the file, the chain's link and the hash, and a
// bucket).
std::size_t noted_bytes(const std::string& path) {
    // Only an estimate, but note() and forget() charge the same sum for a path, so used_ returns
    // to zero once every note is forgotten.
    return path.size() + sizeof(std::string) + sizeof(FileIdentity) + 2 * sizeof(void*) + sizeof(std::string_view) +
           4 * sizeof(void*);
}

// For example, {2 s, 500 ns} gives 2,000,000,500.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

} // namespace

FileIdentity identify(const std::string& path) {
    struct stat st {};
    // Any stat failure counts as absence, with every other field zero.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true,
            st.st_dev,
            st.st_ino,
            static_cast<std::int64_t>(st.st_size),
            nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim)};
}

std::chrono::nanoseconds settling_time(const std::string& path) {
    const FileIdentity identity = identify(path);
    // For example, a file modified 30 ms ago waits 70 ms more.
    const std::int64_t age = now_ns() - identity.mtime_ns;
    // A time ahead of the clock (a copy from a machine whose clock runs ahead) is not waited for.
    return std::chrono::nanoseconds(identity.exists && age >= 0 && age < kSettleNs ? kSettleNs - age : 0);
}

void FileSet::add(const std::string& path) {
    // Taken before the stat, so the age that settled() measures is never longer than the real one.
    const std::int64_t seen = now_ns();
    files_.push_back({path, identify(path), seen});
    // Only absent files need their folder, and each folder is listed once. It starts without
    // vouching, so the first unchanged() stats every absent file in it.
    if (files_.back().identity.exists) return;
    const std::string folder = py::posixpath::dirname(path);
    if (std::none_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; }))
        folders_.push_back({folder, {}, false});
}

void FileSet::written(const std::string& path, const FileIdentity& identity) {
    // Only an entry still recorded as absent takes the written identity.
    for (auto& file : files_)
        if (file.path == path && !file.identity.exists) file.identity = identity;
}

void FileSet::remove(const std::string& path) {
    std::erase_if(files_, [&](const File& file) { return file.path == path; });
}

bool FileSet::unchanged() const {
    for (const auto& file : files_)
        if (file.identity.exists && identify(file.path) != file.identity) return false;
    // Folders are a cache updated inside a const method, which is why folders_ is mutable.
    for (auto& folder : folders_) {
        const std::int64_t seen = now_ns();
        const FileIdentity now = identify(folder.path);
        // A folder that had settled and has not changed since has had no entry made in it, so its
        // absent files are skipped.
        if (folder.vouches && now == folder.identity) continue;
        for (const auto& file : files_)
            if (!file.identity.exists && py::posixpath::dirname(file.path) == folder.path && identify(file.path).exists)
                return false;
        folder.identity = now;
        // The folder vouches only if it existed and was last modified at least kSettleNs before it
        // was seen.
        folder.vouches = now.exists && seen - now.mtime_ns >= kSettleNs;
    }
    return true;
}

bool FileSet::settled(const WrittenFiles& written) const {
    for (const auto& file : files_) {
        // For example, a file seen at 1,000 ms with mtime 950 ms is 50 ms old. It is kept only if
        // it was noted as written with the same identity.
        if (!file.identity.exists || file.seen_ns - file.identity.mtime_ns >= kSettleNs) continue;
        const FileIdentity* own = written.find(file.path);
        if (!own || *own != file.identity) return false;
    }
    return true;
}

void WrittenFiles::note(const std::string& path, const FileIdentity& identity) {
    if (const auto noted = by_path_.find(path); noted != by_path_.end()) {
        noted->second->identity = identity;
        // A path already noted moves to the newest end. Its charge is unchanged because its path
        // is the same.
        order_.splice(order_.end(), order_, noted->second);
        return;
    }
    const std::size_t bytes = noted_bytes(path);
    // Checked first, so the loop below, which forgets from the oldest end, never runs on an empty
    // list.
    if (bytes > budget_) return;
    while (used_ + bytes > budget_) forget(order_.begin());
    order_.push_back({path, identity});
    // The key is a view into the node's own string, which stays put while the node lives.
    by_path_.emplace(order_.back().path, std::prev(order_.end()));
    used_ += bytes;
}

const FileIdentity* WrittenFiles::find(const std::string& path) const {
    const auto noted = by_path_.find(path);
    return noted == by_path_.end() ? nullptr : &noted->second->identity;
}

void WrittenFiles::forget(const std::string& dir) {
    // The added "/" keeps "/tmp/a" from matching "/tmp/ab/x".
    const std::string below = dir.ends_with('/') ? dir : dir + "/";
    for (auto file = order_.begin(); file != order_.end();) {
        // The next node is taken before forget() erases the current one.
        const auto next = std::next(file);
        if (file->path.starts_with(below)) forget(file);
        file = next;
    }
}

void WrittenFiles::forget(Order::iterator file) {
    used_ -= noted_bytes(file->path);
    // The map's key views this node's path, so the map entry goes before the node.
    by_path_.erase(file->path);
    order_.erase(file);
}

void WrittenFiles::clear() {
    by_path_.clear();
    order_.clear();
    used_ = 0;
}

// For example, MEMO_BUDGET of 256 MiB gives the written files 16 MiB, leaving 240 MiB for entries.
Memo::Memo(std::size_t budget_bytes) : budget_(budget_bytes), written_(budget_bytes / WRITTEN_SHARE) {}

std::shared_ptr<const void> Memo::find_any(const std::string& key, const std::type_info& type) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    const auto entry = found->second;
    // Each lookup stats every file of the entry. An entry of another type, or with a changed file,
    // is dropped.
    if (*entry->type != type || !entry->files.unchanged()) {
        erase(key);
        return nullptr;
    }
    // Moves the entry to the front, the most recently used end.
    lru_.splice(lru_.begin(), lru_, entry);
    return entry->value;
}

void Memo::put_any(const std::string& key, std::shared_ptr<const void> value, const std::type_info& type,
                   std::size_t bytes, const FileSet& files) {
    // Erasing first means a refused put leaves no older value under the key.
    erase(key);
    if (!value || bytes > entries_budget() || !files.settled(written_) || !files.unchanged()) return;
    lru_.push_front({key, std::move(value), &type, bytes, files});
    entries_.emplace(key, lru_.begin());
    used_ += bytes;
    // The new entry fits the entries' share alone, so eviction from the back ends before reaching
    // it.
    evict();
}

void Memo::evict() {
    while (used_ > entries_budget() && !lru_.empty()) {
        const std::string oldest = lru_.back().key;
        erase(oldest);
    }
}

void Memo::written(const std::string& path, const FileIdentity& identity) {
    // An absent identity is never noted.
    if (identity.exists) written_.note(path, identity);
}

const FileIdentity* Memo::written_as(const std::string& path) const { return written_.find(path); }

void Memo::forget_written(const std::string& dir) { written_.forget(dir); }

void Memo::erase(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    used_ -= found->second->bytes;
    lru_.erase(found->second);
    entries_.erase(found);
}

void Memo::clear() {
    lru_.clear();
    entries_.clear();
    written_.clear();
    used_ = 0;
}

} // namespace tevik::log::commands
