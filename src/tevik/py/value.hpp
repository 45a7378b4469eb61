#pragma once
// Python's truth test, str(), repr() and ascii() of document values.
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"

namespace tevik::py {

// type(value).__name__, as failure texts name a value: "NoneType", "bool", "int", "float",
// "str", "list", "dict" (and "bytes").
const char* type_name(const Json& value);

// bool(value): null, false, 0, 0.0, "", [] and {} are false; everything else (NaN too) is true.
bool truthy(const Json& value);

// str(value): text as is; everything else as repr().
std::string str(const Json& value);

// repr(value): 'text' (Python's choice of quotes and escapes), 42, 1.5, 1e+16, True, None,
// [1, 'a'], {'host': 'x', 'port': 8080}.
std::string repr(const Json& value);

// ascii(value): repr() with every non-ASCII code point escaped: ascii("é") == "'\\xe9'",
// ascii(["€"]) == "['\\u20ac']".
std::string ascii(const Json& value);

// repr() of a str: repr_text("it's") == "\"it's\"".
std::string repr_text(std::string_view text);

// repr() of a float: shortest text that reads back the same; "1.0", "1e+16", "1.5e-07",
// "nan", "-inf".
std::string float_repr(double value);

} // namespace tevik::py
