#pragma once
// Scalar typing of the YAML 1.1 type repository, as the loader applies it: which type a plain
// scalar resolves to, and the conversion of a scalar's text under each standard tag.
#include <cstdint>
#include <string_view>

#include "tevik/yaml/node.hpp"

namespace tevik::yaml::detail {

enum class Tag : std::uint8_t { Null, Bool, Int, Float, Str, Timestamp, Merge, Value };

// The implicit type of a plain scalar.
Tag resolve_plain(std::string_view text);

// Conversions under an explicit or resolved tag. Text that does not convert raises
// py::ValueError; an integer beyond int64 raises py::OverflowError.
bool construct_bool(std::string_view text);
std::int64_t construct_int(std::string_view text);
double construct_float(std::string_view text);
Node construct_timestamp(std::string_view text); // a py::Date or a py::DateTime

} // namespace tevik::yaml::detail
