/*
 * Serves single lines of text files from one process-wide cache keyed by file name. getline fills
 * it lazily and clearcache empties it. Every access to the map happens under one mutex. The file
 * itself is read with the lock released, so a slow read does not hold up lookups of other files.
 */
#include "tevik/py/linecache.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "tevik/py/textfile.hpp"

namespace tevik::py::linecache {

namespace {

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> files;
};

// Allocated on the heap and never destroyed, so the cache stays usable during static destruction.
Cache& cache() {
    static auto* instance = new Cache();
    return *instance;
}

std::vector<std::string> read_lines(const std::string& filename) {
    try {
        TextFile file(filename);
        std::vector<std::string> lines = file.readlines();
        if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
        return lines;
    } catch (const std::exception&) {
        // Any open, read or decode failure yields no lines, and getline then caches nothing.
        return {};
    }
}

} // namespace

std::string getline(const std::string& filename, std::int64_t lineno) {
    if (filename.empty()) return {};
    auto& c = cache();
    std::unique_lock lock(c.mutex);
    auto it = c.files.find(filename);
    if (it == c.files.end()) {
        lock.unlock();
        auto lines = read_lines(filename);
        lock.lock();
        if (lines.empty()) return {};
        // try_emplace keeps an entry that another thread inserted while the lock was released, so
        // both callers see the same lines.
        it = c.files.try_emplace(filename, std::move(lines)).first;
    }
    const auto& lines = it->second;
    if (lineno < 1 || lineno > static_cast<std::int64_t>(lines.size())) return {};
    return lines[static_cast<std::size_t>(lineno - 1)];
}

void clearcache() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.files.clear();
}

} // namespace tevik::py::linecache
