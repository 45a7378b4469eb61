#pragma once
// Records are ordered JSON objects: their key order is the order served. Looking a key up
// never inserts it (non-const operator[] would insert null).
//
//   if (const Json* id = py::find_key(record, "id")) ...  // dict.get("id"), no copy
//   const Json& meta = py::key_at(results, "meta");       // results["meta"], KeyError 'meta'
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevik {

using Json = nlohmann::ordered_json;

// Compact JSON text that never throws on bad UTF-8 (invalid bytes become U+FFFD).
// NaN and infinities are written as null.
std::string dump_json(const Json& value);
// The same text appended to `out`. Runs of text that need no escape are copied whole, so a
// large reply costs little more than its bytes.
void append_json(std::string& out, const Json& value);
// One text as a JSON string, as append_json writes it.
void append_json_string(std::string& out, std::string_view text);

// Nesting deeper than this fails a parse: a document from outside must not exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// The value of one JSON text. ValueError when it is not JSON (bad UTF-8 included) or nests
// deeper than `max_depth`.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

namespace py {

// The value under `key`, in place, or null when there is none: also when `value` is no object,
// or (for the pointer forms) null.
const Json* find_key(const Json& value, std::string_view key);
Json* find_key(Json& value, std::string_view key);
const Json* find_key(const Json* value, std::string_view key);
Json* find_key(Json* value, std::string_view key);

// The value under `key`: KeyError ('key') when it is absent, TypeError when `value` is no
// object ("'list' object has no attribute 'key'").
const Json& key_at(const Json& value, std::string_view key);

} // namespace py
} // namespace tevik
