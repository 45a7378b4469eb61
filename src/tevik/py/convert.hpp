#pragma once
// Python's int() and float() conversions. Bad text raises ValueError; a value outside
// the target's range raises OverflowError.
#include <cstdint>
#include <string>
#include <string_view>

namespace tevik::py {

// int(text) in base 10: surrounding white space, an optional sign, '_' only between
// digits, Unicode decimal digits. Beyond int64 raises OverflowError.
std::int64_t int_from_text(std::string_view text);

// int(value): truncates toward zero. NaN raises ValueError; infinities and values
// outside int64 raise OverflowError.
std::int64_t int_from_float(double value);

// a + b and a - b of ints held in 64 bits. Python's ints have no bound, so a result beyond
// int64 raises OverflowError ("integer sum beyond 64 bits", "integer difference beyond 64 bits").
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);
// a + b held to int64's ends: a slice bound beyond them selects what the end itself does.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// float(text): decimal and exponent forms, "nan"/"inf"/"infinity" in any case with a
// sign, '_' only between digits; no hex. Too large gives +-inf, too small 0.0.
double float_from_text(std::string_view text);

// format(value, ","): the digits in groups of three, a comma between groups, as a reader's
// numbers are written. grouped(1000000) == "1,000,000"; grouped(-1234) == "-1,234".
std::string grouped(std::int64_t value);

} // namespace tevik::py
