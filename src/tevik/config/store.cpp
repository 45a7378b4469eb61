/*
 * Parses INI text into a flat map keyed "section.key", reads that text from a file, and keeps one
 * process-wide copy behind a mutex. from_file reads the whole file and hands it to from_string,
 * using the path as the name in error messages. store() loads from config_path() on its first
 * call; because the loader throws before anything is assigned, a failed load is not cached.
 * reload() drops the cached copy and loads again. The free get functions fetch the store on every
 * call, so they see a reload.
 */
#include "tevik/config/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/value.hpp"

namespace tevik::config {

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";

// Text that is all blank gives an empty view. '\n' is absent from the blank set because lines are
// already split on it, while '\r' is in it so CRLF files parse.
std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Handing out shared pointers to a const Store means a reload never invalidates a store that a
// caller already holds.
std::mutex store_mutex;
std::shared_ptr<const Store> loaded;

} // namespace

Store Store::from_string(std::string_view text, std::string_view name) {
    Store store;
    store.source_ = std::string(name);
    // Drops the three-byte UTF-8 byte order mark when it is present.
    if (text.starts_with("\xEF\xBB\xBF")) // editors on some systems begin files with a BOM
        text.remove_prefix(3);

    auto malformed = [&](std::size_t number, std::string_view why, std::string_view line) {
        return py::ValueError(std::string(name) + ", line " + std::to_string(number) + ": " + std::string(why) + ": " +
                              py::repr_text(line));
    };

    std::optional<std::string> section;
    std::size_t number = 0;
    std::size_t start = 0;
    // `<` means a trailing newline adds no extra line. Line numbers count every line from 1, blank
    // and comment lines included.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        ++number;

        std::string_view line = trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.starts_with('[')) {
            // A header must end with ']' and have a non-blank name: "[ logs ]" gives "logs", while
            // "[]" and "[logs" are errors. A repeated section name adds to the same keys.
            std::string_view name_part = line.ends_with(']') ? trim(line.substr(1, line.size() - 2)) : "";
            if (name_part.empty()) throw malformed(number, "bad section header", line);
            section = std::string(name_part);
            continue;
        }
        // The first '=' or ':' splits the line, so "a: b = c" gives key "a" and value "b = c".
        auto delimiter = line.find_first_of("=:");
        if (delimiter == std::string_view::npos) throw malformed(number, "expected 'key = value'", line);
        std::string_view key = trim(line.substr(0, delimiter));
        if (key.empty()) throw malformed(number, "missing key", line);
        if (!section) throw malformed(number, "key before the first [section]", line);
        // A later duplicate overwrites an earlier one. Dots inside the key stay, so "server.port"
        // under [logs] becomes "logs.server.port".
        store.values_[*section + "." + std::string(key)] = std::string(trim(line.substr(delimiter + 1)));
    }
    return store;
}

Store Store::from_file(const std::string& path) {
    // The file is closed on every path, including the throws below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        // Only a nonexistent file yields an empty store; any other open failure, such as no
        // permission, throws.
        if (errno == ENOENT) return Store();
        throw py::OSError("cannot read configuration file " + path + ": " + std::strerror(errno));
    }
    std::string text;
    char buffer[8192];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, count);
    // A directory opens but fails on the first read.
    if (std::ferror(file.get()))
        throw py::OSError("cannot read configuration file " + path + ": " + std::strerror(errno));
    return from_string(text, path);
}

std::optional<std::string> Store::get(std::string_view key) const {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

Json Store::get(std::string_view key, const Json& default_value) const {
    auto found = values_.find(key);
    // Found text always comes back as a Json string; the default is returned exactly as passed.
    return found == values_.end() ? default_value : Json(found->second);
}

std::int64_t Store::get_int(std::string_view key, std::int64_t default_value) const {
    auto found = values_.find(key);
    if (found == values_.end()) return default_value;
    try {
        return py::int_from_text(found->second);
    } catch (const py::Exception&) {
        // A stored value that is not an integer fails with a message naming the source and the
        // key, even when a default is given.
        throw py::ValueError(source_ + ": " + std::string(key) + " is not an integer: " + py::repr_text(found->second));
    }
}

std::string config_path() {
    // An empty $TEVIK_CONFIG counts as unset.
    if (const char* env = std::getenv("TEVIK_CONFIG"); env && *env) return env;
    return py::posixpath::expanduser("~/.tevik/tevik.conf");
}

std::shared_ptr<const Store> store() {
    std::lock_guard lock(store_mutex);
    // The lock is held while the file loads, so callers that arrive together trigger one load. If
    // from_file throws, `loaded` stays null and the next call tries again.
    if (!loaded) loaded = std::make_shared<const Store>(Store::from_file(config_path()));
    return loaded;
}

void reload() {
    {
        std::lock_guard lock(store_mutex);
        loaded.reset();
    }
    store();
}

std::optional<std::string> get(std::string_view key) { return store()->get(key); }

Json get(std::string_view key, const Json& default_value) { return store()->get(key, default_value); }

std::int64_t get_int(std::string_view key, std::int64_t default_value) { return store()->get_int(key, default_value); }

} // namespace tevik::config
