#pragma once
// Records are ordered JSON objects: their key order is the order served.
#include <string>

#include <nlohmann/json.hpp>

namespace tevik {

using Json = nlohmann::ordered_json;

// Compact JSON text that never throws on bad UTF-8 (invalid bytes become U+FFFD).
// NaN and infinities are written as null.
std::string dump_json(const Json& value);

} // namespace tevik
