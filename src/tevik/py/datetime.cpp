/*
 * Implements Python-style date and time helpers: proleptic Gregorian day counting,
 * isoformat/str/strftime formatting, strptime parsing, and conversion between POSIX timestamps and
 * DateTime. days_from_civil and civil_from_days map dates to and from a day count in which
 * 1970-01-01 is 0. utc_microseconds, difference, the weekday and day-of-year build on those
 * counts. strptime turns its format into tokens, and a backtracking Matcher tries each directive's
 * candidate lengths in the order Python's regular expression would, keeping the matched text per
 * directive letter. The fields are then built from those captures and validated. Local-time
 * conversions use localtime_r and mktime, so they follow the process's time zone.
 */
#include "tevik/py/datetime.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::py {

namespace {

constexpr std::int64_t micro_per_second = 1'000'000;
constexpr std::int64_t micro_per_day = 86'400 * micro_per_second;

constexpr const char* month_abbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* month_name[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
// Index 0 is Sunday, matching strftime's weekday(), which gives 4 for 1970-01-01, a Thursday.
constexpr const char* day_abbr[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* day_name[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Floor division and its non-negative remainder, safe for INT64_MIN.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
// Example: floor_div(-1, 86400) is -1 and floor_mod(-1, 86400) is 86399, so one second before the
// epoch is 1969-12-31 23:59:59.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a % b + (a % b < 0 ? b : 0); }

// The date of a day count of days_from_civil.
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
    // Counts years from March so that a leap day falls at the end of a year. Traced for days = 0:
    // era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 369 + 1600 +
    // 1 = 1970.
    days += 719468;
    std::int64_t era = floor_div(days, 146097);
    std::int64_t doe = days - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year of the March-based year.
    year = yoe + era * 400 + (month <= 2);
}

std::string format_datetime(const DateTime& value, char sep) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", value.year, value.month, value.day, sep,
                          value.hour, value.minute, value.second);
    // snprintf returns the length written, so the string takes exactly the date and time part.
    std::string out(text, static_cast<std::size_t>(n));
    if (value.microsecond != 0) {
        std::snprintf(text, sizeof text, ".%06d", value.microsecond);
        out += text;
    }
    // Example: an offset of -19800 gives "-05:30", and 3661 gives "+01:01:01"; seconds appear only
    // when they are non-zero.
    if (value.utcoffset) {
        int offset = *value.utcoffset;
        char sign = offset < 0 ? '-' : '+';
        offset = std::abs(offset);
        std::snprintf(text, sizeof text, "%c%02d:%02d", sign, offset / 3600, offset / 60 % 60);
        out += text;
        if (offset % 60 != 0) {
            std::snprintf(text, sizeof text, ":%02d", offset % 60);
            out += text;
        }
    }
    return out;
}

void check_month(int month) {
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
}

// The UTC branch does its own floor arithmetic, so negative timestamps work. The local branch
// hands the work to localtime_r. Both then check the year.
DateTime from_epoch(std::int64_t seconds, int microsecond, bool utc) {
    DateTime out;
    std::int64_t year = 0;
    if (utc) {
        civil_from_days(floor_div(seconds, 86400), year, out.month, out.day);
        std::int64_t rest = floor_mod(seconds, 86400);
        out.hour = static_cast<int>(rest / 3600);
        out.minute = static_cast<int>(rest / 60 % 60);
        out.second = static_cast<int>(rest % 60);
        out.utcoffset = 0;
    } else {
        // Checked before the narrowing cast to time_t.
        if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max())
            throw OverflowError("timestamp out of range for platform time_t");
        time_t when = static_cast<time_t>(seconds);
        tm fields{};
        if (localtime_r(&when, &fields) == nullptr) throw OverflowError("timestamp out of range for platform time_t");
        year = std::int64_t{fields.tm_year} + 1900;
        out.month = fields.tm_mon + 1;
        out.day = fields.tm_mday;
        out.hour = fields.tm_hour;
        out.minute = fields.tm_min;
        out.second = std::min(fields.tm_sec, 59); // a leap second folds into :59
    }
    // Both branches reach this check; for example, seconds before year 1 raise ValueError here.
    if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
    out.year = static_cast<int>(year);
    out.microsecond = microsecond;
    return out;
}

