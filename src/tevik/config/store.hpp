#pragma once
// The configuration store: dotted keys read from an INI file.
//
//   # or ; at the start of a line is a comment
//   [logs]
//   server.port = 8080       ->  logs.server.port is "8080"
//   browser: firefox         ->  logs.browser is "firefox"
//
// Keys and values are trimmed, a key may not stand before the first section, later duplicates win,
// and the text after the delimiter is the value as written (no inline comments, no quoting).
// The file is $TEVIK_CONFIG, else ~/.tevik/tevik.conf; when it does not exist every key takes
// its default.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"

namespace tevik::config {

class Store {
public:
    Store() = default;

    // ValueError naming `name` and the line for a line that is none of the forms above.
    static Store from_string(std::string_view text, std::string_view name = "<string>");
    // A missing file gives an empty store; one that cannot be read is an OSError.
    static Store from_file(const std::string& path);

    std::optional<std::string> get(std::string_view key) const;
    // The stored text, else `default_value` unchanged (so get(key, 0) can give 0 or "8080").
    Json get(std::string_view key, const Json& default_value) const;
    // The stored text through int(), else `default_value`; ValueError naming the key for bad text.
    std::int64_t get_int(std::string_view key, std::int64_t default_value) const;

private:
    std::string source_ = "<string>";
    std::map<std::string, std::string, std::less<>> values_;
};

// $TEVIK_CONFIG when set and not empty, else ~/.tevik/tevik.conf.
std::string config_path();

// The process's store, read from config_path() on first use. A file that fails to load is not
// remembered: every use fails until it is fixed.
std::shared_ptr<const Store> store();
// Reads config_path() again now (tests change $TEVIK_CONFIG between cases).
void reload();

// The process's store, as the commands use it.
std::optional<std::string> get(std::string_view key);
Json get(std::string_view key, const Json& default_value);
std::int64_t get_int(std::string_view key, std::int64_t default_value);

} // namespace tevik::config
