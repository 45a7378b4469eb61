/*
 * Resolves YAML plain scalars to a tag and builds their values. resolve_plain picks a tag from the
 * first character and the pattern tests (is_bool, is_null, is_int, is_float, is_timestamp); the
 * construct_* functions then turn text already given that tag into a bool, int64, double, py::Date
 * or py::DateTime. Integers are built in 128-bit arithmetic clamped at ±2^100, so long digit
 * strings cannot wrap, and only the final result is checked against int64. match_timestamp serves
 * both steps: resolution checks only its shape, and construction checks field ranges and raises
 * py::ValueError.
 */
#include "tevik/yaml/scalar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tevik/py/convert.hpp"
#include "tevik/py/datetime.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::yaml::detail {

namespace {

using Wide = __int128;
// Integer arithmetic saturates here; anything this large is far outside int64 anyway.
constexpr Wide cap = static_cast<Wide>(1) << 100;

// Clamps into [-cap, cap], so adding one digit to a clamped value in python_int cannot overflow
// 128 bits.
Wide saturate(Wide value) { return value > cap ? cap : value < -cap ? -cap : value; }

// Multiplies without overflowing: if |a| > cap / |b| the product would pass cap, so ±cap is
// returned with the product's sign. With a = 2^60 and b = 2^50, cap / |b| = 2^50 < 2^60, giving
// cap. The zero test comes first, so the division never sees b == 0.
Wide mul(Wide a, Wide b) {
    if (a == 0 || b == 0) return 0;
    Wide abs_a = a < 0 ? -a : a, abs_b = b < 0 ? -b : b;
    if (abs_a > cap / abs_b) return (a < 0) != (b < 0) ? -cap : cap;
    return a * b;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_sign(char c) { return c == '-' || c == '+'; }

bool all_of(std::string_view text, bool (*pred)(char)) { return std::all_of(text.begin(), text.end(), pred); }

// Base-60 groups of the resolver: one or more ":d" or ":[0-5]d", starting at pos.
bool skip_sexagesimal(std::string_view text, std::size_t& pos) {
    std::size_t groups = 0;
    while (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (pos >= text.size() || !is_digit(text[pos])) return false;
        ++pos;
        if (pos < text.size() && is_digit(text[pos])) {
            // A two-digit group must start with 0-5: ":59" passes and ":60" fails, while a single
            // digit such as ":9" passes.
            if (text[pos - 1] > '5') return false;
            ++pos;
        }
        ++groups;
    }
    // At least one group is needed, and no third digit may follow a group, so "1:123" is rejected.
    return groups > 0 && (pos == text.size() || !is_digit(text[pos]));
}

void skip_digits_underscores(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '_')) ++pos;
}

// [eE][-+][0-9]+ up to the end.
bool exponent_tail(std::string_view text, std::size_t pos) {
    // An empty tail matches. Otherwise the exponent needs a sign: "1.0e5" fails and "1.0e+5"
    // passes.
    if (pos == text.size()) return true;
    if ((text[pos] != 'e' && text[pos] != 'E') || pos + 1 >= text.size() || !is_sign(text[pos + 1])) return false;
    pos += 2;
    return pos < text.size() && all_of(text.substr(pos), is_digit);
}

