#pragma once
// Python's `text % args`, used for messages and for line templates.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"

namespace tevik::logging {

// Looks up a %(key)s field; no value means the key is missing (KeyError).
using FieldLookup = std::function<std::optional<Json>(std::string_view key)>;

// `fmt % args`: an array is a tuple of arguments, an object a mapping for %(key)s forms,
// anything else a single argument. Conversions s r a c d i u o x X e E f F g G and %%,
// with flags "-+ #0", width and precision (also "*"). Fails with TypeError, ValueError,
// KeyError or OverflowError as Python does.
std::string percent_format(std::string_view fmt, const Json& args);

// `fmt % mapping` where the mapping is given by a lookup (a record's fields).
std::string percent_format(std::string_view fmt, const FieldLookup& lookup);

} // namespace tevik::logging