// ---- strptime -------------------------------------------------------------------------

struct Token {
    // A run of white space in the format becomes one space token.
    enum Kind { literal, space, directive } kind;
    char32_t code; // the literal code point or the directive letter
};

// Folds ASCII letters only; other code points compare exactly.
char32_t fold(char32_t code) { return code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code; }

// False past the end of the text, so patterns never read out of bounds.
bool digit_at(std::string_view text, std::size_t pos, char low = '0', char high = '9') {
    return pos < text.size() && text[pos] >= low && text[pos] <= high;
}

// The lengths a directive's pattern can match at `pos`, in the order Python's regular
// expression tries its alternatives (the first full match wins, as there).
std::vector<std::size_t> candidates(char32_t directive, std::string_view text, std::size_t pos) {
    // An empty result means the directive cannot match at `pos`. Longer alternatives come first,
    // as in the alternation comments below.
    std::vector<std::size_t> out;
    auto d = [&](std::size_t i, char low = '0', char high = '9') { return digit_at(text, pos + i, low, high); };
    auto at = [&](std::size_t i, char c) { return pos + i < text.size() && text[pos + i] == c; };
    switch (directive) {
        case 'Y':
            if (d(0) && d(1) && d(2) && d(3)) out.push_back(4);
            break;
        case 'm': // 1[0-2]|0[1-9]|[1-9]
            // Example: "12" gives {2, 1}. "13" gives only {1}, which leaves "3" for the next
            // token.
            if ((at(0, '1') && d(1, '0', '2')) || (at(0, '0') && d(1, '1', '9'))) out.push_back(2);
            if (d(0, '1', '9')) out.push_back(1);
            break;
        case 'd': // 3[01]|[12]\d|0[1-9]|[1-9]| [1-9]
            if ((at(0, '3') && d(1, '0', '1')) || (d(0, '1', '2') && d(1)) || (at(0, '0') && d(1, '1', '9')))
                out.push_back(2);
            if (d(0, '1', '9')) out.push_back(1);
            // A blank-padded day such as " 5" captures both characters; to_int skips the blank.
            if (at(0, ' ') && d(1, '1', '9')) out.push_back(2);
            break;
        case 'H': // 2[0-3]|[01]\d|\d
            // "24" yields only length 1, the "2".
            if ((at(0, '2') && d(1, '0', '3')) || (d(0, '0', '1') && d(1))) out.push_back(2);
            if (d(0)) out.push_back(1);
            break;
        case 'M': // [0-5]\d|\d
            if (d(0, '0', '5') && d(1)) out.push_back(2);
            if (d(0)) out.push_back(1);
            break;
        case 'S': // 6[01]|[0-5]\d|\d
            // 60 and 61 match here; strptime rejects any second above 59 afterwards.
            if ((at(0, '6') && d(1, '0', '1')) || (d(0, '0', '5') && d(1))) out.push_back(2);
            if (d(0)) out.push_back(1);
            break;
        case 'f': // [0-9]{1,6}, greedy
            // Example: "123" gives {3, 2, 1}.
            for (std::size_t n = 6; n >= 1; --n) {
                bool all = true;
                for (std::size_t i = 0; i < n && all; ++i) all = d(i);
                if (all) out.push_back(n);
            }
            break;
        // Forms with colons are tried before those without, and within each, the seconds forms
        // (first with a fraction) come before plain hours and minutes. "Z" comes last. Example:
        // "+05:30" gives {6}, and "+0530" gives {5}.
        case 'z': { // [+-]\d\d:?[0-5]\d(:?[0-5]\d(\.\d{1,6})?)?|Z
            if ((at(0, '+') || at(0, '-')) && d(1) && d(2)) {
                for (std::size_t colon1 : {1u, 0u}) {
                    if (colon1 && !at(3, ':')) continue;
                    std::size_t minutes = 3 + colon1;
                    if (!(d(minutes, '0', '5') && d(minutes + 1))) continue;
                    std::size_t after_minutes = minutes + 2;
                    for (std::size_t colon2 : {1u, 0u}) {
                        if (colon2 && !at(after_minutes, ':')) continue;
                        std::size_t secs = after_minutes + colon2;
                        if (!(d(secs, '0', '5') && d(secs + 1))) continue;
                        std::size_t after_secs = secs + 2;
                        if (at(after_secs, '.'))
                            for (std::size_t n = 6; n >= 1; --n) {
                                bool all = true;
                                for (std::size_t i = 0; i < n && all; ++i) all = d(after_secs + 1 + i);
                                if (all) out.push_back(after_secs + 1 + n);
                            }
                        out.push_back(after_secs);
                    }
                    out.push_back(after_minutes);
                }
            }
            if (at(0, 'Z')) out.push_back(1);
            break;
        }
        case 'b':
            for (const char* name : month_abbr) {
                // At most one abbreviation can match, as the twelve differ in their first three
                // letters. A full name such as "January" matches only "Jan" and leaves "uary" for
                // the next token.
                bool same = pos + 3 <= text.size();
                for (std::size_t i = 0; i < 3 && same; ++i)
                    same = fold(static_cast<unsigned char>(text[pos + i])) == fold(static_cast<unsigned char>(name[i]));
                if (same) out.push_back(3);
            }
            break;
        case '%':
            if (at(0, '%')) out.push_back(1);
            break;
    }
    return out;
}