bool is_bool(std::string_view text) {
    // Only these exact spellings resolve as bool; "tRUE" stays a string.
    static constexpr std::string_view words[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                                 "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

bool is_null(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_int(std::string_view text) {
    std::string_view rest = !text.empty() && is_sign(text[0]) ? text.substr(1) : text;
    if (rest.empty()) return false;
    if (rest.size() > 2 && rest.substr(0, 2) == "0b")
        return all_of(rest.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (rest.size() > 2 && rest.substr(0, 2) == "0x")
        return all_of(rest.substr(2), [](char c) { return is_hex(c) || c == '_'; });
    // Any other leading 0 means octal digits: "0" alone passes (nothing follows) and "09" fails.
    if (rest[0] == '0') return all_of(rest.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (!is_digit(rest[0])) return false;
    std::size_t pos = 1;
    skip_digits_underscores(rest, pos);
    if (pos == rest.size()) return true;
    // Otherwise only base-60 groups may follow, up to the end: "1:30" is an int and "1:30x" is
    // not.
    return skip_sexagesimal(rest, pos) && pos == rest.size();
}

bool is_float(std::string_view text) {
    bool signed_ = !text.empty() && is_sign(text[0]);
    std::string_view rest = signed_ ? text.substr(1) : text;
    if (rest.empty()) return false;
    if (rest[0] == '.') {
        std::string_view after = rest.substr(1);
        if (after == "inf" || after == "Inf" || after == "INF") return true;
        // NaN never takes a sign, while "-.inf" is a float.
        if (after == "nan" || after == "NaN" || after == "NAN") return !signed_;
        // ".5", unsigned only; "._" also resolves to a float and then fails to convert, as in Python.
        std::size_t pos = 0;
        skip_digits_underscores(after, pos);
        return !signed_ && pos > 0 && exponent_tail(after, pos);
    }
    if (!is_digit(rest[0])) return false;
    std::size_t pos = 1;
    skip_digits_underscores(rest, pos);
    // The base-60 float form, as in "1:30.5", needs the dot after the groups and takes no
    // exponent.
    if (pos < rest.size() && rest[pos] == ':') {
        if (!skip_sexagesimal(rest, pos) || pos >= rest.size() || rest[pos] != '.') return false;
        ++pos;
        skip_digits_underscores(rest, pos);
        return pos == rest.size();
    }
    // The decimal form needs a dot: "1" and "1e+5" are not floats, but "1." is.
    if (pos >= rest.size() || rest[pos] != '.') return false;
    ++pos;
    skip_digits_underscores(rest, pos);
    return exponent_tail(rest, pos);
}

struct Stamp {
    int year = 0, month = 0, day = 0;
    bool short_date = false; // a one-digit month or day
    bool has_time = false;
    int hour = 0, minute = 0, second = 0;
    // A view into the text passed to match_timestamp, so it lives only as long as that text.
    std::string_view fraction;
    bool utc = false, has_offset = false;
    char offset_sign = '+';
    int offset_hour = 0, offset_minute = 0;
};

// YYYY-M[M]-D[D], optionally followed by a time of day ("T", "t" or blanks, H[H]:MM:SS[.f*])
// and a zone ("Z", +-H[H] or +-H[H]:MM, after optional blanks).
std::optional<Stamp> match_timestamp(std::string_view text) {
    Stamp stamp;
    std::size_t pos = 0;
    // Reads at most max_digits digits and succeeds with at least min_digits; a year takes exactly
    // four digits, so "20245-1-1" fails at the '-' that must follow.
    auto number = [&](std::size_t min_digits, std::size_t max_digits, int& out) {
        std::size_t start = pos;
        out = 0;
        while (pos < text.size() && pos - start < max_digits && is_digit(text[pos]))
            out = out * 10 + (text[pos++] - '0');
        return pos - start >= min_digits;
    };
    auto literal = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    auto blanks = [&] {
        std::size_t start = pos;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        return pos > start;
    };
    if (!number(4, 4, stamp.year) || !literal('-')) return std::nullopt;
    std::size_t month_start = pos;
    if (!number(1, 2, stamp.month) || !literal('-')) return std::nullopt;
    std::size_t day_start = pos;
    if (!number(1, 2, stamp.day)) return std::nullopt;
    // A two-digit month spans 3 characters with its dash. In "2024-1-15", day_start - month_start
    // is 2, so the date counts as short.
    stamp.short_date = day_start - month_start != 3 || pos - day_start != 2;
    if (pos == text.size()) return stamp;
    if (!literal('T') && !literal('t') && !blanks()) return std::nullopt;
    stamp.has_time = true;
    // The hour may have one digit ("1:05:00"); minutes and seconds need two.
    if (!number(1, 2, stamp.hour) || !literal(':') || !number(2, 2, stamp.minute) || !literal(':') ||
        !number(2, 2, stamp.second))
        return std::nullopt;
    // A dot with no digits after it is accepted and leaves the fraction empty.
    if (literal('.')) {
        std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        stamp.fraction = text.substr(start, pos - start);
    }
    if (pos == text.size()) return stamp;
    // Blanks may come before the zone only; text that does not end with a zone is rejected below.
    blanks();
    if (literal('Z')) {
        stamp.utc = true;
    } else if (pos < text.size() && is_sign(text[pos])) {
        stamp.offset_sign = text[pos++];
        stamp.has_offset = true;
        if (!number(1, 2, stamp.offset_hour)) return std::nullopt;
        // The ":MM" part is optional, but once a colon appears, two minute digits must follow.
        if (literal(':') && !number(2, 2, stamp.offset_minute)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return stamp;
}

bool is_timestamp(std::string_view text) {
    auto stamp = match_timestamp(text);
    // A date without a time needs two-digit month and day, so "2024-1-5" stays a string while
    // "2024-1-5 1:00:00" is a timestamp.
    return stamp && (stamp->has_time || !stamp->short_date);
}

std::string without_underscores(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '_') out += c;
    return out;
}

// int(text, base) for text without '_': blanks around, a sign, the base's own prefix.
Wide python_int(std::string_view original, int base) {
    std::string text = py::strip(original);
    auto fail = [&]() -> Wide {
        throw py::ValueError("invalid literal for int() with base " + std::to_string(base) + ": " +
                             py::repr_text(original));
    };
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && is_sign(text[pos])) negative = text[pos++] == '-';
    if (text.size() - pos >= 2 && text[pos] == '0') {
        // OR-ing 0x20 turns an uppercase letter lowercase, so "0X1F" takes the same prefix as
        // "0x1f".
        char prefix = static_cast<char>(text[pos + 1] | 0x20);
        if ((base == 2 && prefix == 'b') || (base == 8 && prefix == 'o') || (base == 16 && prefix == 'x')) pos += 2;
    }
    if (pos == text.size()) return fail();
    Wide value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        // Letters map to 10..35 and every other character to 99, which exceeds every base; '8'
        // fails in base 8 because 8 >= 8.
        int digit = is_digit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
        if (digit >= base) return fail();
        // Clamping keeps the value in range however long the digits run, so overflow shows up only
        // at construct_int's int64 check.
        value = saturate(mul(value, base) + digit);
    }
    return negative ? -value : value;
}

// "1:30" gives {"1", "30"}, and a colon at either end gives an empty part.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        if (pos == text.size() || text[pos] == ':') {
            parts.push_back(text.substr(start, pos - start));
            start = pos + 1;
        }
    }
    return parts;
}

[[noreturn]] void bad_date(const std::string& what) { throw py::ValueError(what); }

} // namespace

