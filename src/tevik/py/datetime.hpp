#pragma once
// Calendar values as documents carry them (YAML timestamps) and as log lines show them.
#include <optional>
#include <string>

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

// "YYYY-MM-DD".
std::string isoformat(const Date& value);
// "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]": the fraction only when non-zero.
std::string isoformat(const DateTime& value);

} // namespace tevik::py
