#pragma once
// Calendar values as documents carry them (YAML timestamps) and as log lines show them,
// with Python's datetime rules for text, parsing and epoch conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevik::py {

struct Date {
    int year = 1970, month = 1, day = 1;
    bool operator==(const Date&) const = default;
};

struct DateTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    // Offset east of UTC in seconds; empty for a naive value.
    std::optional<int> utcoffset;
    bool operator==(const DateTime&) const = default;
};

// The proleptic Gregorian calendar.
// is_leap(2000) and is_leap(2024) hold; is_leap(1900) does not.
bool is_leap(std::int64_t year);
// The days of `month` (1 to 12) in `year`: days_in_month(2024, 2) == 29.
int days_in_month(std::int64_t year, int month);
// Days since 1970-01-01, negative before it: days_from_civil(1969, 12, 31) == -1. A day past
// its month's end counts on into the next month.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// "YYYY-MM-DD".
std::string isoformat(const Date& value);
// "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]": the fraction only when non-zero.
std::string isoformat(const DateTime& value);
// str(datetime): isoformat with a blank for the "T": "2021-05-12 10:00:00.123000+02:00".
std::string str(const DateTime& value);

// str(timedelta) of a duration in microseconds: "0:00:01", "1 day, 0:00:00",
// "-1 day, 23:59:59.500000", "-2 days, 23:59:59".
std::string str_timedelta(std::int64_t microseconds);
// a - b, the timedelta of two date-times, in microseconds: both naive, or both aware (their
// offsets are taken out first). A naive and an aware value raise TypeError, as in Python.
// difference(2021-05-12 10:00:00.500, 2021-05-12 10:00:01) == -500000.
std::int64_t difference(const DateTime& a, const DateTime& b);
// Microseconds since the epoch of the fields less the offset (a naive value's fields read
// as UTC); years 1 to 9999. 1970-01-01T01:00:00.5+01:00 gives 500000.
std::int64_t utc_microseconds(const DateTime& value);
// timedelta(seconds=value) in microseconds, rounded half to even as Python does.
// NaN raises ValueError; a duration beyond int64 microseconds raises OverflowError.
std::int64_t timedelta_microseconds(double seconds);

// datetime.strftime in the C locale. Supports %Y %m %d %H %M %S %f %z %% %b %B %a %A %y %j;
// any other directive raises ValueError. %z is "+HHMM" ("+HHMMSS" with seconds), "" when naive.
std::string strftime(const DateTime& value, std::string_view format);

// datetime.strptime: the whole text must match and the fields must form a valid date-time,
// else ValueError. Supports %Y %m %d %H %M %S %f (1-6 digits) %z (+HHMM, +HH:MM, Z) %b %%;
// white space in the format matches one or more white space characters, and letters match
// in either case. Fields not in the format default to 1900-01-01 00:00:00.
DateTime strptime(std::string_view text, std::string_view format);

// datetime.fromtimestamp(epoch) as naive local time, or with utc set, the UTC fields with a
// zero offset. Rounds to the microsecond half to even. NaN or a year outside 1..9999 raises
// ValueError, an epoch beyond time_t OverflowError.
DateTime from_timestamp(double epoch, bool utc = false);
// datetime.timestamp(): epoch seconds; a naive value is taken as local time.
double timestamp(const DateTime& value);
// datetime.now(): the local time, naive.
DateTime now();

} // namespace tevik::py