// The first character picks the candidate tests. For 'n'/'N', bool is tried before null, so "no"
// is a bool and "null" is null; for digits, float is tried before int and timestamp.
Tag resolve_plain(std::string_view text) {
    if (text.empty()) return Tag::Null;
    switch (text[0]) {
        case 'y':
        case 'Y':
        case 't':
        case 'T':
        case 'f':
        case 'F':
        case 'o':
        case 'O':
            return is_bool(text) ? Tag::Bool : Tag::Str;
        case 'n':
        case 'N':
            return is_bool(text) ? Tag::Bool : is_null(text) ? Tag::Null : Tag::Str;
        case '~':
            return text.size() == 1 ? Tag::Null : Tag::Str;
        case '<':
            return text == "<<" ? Tag::Merge : Tag::Str;
        case '=':
            return text.size() == 1 ? Tag::Value : Tag::Str;
        case '.':
            return is_float(text) ? Tag::Float : Tag::Str;
        case '-':
        case '+':
            return is_float(text) ? Tag::Float : is_int(text) ? Tag::Int : Tag::Str;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return is_float(text)       ? Tag::Float
                   : is_int(text)       ? Tag::Int
                   : is_timestamp(text) ? Tag::Timestamp
                                        : Tag::Str;
        default:
            return Tag::Str;
    }
}

// Matching ignores case here, while resolution accepts only the three spellings of each word.
bool construct_bool(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered == "yes" || lowered == "true" || lowered == "on") return true;
    if (lowered == "no" || lowered == "false" || lowered == "off") return false;
    throw py::ValueError("not a boolean: " + py::repr_text(text));
}

