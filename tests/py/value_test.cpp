/*
 * Tests the Python view of Json values: truthy follows Python's truth rules and type_name gives
 * Python's type names. float_repr writes the shortest text that round-trips, switching to
 * exponents where Python does. repr, ascii and str print texts, numbers, lists, maps and bytes as
 * Python prints them, choosing quotes and escaping.
 */
#include "tevik/py/value.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tevik::py {
namespace {

TEST(Truthy, EmptyValuesAreFalseEverythingElseTrue) {
    // Only null, false, zeros of every number kind and empty texts or containers are false; NaN,
    // the texts "0" and "False" and a container that holds a null are true.
    const std::pair<Json, bool> cases[] = {
        {Json(), false},
        {Json(false), false},
        {Json(0), false},
        {Json(0u), false},
        {Json(0.0), false},
        {Json(-0.0), false},
        {Json(""), false},
        {Json::array(), false},
        {Json::object(), false},
        {Json(true), true},
        {Json(-1), true},
        {Json(0.5), true},
        {Json(" "), true},
        {Json("0"), true},
        {Json("False"), true},
        {Json::array({nullptr}), true},
        {Json{{"a", nullptr}}, true},
        {Json(std::numeric_limits<double>::quiet_NaN()), true},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(truthy(value), expected) << value.dump();
}

TEST(TypeName, PythonsNamesForEveryKind) {
    const std::pair<Json, const char*> cases[] = {
        {Json(), "NoneType"},    {Json(true), "bool"},     {Json(-1), "int"},
        {Json(1u), "int"},       {Json(1.5), "float"},     {Json("x"), "str"},
        {Json::array(), "list"}, {Json::object(), "dict"}, {Json::binary({1}), "bytes"},
    };
    // Signed and unsigned integers both name int, and binary data names bytes.
    for (const auto& [value, expected] : cases) EXPECT_STREQ(type_name(value), expected) << value.dump();
}

TEST(FloatRepr, ShortestRoundTripWithPythonsSwitchToExponents) {
    const std::pair<double, const char*> cases[] = {
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-07"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1234567890123456.7, "1234567890123456.8"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    // Exponents appear from 1e16 up and below 1e-4, so 1e15 and 0.0001 stay positional while 1e16
    // and 0.00001 switch; an exponent has a sign and at least two digits, and an integral value
    // keeps .0.
    for (const auto& [value, expected] : cases) EXPECT_EQ(float_repr(value), expected);
}

TEST(ReprText, ChoosesQuotesAndEscapesLikePython) {
    const std::pair<std::string, std::string> cases[] = {
        {"ok", R"('ok')"},
        {"it's", R"("it's")"},
        {R"(say "hi")", R"('say "hi"')"},
        {R"(both ' and ")", R"('both \' and "')"},
        {"tab\there\n\r", R"('tab\there\n\r')"},
        {R"(back\slash)", R"('back\\slash')"},
        // controls, C1, no-break space, format and separator characters are escaped;
        // printable non-ASCII text (é, an emoji) stays as it is
        {std::string("\x00\x7f", 2) + "\u0085\u00a0\u00e9\u200b\u2028\U0001F600\U000E0001",
         "'\\x00\\x7f\\x85\\xa0\u00e9\\u200b\\u2028\U0001F600\\U000e0001'"},
        // a bad byte shows as Python's surrogate escape
        {"a\xff", R"('a\udcff')"},
    };
    // Single quotes unless the text has a single quote and no double one; with both, single quotes
    // stay and the single quote is escaped.
    for (const auto& [text, expected] : cases) EXPECT_EQ(repr_text(text), expected);
}

TEST(Repr, MapsAndListsAsPythonPrintsThem) {
    Json record = {{"host", "x"},        {"port", 8080}, {"ok", true},
                   {"none", nullptr},    {"f", 75.0},    {"l", Json::array({1, "a", Json::array()})},
                   {"d", Json::object()}};
    // Keys print in the order the record was built, and nested empty containers print as [] and
    // {}.
    EXPECT_EQ(repr(record),
              "{'host': 'x', 'port': 8080, 'ok': True, 'none': None, 'f': 75.0, "
              "'l': [1, 'a', []], 'd': {}}");
    EXPECT_EQ(repr(Json("x")), "'x'");
    // The largest unsigned 64-bit value prints exactly, with no float rounding.
    EXPECT_EQ(repr(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    // Bytes print with a b prefix; NUL becomes \x00, and with both quotes present the single quote
    // is escaped.
    EXPECT_EQ(repr(Json::binary({'a', 0, '\'', '"'})), R"(b'a\x00\'"')");
}

TEST(Ascii, ReprWithEveryNonAsciiCodePointEscaped) {
    const std::pair<Json, std::string> cases[] = {
        {Json("plain"), R"('plain')"},
        {Json("it's"), R"("it's")"},
        {Json("tab\t\x7f"), R"('tab\t\x7f')"},
        {Json("\u00e9"), R"('\xe9')"},
        {Json("\u20ac\u00a0"), R"('\u20ac\xa0')"},
        {Json("\U0001F600"), R"('\U0001f600')"},
        {Json("a\xff"), R"('a\udcff')"},
        {Json{{"\u043a\u043b\u044e\u0447", Json::array({"\u00e9", 1, nullptr, true, 1.5})}},
         R"({'\u043a\u043b\u044e\u0447': ['\xe9', 1, None, True, 1.5]})"},
        {Json(42), "42"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(ascii(value), expected) << value.dump();
}

TEST(Str, TextAsIsOtherValuesAsRepr) {
    const std::pair<Json, const char*> cases[] = {
        {Json("it's"), "it's"},
        {Json(""), ""},
        {Json(42), "42"},
        {Json(-7), "-7"},
        {Json(75.0), "75.0"},
        {Json(1e16), "1e+16"},
        {Json(true), "True"},
        {Json(false), "False"},
        {Json(), "None"},
        {Json::array({"a", 1}), "['a', 1]"},
        {Json{{"k", "v"}}, "{'k': 'v'}"},
    };
    // Only a text is printed without quotes; every other value prints as repr, so a text inside a
    // list keeps its quotes.
    for (const auto& [value, expected] : cases) EXPECT_EQ(str(value), expected) << value.dump();
}

} // namespace
} // namespace tevik::py
