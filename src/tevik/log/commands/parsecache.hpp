#pragma once
// The parse cache's file: a model written as JSON text beside the extracted files, and read
// back (also the run health document, which has the same form). Blocking: run on the pool.
#include <string>

#include "tevik/py/json.hpp"

namespace tevik::log::commands {

// The JSON document in the text file `path`. OSError when it cannot be read, ValueError when it
// is no JSON (or nests deeper than MAX_JSON_DEPTH).
Json load_json_file(const std::string& path);

// Writes `value` as the cache is written (", " and ": " between items, every character outside
// ASCII escaped, keys in the model's order, floats as Python writes them), beside `path` under a
// hidden name and then renamed over it, so a reader never sees half of it. OSError on failure;
// nothing is left behind then.
void write_cache_file(const std::string& path, const Json& value);

} // namespace tevik::log::commands