std::int64_t construct_int(std::string_view text) {
    std::string value = without_underscores(text);
    if (value.empty() || (is_sign(value[0]) && value.size() == 1))
        throw py::ValueError("invalid literal for int() with base 10: " + py::repr_text(text));
    int sign = value[0] == '-' ? -1 : 1;
    std::string_view digits(value);
    if (is_sign(digits[0])) digits.remove_prefix(1);
    Wide result = 0;
    // "0" is taken as zero before the leading-zero branch below reads it as octal.
    if (digits == "0") {
        result = 0;
    } else if (digits.starts_with("0b")) {
        result = python_int(digits.substr(2), 2);
    } else if (digits.starts_with("0x")) {
        result = python_int(digits.substr(2), 16);
    } else if (digits[0] == '0') {
        result = python_int(digits, 8);
    } else if (digits.find(':') != std::string_view::npos) {
        auto parts = split_colons(digits);
        Wide base = 1;
        // Parts are read from the right, each weighted by the next power of 60: "1:30" gives 30*1
        // + 1*60 = 90.
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
            result = saturate(result + mul(python_int(*part, 10), base));
            base = saturate(base * 60);
        }
    } else {
        result = python_int(digits, 10);
    }
    // The sign is applied after the digits are read: "-0x10" gives -16.
    result *= sign;
    if (result < std::numeric_limits<std::int64_t>::min() || result > std::numeric_limits<std::int64_t>::max())
        throw py::OverflowError("integer beyond 64 bits: " + py::repr_text(text));
    return static_cast<std::int64_t>(result);
}

double construct_float(std::string_view text) {
    std::string value = without_underscores(text);
    // Lowercasing lets ".INF", ".Inf" and ".NaN" match the checks below.
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (value.empty()) throw py::ValueError("could not convert string to float: ''");
    double sign = value[0] == '-' ? -1.0 : 1.0;
    std::string_view rest(value);
    if (is_sign(rest[0])) rest.remove_prefix(1);
    if (rest == ".inf") return sign * std::numeric_limits<double>::infinity();
    // NaN takes no sign.
    if (rest == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (rest.find(':') != std::string_view::npos) {
        auto parts = split_colons(rest);
        double base = 1.0, result = 0.0;
        // Parts are weighted by powers of 60 from the right: "1:30.5" gives 30.5 + 1*60 = 90.5.
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
            result += py::float_from_text(*part) * base;
            base *= 60;
        }
        return sign * result;
    }
    return sign * py::float_from_text(rest);
}

Node construct_timestamp(std::string_view text) {
    auto stamp = match_timestamp(text);
    if (!stamp) throw py::ValueError("not a timestamp: " + py::repr_text(text));
    // Stays empty when the text has no zone, which gives a naive date-time.
    std::optional<int> offset;
    if (stamp->has_offset) {
        int seconds = stamp->offset_hour * 3600 + stamp->offset_minute * 60;
        // Offsets of 24 hours or more are rejected: "+05:30" gives 19800 seconds, and "+24" fails.
        if (seconds >= 86400)
            bad_date("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)");
        offset = stamp->offset_sign == '-' ? -seconds : seconds;
    } else if (stamp->utc) {
        offset = 0;
    }
    // Year 0 is rejected; the four-digit match already rules out larger years.
    if (stamp->year < 1) bad_date("year " + std::to_string(stamp->year) + " is out of range");
    if (stamp->month < 1 || stamp->month > 12) bad_date("month must be in 1..12");
    if (stamp->day < 1 || stamp->day > py::days_in_month(stamp->year, stamp->month))
        bad_date("day is out of range for month");
    // A date alone skips the time checks and never uses the offset.
    if (!stamp->has_time) return Node(py::Date{stamp->year, stamp->month, stamp->day});
    if (stamp->hour > 23) bad_date("hour must be in 0..23");
    if (stamp->minute > 59) bad_date("minute must be in 0..59");
    if (stamp->second > 59) bad_date("second must be in 0..59");
    // Microseconds: the first six digits, padded; later digits are dropped.
    int micro = 0;
    // ".5" gives 500000 and ".1234567" gives 123456.
    for (std::size_t i = 0; i < 6; ++i)
        micro = micro * 10 + (i < stamp->fraction.size() ? stamp->fraction[i] - '0' : 0);
    return Node(
        py::DateTime{stamp->year, stamp->month, stamp->day, stamp->hour, stamp->minute, stamp->second, micro, offset});
}

} // namespace tevik::yaml::detail
