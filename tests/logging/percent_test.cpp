/*
 * Checks percent_format, which applies Python's % formatting to JSON arguments. The tests cover
 * conversions, flags, width, precision, "*" arguments and parenthesized mapping keys. Each failure
 * must carry Python's message and one of four py exception kinds. The file also checks how
 * LogRecord::getMessage treats its arguments. Last, it checks that a PercentTemplate parsed once
 * gives the same text or failure as percent_format with the same field lookup.
 */
#include "tevik/logging/percent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/failure.hpp"
#include "tevik/logging/record.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::logging {
namespace {

struct Case {
    const char* fmt;
    Json args;
    const char* expected;
};

TEST(PercentFormat, ConvertsLikePython) {
    // Notable cases: width counts code points, so the two-byte "é" gets two spaces to reach width
    // 3. The 0 flag does nothing for %s. Floats print in their shortest form, with an exponent
    // from 1e16 up. %r picks double quotes when the text holds a single quote, and %a escapes
    // non-ASCII characters. %d truncates 3.9 to 3 and turns true into 1. A negative "*" width such
    // as -3 left-justifies. Keys may contain balanced parentheses, as in "c(x)". A bare string
    // argument counts as one argument.
    const Case cases[] = {
        {"%s", {"x"}, "x"},
        {"%5s|%-5s|", {"ab", "cd"}, "   ab|cd   |"},
        {"%.2s|%3s|", {"abcdef", "\xC3\xA9"}, "ab|  \xC3\xA9|"},
        {"%05s", {"ab"}, "   ab"},
        {"%s %s %s %s", {nullptr, true, 1.0, Json::array({1, "a"})}, "None True 1.0 [1, 'a']"},
        {"%s|%s|%s|%s", {1e16, 0.1, 1e-5, 123456789012345678.0}, "1e+16|0.1|1e-05|1.2345678901234568e+17"},
        {"%r|%r|%r", {"it's", "a\nb", 5}, "\"it's\"|'a\\nb'|5"},
        {"%a", {"\xC3\xA9"}, "'\\xe9'"},
        {"%d|%i|%u|%ld", {3.9, -42, true, 7}, "3|-42|1|7"},
        {"%05d|%+d|% d|%-5d|%.3d", {-42, 5, 5, 5, 5}, "-0042|+5| 5|5    |005"},
        {"%d", {1e20}, "100000000000000000000"},
        {"%x|%#X|%#o|%x|%#08x", {255, 255, 8, -255, 255}, "ff|0XFF|0o10|-ff|0x0000ff"},
        {"%f|%.2f|%e|%g|%G", {1.5, 2, 12345.678, 0.00001, 1e20}, "1.500000|2.00|1.234568e+04|1e-05|1E+20"},
        {"%08.3f|%+.1f|%f", {-3.14159, 2.25, -0.0}, "-003.142|+2.2|-0.000000"},
        {"%d%%", {50}, "50%"},
        {"%*d|%-*d|%.*f", {5, 42, 3, 1, 1, 3.14159}, "   42|1  |3.1"},
        {"%*d", {-3, 7}, "7  "},
        {"%c%c", {65, "\xC3\xA9"}, "A\xC3\xA9"},
        {"%(a)s-%(b)03d-%(c(x))s", {{"a", "x"}, {"b", 7}, {"c(x)", "y"}}, "x-007-y"},
        {"no fields", Json::object({{"a", 1}}), "no fields"},
        {"%s", Json::object({{"a", 1}}), "{'a': 1}"},
        {"%s", "whole", "whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(percent_format(c.fmt, c.args), c.expected);
    }
}

enum class Kind { Type, Value, Key, Overflow };

struct Failure {
    const char* fmt;
    Json args;
    Kind kind;
    const char* text;
};

TEST(PercentFormat, FailsAsPythonDoes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The reported index counts code points, not bytes. In "\xC3\xA9%-5y" the 'y' is the fifth
    // byte after the two-byte "é", but it is reported at index 4. NaN raises ValueError, while
    // infinity raises OverflowError.
    const Failure cases[] = {
        {"%s %s", {1}, Kind::Type, "not enough arguments for format string"},
        {"%s", {1, 2}, Kind::Type, "not all arguments converted during string formatting"},
        {"text", {1}, Kind::Type, "not all arguments converted during string formatting"},
        {"%d", {"x"}, Kind::Type, "%d format: a real number is required, not str"},
        {"%d", {nullptr}, Kind::Type, "%d format: a real number is required, not NoneType"},
        {"%x", {1.5}, Kind::Type, "%x format: an integer is required, not float"},
        {"%f", {"x"}, Kind::Type, "must be real number, not str"},
        {"%c", {"ab"}, Kind::Type, "%c requires int or char"},
        {"%*d", {"x", 1}, Kind::Type, "* wants int"},
        {"%(a)s", {1}, Kind::Type, "format requires a mapping"},
        {"%(a)s %s", Json::object({{"a", 1}}), Kind::Type, "not enough arguments for format string"},
        {"%y", {1}, Kind::Value, "unsupported format character 'y' (0x79) at index 1"},
        {"\xC3\xA9%-5y", {1}, Kind::Value, "unsupported format character 'y' (0x79) at index 4"},
        {"ab%", {1}, Kind::Value, "incomplete format"},
        {"%5.", {1}, Kind::Value, "incomplete format"},
        {"%(a", Json::object({{"a", 1}}), Kind::Value, "incomplete format key"},
        {"%d", {nan}, Kind::Value, "cannot convert float NaN to integer"},
        {"%(b)s", Json::object({{"a", 1}}), Kind::Key, "'b'"},
        {"%d", {std::numeric_limits<double>::infinity()}, Kind::Overflow, "cannot convert float infinity to integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_FAILS_WITH(percent_format(c.fmt, c.args), py::Exception, c.text);
        // Each Kind maps to the exception name that failure_kind must report for the same call.
        const char* expected = c.kind == Kind::Type    ? "TypeError"
                               : c.kind == Kind::Value ? "ValueError"
                               : c.kind == Kind::Key   ? "KeyError"
                                                       : "OverflowError";
        EXPECT_EQ(tevik::testing::failure_kind([&] { percent_format(c.fmt, c.args); }), expected);
    }
}

TEST(GetMessage, LeavesMessageAloneWithoutArgumentsAndUnpacksOneMapping) {
    // With no arguments, msg is returned unchanged, even when it contains "%".
    LogRecord plain("x", 20, "f.cpp", 1, "100% done %s", Json::array(), nullptr);
    EXPECT_EQ(plain.getMessage(), "100% done %s");

    // An argument list holding a single mapping is replaced by that mapping, so named fields can
    // read it.
    LogRecord mapped("x", 20, "f.cpp", 1, "%(host)s:%(port)d", Json::array({{{"host", "h"}, {"port", 80}}}), nullptr);
    EXPECT_TRUE(mapped.args.is_object());
    EXPECT_EQ(mapped.getMessage(), "h:80");

    // An empty mapping prints as "{}" through %s.
    LogRecord empty_map("x", 20, "f.cpp", 1, "%s", Json::array({Json::object()}), nullptr);
    EXPECT_EQ(empty_map.getMessage(), "{}");
}

// What formatting ends with: the text, or the failure's kind and text.
template <class F>
std::string outcome(F&& format) {
    // Both the text and a failure become one comparable string, so a failure must also match in
    // kind and message.
    try {
        return "text: " + format();
    } catch (const py::Exception& error) {
        return py::describe(error);
    }
}

TEST(PercentTemplate, ParsedOnceFormatsAsTheTemplateWouldEveryTime) {
    // The lookup answers nullopt for a key it lacks, which the template reports as a missing
    // field.
    const FieldLookup fields = [](std::string_view key) -> std::optional<Json> {
        const Json values = {{"message", "hi"}, {"levelname", "INFO"}, {"lineno", 42}, {"created", 1.5}, {"a(b)", "x"}};
        if (const Json* value = py::find_key(values, key)) return *value;
        return std::nullopt;
    };
    const char* templates[] = {
        "%(message)s",
        "[%(levelname)-8s] %(lineno)05d|%(lineno)#x|%(created).3f|%(message)r|%(message).1s|%(lineno)+d",
        "100%% %(message)s %%",
        "plain",
        "",
        "%%(message)s",
        "%(a(b))s",
        "%(lineno)ld",
        // Failures come when the template is used, after the fields before them.
        "%(missing)s",
        "%(message)s %(missing)s %",
        "%(missing)s %",
        "%(message)s %",
        "%(message)",
        "%(message",
        "%(message)z",
        "%(message)d",
        "%(message)99999999999d",
        // Fields a lookup cannot fill.
        "%s",
        "%(lineno)*d",
        "%(lineno).*f",
    };
    // For each template, text() returns the source unchanged, and the parsed template must match a
    // fresh percent_format call, whether it succeeds or fails.
    for (const char* fmt : templates) {
        const PercentTemplate compiled(fmt);
        EXPECT_EQ(compiled.text(), fmt);
        EXPECT_EQ(outcome([&] { return compiled.format(fields); }),
                  outcome([&] { return percent_format(fmt, fields); }))
            << fmt;
    }
    // "INFO" padded to width 8 has four trailing spaces.
    EXPECT_EQ(PercentTemplate("[%(levelname)-8s] %(message)s").format(fields), "[INFO    ] hi");
}

} // namespace
} // namespace tevik::logging