struct Matcher {
    std::string_view text;
    const std::vector<Token>& tokens;
    // Indexed by directive letter, which strptime limits to ASCII. A default view has null data,
    // and strptime's field() reads that as absent. Captures from failed branches are overwritten
    // as the successful path is retried, and for a repeated letter the later occurrence wins.
    std::string_view captures[128] = {};

    // First match in the regular expression's search order; the text need not be used up.
    std::optional<std::size_t> match(std::size_t index, std::size_t pos) {
        // Succeeds at the current position; strptime checks for leftover text itself.
        if (index == tokens.size()) return pos;
        const Token& token = tokens[index];
        switch (token.kind) {
            case Token::literal: {
                if (pos >= text.size()) return std::nullopt;
                auto unit = decode_utf8(text, pos);
                // Literals compare case-insensitively for ASCII letters.
                if (fold(unit.code) != fold(token.code)) return std::nullopt;
                return match(index + 1, pos + unit.size);
            }
            case Token::space: {
                // Needs at least one white-space code point and tries the longest run first.
                std::vector<std::size_t> ends;
                for (std::size_t at = pos; at < text.size();) {
                    auto unit = decode_utf8(text, at);
                    if (!is_space(unit.code)) break;
                    at += unit.size;
                    ends.push_back(at);
                }
                for (auto it = ends.rbegin(); it != ends.rend(); ++it)
                    if (auto end = match(index + 1, *it)) return end;
                return std::nullopt;
            }
            case Token::directive:
                for (std::size_t length : candidates(token.code, text, pos)) {
                    captures[token.code] = text.substr(pos, length);
                    if (auto end = match(index + 1, pos + length)) return end;
                }
                return std::nullopt;
        }
        // Reached only if a new kind is added without a case.
        return std::nullopt;
    }
};

// Digits the matcher accepted; %d may bring a leading blank (" 2").
int to_int(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        if (c != ' ') value = value * 10 + (c - '0');
    return value;
}

