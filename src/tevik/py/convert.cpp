/*
 * Implements Python-style int() and float() text parsing, checked and saturating 64-bit addition
 * and subtraction, and comma grouping of integers. Both parsers pass the text through number_text,
 * which normalises Unicode white space and digits to ASCII and validates underscores.
 * signed_number_text then splits off one sign. int_from_text accumulates digits with an overflow
 * test before each step. float_from_text checks the decimal grammar itself, converts with
 * std::from_chars and settles out-of-range results by the decimal exponent. Bad text raises
 * ValueError with Python's wording; range failures raise OverflowError.
 */
#include "tevik/py/convert.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::py {

namespace {

// ASCII digits only, independent of the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What int() and float() see: non-ASCII white space becomes ' ', Unicode decimal digits
// become ASCII ones, surrounding ASCII white space is dropped and '_' between digits is
// removed. Empty when the text cannot be a number at all.
std::optional<std::string> number_text(std::string_view text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // Walks the text one code point at a time; `size` is the byte length of that code point.
        auto [code, size] = decode_utf8(text, pos);
        pos += size;
        if (code < 0x7F) {
            ascii += static_cast<char>(code);
        } else if (is_space(code)) {
            ascii += ' ';
        } else if (u_charType(static_cast<UChar32>(code)) == U_DECIMAL_DIGIT_NUMBER) {
            ascii += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(code)));
        } else {
            // Any other non-ASCII character rejects the whole text.
            return std::nullopt;
        }
    }
    // Only ASCII white space is trimmed here: "\x1c1" is not a number for Python either.
    constexpr std::string_view space = " \t\n\v\f\r";
    auto first = ascii.find_first_not_of(space);
    // Text that is all blank yields an empty string rather than none; signed_number_text turns
    // that into none.
    if (first == std::string::npos) return std::string();
    ascii = ascii.substr(first, ascii.find_last_not_of(space) - first + 1);

    std::string out;
    out.reserve(ascii.size());
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (ascii[i] != '_') {
            out += ascii[i];
            continue;
        }
        // Keeps "1_000" as "1000" but rejects "_1", "1_", "1__0" and "+_1", because each '_' needs
        // a digit on both sides.
        if (i == 0 || i + 1 == ascii.size() || !is_digit(ascii[i - 1]) || !is_digit(ascii[i + 1])) return std::nullopt;
    }
    return out;
}

[[noreturn]] void bad_int(std::string_view text) {
    throw ValueError("invalid literal for int() with base 10: " + repr_text(text));
}

[[noreturn]] void bad_float(std::string_view text) {
    throw ValueError("could not convert string to float: " + repr_text(text));
}

// `lower_word` must already be lower case; only ASCII letters in `text` are folded.
bool equals_nocase(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// The length of the run of ASCII digits starting at `pos`; 0 at the end of the text.
std::size_t count_digits(std::string_view text, std::size_t pos) {
    std::size_t n = 0;
    while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
    return n;
}

// number_text() split into its sign and the rest; none when it is empty.
struct SignedText {
    bool negative = false;
    std::string body;
};
std::optional<SignedText> signed_number_text(std::string_view text) {
    auto number = number_text(text);
    if (!number || number->empty()) return std::nullopt;
    const std::string_view whole = *number;
    const char sign = whole.front();
    const bool has_sign = sign == '+' || sign == '-';
    // Only one sign is removed. "+-1" leaves the body "-1", which both callers then reject.
    return SignedText{sign == '-', std::string(has_sign ? whole.substr(1) : whole)};
}

} // namespace

std::int64_t int_from_text(std::string_view text) {
    const auto number = signed_number_text(text);
    if (!number) bad_int(text);
    const std::string_view digits = number->body;
    const bool negative = number->negative;
    // Rejects a bare sign and any non-digit in the body, such as an inner space.
    if (digits.empty() || count_digits(digits, 0) != digits.size()) bad_int(text);
    // The magnitude allowed for negatives is one larger, because INT64_MIN is -(2^63).
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // magnitude * 10 + digit stays within limit exactly when magnitude <= (limit - digit) /
        // 10. Example: with the positive limit and magnitude 922337203685477580, the digit 7
        // passes, but 8 gives (limit - 8) / 10 = 922337203685477579 and throws.
        if (magnitude > (limit - digit) / 10)
            throw OverflowError("int too large to convert to int64: " + std::string(text));
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::int64_t int_from_float(double value) {
    if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
    // Truncates toward zero: -2.7 becomes -2.0.
    double whole = std::trunc(value);
    // Both bounds are powers of two, so they are exact as doubles.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
        throw OverflowError("int too large to convert to int64: " + float_repr(value));
    return static_cast<std::int64_t>(whole);
}

double float_from_text(std::string_view text) {
    const auto number = signed_number_text(text);
    if (!number) bad_float(text);
    const std::string_view body = number->body;
    const double sign = number->negative ? -1.0 : 1.0;
    if (equals_nocase(body, "inf") || equals_nocase(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // copysign sets the sign bit directly, so "-nan" yields a NaN whose sign bit is set.
    if (equals_nocase(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    // digits [. digits] [e [sign] digits], with a digit somewhere before the exponent.
    std::size_t int_digits = count_digits(body, 0), pos = int_digits, frac_digits = 0;
    if (pos < body.size() && body[pos] == '.') {
        frac_digits = count_digits(body, pos + 1);
        pos += 1 + frac_digits;
    }
    if (int_digits + frac_digits == 0) bad_float(text);
    // Where the digits and point end; used only if the value falls out of range.
    std::size_t mantissa_end = pos;
    std::int64_t exponent = 0;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) exp_negative = body[pos++] == '-';
        std::size_t exp_digits = count_digits(body, pos);
        if (exp_digits == 0) bad_float(text);
        for (std::size_t i = 0; i < exp_digits; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (body[pos + i] - '0'), 1'000'000'000'000);
        if (exp_negative) exponent = -exponent;
        pos += exp_digits;
    }
    if (pos != body.size()) bad_float(text);

    double value = 0.0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) bad_float(text);
    // On this error from_chars leaves `value` unmodified, so it is set here. `lead` becomes the
    // power of ten of the first non-zero digit. Example: "0.00123e-400" gives lead -3 and a total
    // of -403, so 0.0; "12e400" gives 1 + 400, so infinity.
    if (error == std::errc::result_out_of_range) {
        // Out of range either way: the power of ten of the leading digit tells which.
        std::string_view mantissa = body.substr(0, mantissa_end);
        std::int64_t lead = static_cast<std::int64_t>(int_digits) - 1;
        for (char c : mantissa) {
            if (c == '.') continue;
            if (c != '0') break;
            --lead;
        }
        value = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc()) {
        bad_float(text);
    }
    return sign * value;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // The builtin stores the wrapped sum and returns true when the true sum does not fit.
    if (__builtin_add_overflow(a, b, &sum)) throw OverflowError("integer sum beyond 64 bits");
    return sum;
}

// Example: saturating_add(INT64_MAX, 1) gives INT64_MAX, and saturating_add(INT64_MIN, -1) gives
// INT64_MIN.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow needs two operands of one sign.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) throw OverflowError("integer difference beyond 64 bits");
    return difference;
}

std::string grouped(std::int64_t value) {
    // The magnitude as unsigned: -INT64_MIN has no int64.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it. Example:
        // "1234567" gets commas before indexes 1 and 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace tevik::py
