#pragma once
// The memo of work derived from files: a parsed reader, a section's command executions, a
// span's line offsets, the bytes of a large reply. An entry answers only while every file its
// work read is as it was when the work began:
//
//   FileSet files;
//   files.add(path);                          // identified before the work reads it
//   auto index = build(path);                 // the work
//   memo.put(key, index, bytes, std::move(files));
//   ...
//   if (auto kept = memo.find<LineIndex>(key)) // every file stat'ed again
//
// Guarantees:
// - A file's identity is its device, inode, size, change time and modification time in
//   nanoseconds, or its absence; find() re-checks every file with a stat on every use and drops
//   the entry when one differs (appended, rewritten, replaced, deleted, created).
// - Work over a file modified shortly before it was identified is not kept: within one tick of
//   the file system's clock a rewrite of the same size could leave the identity unchanged. So
//   files that are being written (a live run's task logs) are never answered from the memo.
//   A file this process wrote whole itself and writes no more (an extracted member, told with
//   written()) has no such writer: work over it is kept at once, while it is as written.
// - Memory is bounded by the budget, in two shares that never take from each other. The files
//   told with written() have a sixteenth of it (WRITTEN_SHARE), each charged its path and
//   nodes; past it the ones noted longest ago are forgotten, and work over a file forgotten is
//   kept as for any file, once it has settled. A file whose note alone would pass the share is
//   not noted. The entries have the rest, each charged the bytes its maker states, the least
//   recently used going once it is exceeded; an entry larger than the rest is not kept.
// - Failures are never kept. get() shares one run of the work between the callers that ask for
//   a key while it runs: they all get its value, or its failure.
// Use it from the loop thread only.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::log::commands {

// What a stat tells of one path: absent (any failure), or who and how it is.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identify(const std::string& path);

// How long until a file modified a moment ago counts as settled: zero for one modified long
// enough ago, absent, or modified "in the future".
std::chrono::nanoseconds settling_time(const std::string& path);

// Files that this process wrote whole and writes no more, by path, as they were written. Once
// they would take more than `budget_bytes`, the ones noted longest ago are forgotten.
class WrittenFiles {
public:
    WrittenFiles() = default;
    explicit WrittenFiles(std::size_t budget_bytes) : budget_(budget_bytes) {}
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;

    // Notes `path` as the newest, as `identity`; not when its note alone passes the budget.
    void note(const std::string& path, const FileIdentity& identity);
    // How `path` was written, while noted; else null.
    const FileIdentity* find(const std::string& path) const;
    // Forgets the files below `dir`.
    void forget(const std::string& dir);
    void clear();
    std::size_t used() const { return used_; }
    std::size_t budget() const { return budget_; }

private:
    struct File {
        std::string path;
        FileIdentity identity;
    };
    using Order = std::list<File>;
    void forget(Order::iterator file);

    std::size_t budget_ = 0;
    std::size_t used_ = 0;
    Order order_; // oldest noted first
    // Keyed by a view of the path held in `order_`, whose nodes stay put.
    std::unordered_map<std::string_view, Order::iterator> by_path_;
};

// The files one piece of work reads, identified before it reads them.
class FileSet {
public:
    // Identifies `path` now; an absent file is part of the set too (its creation counts).
    void add(const std::string& path);
    // `path`, absent when added, was then written by the work itself before it read it: it
    // counts as `identity`, how it was written.
    void written(const std::string& path, const FileIdentity& identity);
    // The work's outcome turned out not to depend on `path`.
    void remove(const std::string& path);
    // Every file stats as it did when added.
    bool unchanged() const;
    // Every file was last modified well before it was identified (see the header), or is one
    // of `written` as it was written.
    bool settled(const WrittenFiles& written = {}) const;
    std::size_t size() const { return files_.size(); }

private:
    struct File {
        std::string path;
        FileIdentity identity;
        std::int64_t seen_ns = 0; // the real-time clock when identified
    };
    // The folder of absent files: while it stays as it was once they were all found absent
    // (and it had settled by then), no entry was made in it, so they need no stat of their own.
    struct Folder {
        std::string path;
        FileIdentity identity;
        bool vouches = false;
    };
    std::vector<File> files_;
    mutable std::vector<Folder> folders_;
};