// `found` is one of the shapes candidates() yields for %z. The colons must be consistent:
// "+05:3015" and "+0530:15" raise, while "+05:30:15" becomes "+053015".
int parse_offset(std::string_view found) {
    if (found == "Z") return 0;
    std::string z(found);
    auto inconsistent = [&] { return ValueError("Inconsistent use of : in " + std::string(found)); };
    if (z[3] == ':') {
        z.erase(3, 1);
        if (z.size() > 5) {
            if (z[5] != ':') throw inconsistent();
            z.erase(5, 1);
        }
    } else if (z.find(':') != std::string::npos) {
        throw inconsistent();
    }
    // Example: "+0530" gives 5 * 3600 + 30 * 60 = 19800.
    int seconds = to_int(z.substr(1, 2)) * 3600 + to_int(z.substr(3, 2)) * 60;
    if (z.size() > 5) seconds += to_int(z.substr(5, 2));
    // With colons removed, the fraction's digits start at index 8, after the '.' at 7. An all-zero
    // fraction is accepted.
    if (z.size() > 8 && to_int(z.substr(8)) != 0)
        throw ValueError("fractional seconds in a UTC offset are not supported: " + std::string(found));
    // Hours can read up to 99, so any total of 24 hours or more is rejected here.
    if (seconds >= 86400)
        throw ValueError(
            "offset must be a timedelta strictly between -timedelta(hours=24) and "
            "timedelta(hours=24), not " +
            std::string(found) + ".");
    return z[0] == '-' ? -seconds : seconds;
}

} // namespace

