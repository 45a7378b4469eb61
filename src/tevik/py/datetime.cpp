#include "tevik/py/datetime.hpp"

#include <cstdio>
#include <cstdlib>

namespace tevik::py {

std::string isoformat(const Date& value) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", value.year, value.month, value.day);
    return text;
}

std::string isoformat(const DateTime& value) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", value.year, value.month,
                          value.day, value.hour, value.minute, value.second);
    std::string out(text, static_cast<std::size_t>(n));
    if (value.microsecond != 0) {
        std::snprintf(text, sizeof text, ".%06d", value.microsecond);
        out += text;
    }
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

} // namespace tevik::py