// What a maker gives get(): the value, the bytes it holds, and the files it was made from.
template <class T>
struct Made {
    std::shared_ptr<const T> value;
    std::size_t bytes = 0;
    FileSet files;
};

class Memo {
public:
    explicit Memo(std::size_t budget_bytes);
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    // The value kept under `key` while its files are unchanged, else null.
    template <class T>
    std::shared_ptr<const T> find(const std::string& key) {
        return std::static_pointer_cast<const T>(find_any(key, typeid(T)));
    }

    // Keeps `value` under `key` (in place of what was there) when `files` are settled and still
    // unchanged now that the work is done.
    template <class T>
    void put(const std::string& key, std::shared_ptr<const T> value, std::size_t bytes, const FileSet& files) {
        put_any(key, std::move(value), typeid(T), bytes, files);
    }

    // The value under `key`, else the one that `make` (a coroutine giving Made<T>) makes, which
    // is then kept as put() keeps it. Callers that ask while `make` runs wait for its outcome.
    template <class T, class Make>
    runtime::Task<std::shared_ptr<const T>> get(std::string key, Make make) {
        for (;;) {
            if (auto kept = find<T>(key)) co_return kept;
            const auto running = flights_.find(key);
            if (running == flights_.end()) break;
            const auto flight = running->second;
            auto turn = co_await flight->done.lock(); // free once the outcome is in
            // The caller that ran the work was cancelled: the work is anyone's again.
            if (runtime::is_cancellation(flight->failure)) continue;
            if (flight->failure) std::rethrow_exception(flight->failure);
            co_return std::static_pointer_cast<const T>(flight->value);
        }
        const auto flight = std::make_shared<Flight>();
        auto holding = co_await flight->done.lock(); // at once: the lock is new
        flights_.emplace(key, flight);
        std::exception_ptr failure;
        try {
            Made<T> made = co_await make();
            put<T>(key, made.value, made.bytes, made.files);
            flight->value = made.value;
        } catch (...) {
            failure = std::current_exception();
        }
        flight->failure = failure;
        flights_.erase(key);
        holding = {};
        if (failure) std::rethrow_exception(failure);
        co_return std::static_pointer_cast<const T>(flight->value);
    }

    // Tells that this process wrote `path` whole and writes it no more; `identity` is how it
    // was once written. Noted until clear(), forget_written() of a folder that holds it, or
    // files noted after it pass their share.
    void written(const std::string& path, const FileIdentity& identity);
    // How `path` was written, when written() told of it; else null.
    const FileIdentity* written_as(const std::string& path) const;
    // Forgets the files told with written() below `dir`: an extraction folder that goes.
    void forget_written(const std::string& dir);

    void erase(const std::string& key);
    // Drops every entry and forgets every file told with written().
    void clear();
    // Entries and noted files together.
    std::size_t used() const { return used_ + written_.used(); }
    std::size_t budget() const { return budget_; }
    std::size_t entries() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const void> value;
        const std::type_info* type = nullptr;
        std::size_t bytes = 0;
        FileSet files;
    };
    struct Flight {
        runtime::AsyncLock done;
        std::shared_ptr<const void> value;
        std::exception_ptr failure;
    };

    std::shared_ptr<const void> find_any(const std::string& key, const std::type_info& type);
    // What the entries may take: the budget less the noted files' share.
    std::size_t entries_budget() const { return budget_ - written_.budget(); }
    // The least recently used entries go until their share holds, or none is left.
    void evict();
    void put_any(const std::string& key, std::shared_ptr<const void> value, const std::type_info& type,
                 std::size_t bytes, const FileSet& files);

    std::size_t budget_;
    std::size_t used_ = 0; // by the entries
    std::list<Entry> lru_; // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    WrittenFiles written_;
};

// The catalogue's budget: a few large results with their replies, executions and line offsets.
inline constexpr std::size_t MEMO_BUDGET = std::size_t{256} << 20;
// The noted files' share of a memo's budget is budget / WRITTEN_SHARE: 16 MiB of MEMO_BUDGET,
// about 70,000 files with paths of 100 bytes, and the parses keep 240 MiB. A note only spares
// work over a file written less than ~100 ms before it began, so what it needs to hold is the
// extraction a request has just waited for; files noted earlier have settled since.
inline constexpr std::size_t WRITTEN_SHARE = 16;

} // namespace tevik::log::commands