// Example: 1900 is not a leap year, while 2000 and 2024 are.
bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(std::int64_t year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` must be 1..12, since it indexes the table directly.
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Treats January and February as months of the previous year. Example: 1970-01-01 gives era 4, yoe
// 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2;
    std::int64_t era = floor_div(year, 400);
    std::int64_t yoe = year - era * 400;
    std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string isoformat(const Date& value) {
    char text[32];
    // Years below 1000 are zero-padded to four digits.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", value.year, value.month, value.day);
    return text;
}

std::string isoformat(const DateTime& value) { return format_datetime(value, 'T'); }

std::string str(const DateTime& value) { return format_datetime(value, ' '); }

std::string str_timedelta(std::int64_t microseconds) {
    // The days are floored, so the remainder is never negative. Example: -1 microsecond gives "-1
    // day, 23:59:59.999999".
    std::int64_t days = floor_div(microseconds, micro_per_day);
    std::int64_t rest = floor_mod(microseconds, micro_per_day);
    std::int64_t seconds = rest / micro_per_second, micro = rest % micro_per_second;
    char text[96];
    std::string out;
    if (days != 0) {
        std::snprintf(text, sizeof text, "%lld day%s, ", static_cast<long long>(days),
                      days == 1 || days == -1 ? "" : "s");
        out += text;
    }
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    out += text;
    if (micro != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micro));
        out += text;
    }
    return out;
}

std::int64_t difference(const DateTime& a, const DateTime& b) {
    // Naive values on both sides are compared as if their offset were 0.
    if (a.utcoffset.has_value() != b.utcoffset.has_value())
        throw TypeError("can't subtract offset-naive and offset-aware datetimes");
    return utc_microseconds(a) - utc_microseconds(b);
}

std::int64_t utc_microseconds(const DateTime& value) {
    // Years 1..9999 keep every term far inside 64 bits.
    const std::int64_t seconds = days_from_civil(value.year, value.month, value.day) * 86400 + value.hour * 3600 +
                                 value.minute * 60 + value.second - value.utcoffset.value_or(0);
    return seconds * micro_per_second + value.microsecond;
}

std::int64_t timedelta_microseconds(double seconds) {
    if (std::isnan(seconds)) throw ValueError("cannot convert float NaN to integer");
    double whole = 0.0;
    // modf gives the whole and fractional parts the same sign. nearbyint rounds the microseconds
    // in the current rounding mode.
    double fraction = std::modf(seconds, &whole);
    // |whole| below 2^53 / 1e6 keeps whole * 1e6 exact and inside int64.
    constexpr double limit = 9'000'000'000'000.0;
    // The negated test also rejects infinities.
    if (!(std::fabs(whole) < limit)) throw OverflowError("timedelta out of range: " + float_repr(seconds));
    return static_cast<std::int64_t>(whole) * micro_per_second +
           static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));
}

// Copies the format byte by byte. Only the directives in the switch are known; any other raises
// ValueError.
std::string strftime(const DateTime& value, std::string_view format) {
    std::string out;
    char text[32];
    auto put = [&](const char* pattern, long long number) {
        std::snprintf(text, sizeof text, pattern, number);
        out += text;
    };
    auto weekday = [&] {
        return static_cast<int>(floor_mod(days_from_civil(value.year, value.month, value.day) + 4, 7));
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i == format.size()) throw ValueError("stray % at the end of format '" + std::string(format) + "'");
        switch (format[i]) {
            case 'Y':
                put("%lld", value.year);
                break; // unpadded below 1000, as glibc prints it
            case 'y':
                // Example: year 2024 gives "24".
                put("%02lld", floor_mod(value.year, 100));
                break;
            case 'm':
                put("%02lld", value.month);
                break;
            case 'd':
                put("%02lld", value.day);
                break;
            case 'H':
                put("%02lld", value.hour);
                break;
            case 'M':
                put("%02lld", value.minute);
                break;
            case 'S':
                put("%02lld", value.second);
                break;
            case 'f':
                put("%06lld", value.microsecond);
                break;
            case 'j':
                // One-based day of year: 1 February gives 032.
                put("%03lld",
                    days_from_civil(value.year, value.month, value.day) - days_from_civil(value.year, 1, 1) + 1);
                break;
            case 'b':
                // Checked before indexing, since the month comes from the caller's value.
                check_month(value.month);
                out += month_abbr[value.month - 1];
                break;
            case 'B':
                check_month(value.month);
                out += month_name[value.month - 1];
                break;
            case 'a':
                out += day_abbr[weekday()];
                break;
            case 'A':
                out += day_name[weekday()];
                break;
            case 'z':
                // Written without colons, for example "-0530". A naive value writes nothing.
                if (value.utcoffset) {
                    int offset = *value.utcoffset;
                    out += offset < 0 ? '-' : '+';
                    offset = std::abs(offset);
                    put("%02lld", offset / 3600);
                    put("%02lld", offset / 60 % 60);
                    if (offset % 60 != 0) put("%02lld", offset % 60);
                }
                break;
            case '%':
                out += '%';
                break;
            default:
                throw ValueError(std::string("unsupported directive '%") + format[i] + "' in format '" +
                                 std::string(format) + "'");
        }
    }
    return out;
}

DateTime strptime(std::string_view text, std::string_view format) {
    std::vector<Token> tokens;
    for (std::size_t pos = 0; pos < format.size();) {
        auto unit = decode_utf8(format, pos);
        pos += unit.size;
        if (is_space(unit.code)) {
            // Consecutive white space in the format collapses into one space token.
            if (tokens.empty() || tokens.back().kind != Token::space) tokens.push_back({Token::space, ' '});
        } else if (unit.code != '%') {
            tokens.push_back({Token::literal, unit.code});
        } else if (pos == format.size()) {
            throw ValueError("stray % in format '" + std::string(format) + "'");
        } else {
            auto letter = decode_utf8(format, pos);
            pos += letter.size;
            // The code > 0x7F test catches code points that the cast to char would truncate to an
            // allowed letter.
            if (std::string_view("YmdHMSfzb%").find(static_cast<char>(letter.code)) == std::string_view::npos ||
                letter.code > 0x7F) {
                std::string name;
                append_utf8(name, letter.code);
                throw ValueError("'" + name + "' is a bad directive in format '" + std::string(format) + "'");
            }
            tokens.push_back({Token::directive, letter.code});
        }
    }

    Matcher matcher{text, tokens};
    // Matches from the first token at the start of the text. Only a prefix must match, so the
    // leftover check follows.
    auto end = matcher.match(0, 0);
    if (!end) throw ValueError("time data " + repr_text(text) + " does not match format " + repr_text(format));
    if (*end != text.size()) throw ValueError("unconverted data remains: " + std::string(text.substr(*end)));

    // Unmatched fields take the defaults passed below, for example year 1900 and month 1.
    auto field = [&](char letter, int fallback) {
        auto found = matcher.captures[static_cast<unsigned char>(letter)];
        return found.data() ? to_int(found) : fallback;
    };
    DateTime out;
    out.year = field('Y', 1900);
    out.month = field('m', 1);
    // Applied after %m, so a month name overrides a month number when both appear.
    if (auto name = matcher.captures[static_cast<unsigned char>('b')]; name.data())
        for (int i = 0; i < 12; ++i)
            if (fold(static_cast<unsigned char>(name[0])) == fold(static_cast<unsigned char>(month_abbr[i][0])) &&
                fold(static_cast<unsigned char>(name[1])) == fold(static_cast<unsigned char>(month_abbr[i][1])) &&
                fold(static_cast<unsigned char>(name[2])) == fold(static_cast<unsigned char>(month_abbr[i][2])))
                out.month = i + 1;
    out.day = field('d', 1);
    out.hour = field('H', 0);
    out.minute = field('M', 0);
    out.second = field('S', 0);
    if (auto fraction = matcher.captures[static_cast<unsigned char>('f')]; fraction.data())
        out.microsecond = to_int(std::string(fraction) + std::string(6 - fraction.size(), '0'));
    if (auto offset = matcher.captures[static_cast<unsigned char>('z')]; offset.data())
        out.utcoffset = parse_offset(offset);

    // Only "%Y" as "0000" can give a year below 1.
    if (out.year < 1) throw ValueError("year 0 is out of range");
    // Example: "02-29" with no year is checked against 1900, which is not a leap year, and is
    // rejected.
    if (out.day > days_in_month(out.year, out.month)) throw ValueError("day is out of range for month");
    if (out.second > 59) throw ValueError("second must be in 0..59");
    return out;
}

DateTime from_timestamp(double epoch, bool utc) {
    if (std::isnan(epoch)) throw ValueError("Invalid value NaN (not a number)");
    double whole = 0.0;
    // Rounds to the nearest microsecond, then carries so that micro stays in 0..999999. Example:
    // -0.25 becomes whole -1 with micro 750000, which is 23:59:59.750000 the day before the epoch
    // in UTC.
    double micro = std::nearbyint(std::modf(epoch, &whole) * 1e6);
    if (micro >= 1e6) {
        micro -= 1e6;
        whole += 1.0;
    } else if (micro < 0) {
        micro += 1e6;
        whole -= 1.0;
    }
    // 2^63 is exact as a double; the range check comes before the cast.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
        throw OverflowError("timestamp out of range for platform time_t");
    auto seconds = static_cast<std::int64_t>(whole);
    // Far outside years 1..9999 the calendar arithmetic itself could overflow.
    constexpr std::int64_t far = std::int64_t{1} << 50;
    // The limit is 2^50 seconds.
    if (seconds > far || seconds < -far) throw ValueError("year is out of range");
    return from_epoch(seconds, static_cast<int>(micro), utc);
}

double timestamp(const DateTime& value) {
    if (value.year < 1 || value.year > 9999)
        throw ValueError("year " + std::to_string(value.year) + " is out of range");
    // Aware values need no zone rules; a naive value is read as local time by mktime.
    if (value.utcoffset) return static_cast<double>(utc_microseconds(value)) / 1e6;
    tm fields{};
    fields.tm_year = value.year - 1900;
    fields.tm_mon = value.month - 1;
    fields.tm_mday = value.day;
    fields.tm_hour = value.hour;
    fields.tm_min = value.minute;
    fields.tm_sec = value.second;
    fields.tm_isdst = -1; // let the zone rules decide
    fields.tm_wday = -1;
    const time_t when = mktime(&fields);
    // mktime sets tm_wday only on success, and -1 is also a valid time_t, so the unchanged
    // sentinel marks failure.
    if (fields.tm_wday == -1) throw OverflowError("timestamp out of range for platform time_t");
    return static_cast<double>(static_cast<std::int64_t>(when) * micro_per_second + value.microsecond) / 1e6;
}

DateTime now() {
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    // Nanoseconds are truncated to microseconds; the result is local time.
    return from_epoch(clock.tv_sec, static_cast<int>(clock.tv_nsec / 1000), false);
}

} // namespace tevik::py
