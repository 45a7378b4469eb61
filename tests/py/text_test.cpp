/*
 * Tests the Python str-style helpers working on UTF-8 bytes. Each bad byte decodes to one unit,
 * U+DC00 plus the byte, which encodes back to that same byte. Counting, cutting, splitting,
 * stripping, case mapping and prefix checks only ever split text at whole code points. Whitespace
 * and line breaks follow Python's sets by code point. slice and slice_bounds clamp negative and
 * out-of-range indices as Python does.
 */
#include "tevik/py/text.hpp"

#include <gtest/gtest.h>

#include "tevik/py/errors.hpp"

namespace tevik::py {
namespace {

using Parts = std::vector<std::string>;

// 0x1C to 0x1F and U+0085 are spaces. U+180E, U+200B and U+FEFF are not, and neither is 0xDCA0,
// the unit for a bad byte 0xA0.
TEST(IsSpace, MatchesPythonsWhiteSpaceSet) {
    const char32_t spaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   0x1C,   0x1D,   0x1E,   0x1F,   ' ',   0x85,
                               0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t code : spaces) EXPECT_TRUE(is_space(code)) << std::hex << static_cast<std::uint32_t>(code);
    const char32_t others[] = {0, 0x08, 0x1B, 'a', 0x7F, 0x84, 0x180E, 0x200B, 0x2027, 0xFEFF, 0xDCA0};
    for (char32_t code : others) EXPECT_FALSE(is_space(code)) << std::hex << static_cast<std::uint32_t>(code);
}

// Every malformed start (truncated, overlong, surrogate, above U+10FFFF) takes one byte, and its
// code is 0xDC00 plus that byte, so "\xff" gives 0xDCFF.
TEST(DecodeUtf8, BadBytesAreSingleEscapedUnitsAndRoundTrip) {
    struct Case {
        std::string text;
        char32_t code;
        std::size_t size;
    } cases[] = {
        {"a", 'a', 1},
        {"\u00e9", 0xE9, 2},
        {"\u20ac", 0x20AC, 3},
        {"\U0001F600", 0x1F600, 4},
        {"\xff", 0xDCFF, 1},
        {"\xc3", 0xDCC3, 1},             // truncated sequence
        {"\xc0\xaf", 0xDCC0, 1},         // overlong
        {"\xed\xa0\x80", 0xDCED, 1},     // encoded surrogate
        {"\xf4\x90\x80\x80", 0xDCF4, 1}, // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        auto unit = decode_utf8(c.text, 0);
        EXPECT_EQ(unit.code, c.code) << c.text;
        EXPECT_EQ(unit.size, c.size) << c.text;
    }
    // append_utf8 writes a 0xDCxx unit back as its raw byte, so the bad bytes come out as they
    // went in.
    std::string bytes = "a\xff\xc3\u00e9";
    std::string back;
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto unit = decode_utf8(bytes, pos);
        append_utf8(back, unit.code);
        pos += unit.size;
    }
    EXPECT_EQ(back, bytes);
}

TEST(CodePoints, CountsAndCutsWholeCharacters) {
    EXPECT_EQ(code_points(""), 0u);
    // 'a', '€' and the emoji count one each, whatever their byte lengths.
    EXPECT_EQ(code_points("a\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);
    EXPECT_EQ(code_points("a\xff\x82"
                          "b"),
              4u); // each bad byte is one unit
    // Runs of ASCII are counted eight bytes at a time, up to whatever ends them.
    EXPECT_EQ(code_points(std::string(17, 'a') + "\xe2\x82\xac" + std::string(9, 'b') + "\xff" + std::string(8, 'c') +
                          "\xf0\x9f\x98\x80"),
              37u);
    // Two code points are "a" and the three bytes of "€".
    EXPECT_EQ(first_code_points("a\xe2\x82\xac"
                                "b",
                                2),
              "a\xe2\x82\xac");
    EXPECT_EQ(first_code_points("ab", 5), "ab");
    EXPECT_EQ(first_code_points("ab", 0), "");
}

TEST(StrFormat, PositionalFieldsInTurn) {
    // Fields are filled left to right. Values left over are ignored, and fields left over stay as
    // "{}".
    EXPECT_EQ(str_format("Result {} could not be parsed", {"a.zip"}), "Result a.zip could not be parsed");
    EXPECT_EQ(str_format("{}-{}", {"{}", "x"}), "{}-x"); // a value is never filled in again
    EXPECT_EQ(str_format("{} and {}", {"one"}), "one and {}");
    EXPECT_EQ(str_format("none", {"x"}), "none");
}

TEST(Split, WhiteSpaceRuns) {
    // U+3000, U+00A0, 0x1C and U+0085 all separate words here.
    const std::string mixed =
        "a\u3000b\u00a0c\x1c"
        "d\u0085e";
    struct Case {
        std::string text;
        std::int64_t maxsplit;
        Parts expected;
    } cases[] = {
        {"  a b  c  ", -1, {"a", "b", "c"}},
        {"  a b  c  ", 1, {"a", "b  c  "}},
        {"  a b  c  ", 0, {"a b  c  "}},
        {mixed, -1, {"a", "b", "c", "d", "e"}},
        {mixed,
         1,
         {"a",
          "b\u00a0c\x1c"
          "d\u0085e"}},
        {"", -1, {}},
        {"   ", 1, {}},
        {"a\xff b\u200b", -1, {"a\xff", "b\u200b"}}, // a bad byte and U+200B are not space
    };
    // Leading blanks are always dropped. Once maxsplit is reached, the rest is kept as is,
    // trailing blanks included: 0 gives "a b  c  ".
    for (const auto& c : cases) EXPECT_EQ(split(c.text, c.maxsplit), c.expected) << c.text << " " << c.maxsplit;
}

TEST(Split, Separator) {
    struct Case {
        std::string text, sep;
        std::int64_t maxsplit;
        Parts expected;
    } cases[] = {
        {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
        {"a,b,,c", ",", 1, {"a", "b,,c"}},
        {",a,", ",", -1, {"", "a", ""}},
        {"", ",", -1, {""}},
        {"a::b::c", "::", 1, {"a", "b::c"}},
        {"a--b", "-", 0, {"a--b"}},
        {"\u00e9x\xa9", "\xa9", -1, {"\u00e9x", ""}}, // never cuts inside "é" (C3 A9)
    };
    // With a separator, empty pieces are kept and an empty text gives one empty part. The 0xA9
    // inside "é" is not a match, only the lone final byte is.
    for (const auto& c : cases) EXPECT_EQ(split(c.text, c.sep, c.maxsplit), c.expected) << c.text;
    // An empty separator raises ValueError.
    EXPECT_THROW(split("abc", ""), ValueError);
}

TEST(Strip, WhiteSpaceAndCharacterSets) {
    EXPECT_EQ(strip(" \t a b \n"), "a b");
    EXPECT_EQ(lstrip(" \t a b \n"), "a b \n");
    EXPECT_EQ(rstrip(" \t a b \n"), " \t a b");
    EXPECT_EQ(strip("\u3000x\u2029"), "x");
    EXPECT_EQ(strip("\x1c\x1f"
                    "a\x1f"),
              "a");
    EXPECT_EQ(strip(" \xff "), "\xff");
    EXPECT_EQ(strip(""), "");
    EXPECT_EQ(strip(" \u00a0 "), "");

    // The set is of code points: "é" strips whole "é" but not "è", which shares its first byte. An
    // empty set strips nothing.
    EXPECT_EQ(strip("xxhixx", "x"), "hi");
    EXPECT_EQ(lstrip("xxhixx", "x"), "hixx");
    EXPECT_EQ(rstrip("xxhixx", "x"), "xxhi");
    EXPECT_EQ(strip("/a/b//", "/"), "a/b");
    EXPECT_EQ(strip("\u00e9a\u00e9", "\u00e9"), "a"); // whole code points, not bytes
    EXPECT_EQ(strip("\u00e8a\u00e8", "\u00e9"), "\u00e8a\u00e8");
    EXPECT_EQ(strip(" a ", ""), " a ");
}

TEST(Splitlines, PythonsLineBoundaries) {
    struct Case {
        std::string text;
        Parts lines, with_ends;
    } cases[] = {
        {"a\r\nb", {"a", "b"}, {"a\r\n", "b"}},
        {"a\nb\n", {"a", "b"}, {"a\n", "b\n"}},
        {"a\nb\n\n", {"a", "b", ""}, {"a\n", "b\n", "\n"}},
        {"a\u0085"
         "b",
         {"a", "b"},
         {"a\u0085", "b"}},
        {"a\rb\vc\fd\x1c"
         "e\x1d"
         "f\x1eg\u2028h\u2029i",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
         {"a\r", "b\v", "c\f", "d\x1c", "e\x1d", "f\x1e", "g\u2028", "h\u2029", "i"}},
        {"\r\r\n", {"", ""}, {"\r", "\r\n"}},
        {"\n", {""}, {"\n"}},
        {"", {}, {}},
        {"a\x1f"
         "b\xff",
         {"a\x1f"
          "b\xff"},
         {"a\x1f"
          "b\xff"}},
    };
    // "\r\n" is one boundary, and a final boundary adds no empty line. 0x1F and a bad byte are not
    // boundaries, though 0x1F counts as whitespace.
    for (const auto& c : cases) {
        EXPECT_EQ(splitlines(c.text), c.lines) << c.text;
        EXPECT_EQ(splitlines(c.text, true), c.with_ends) << c.text;
    }
}

TEST(Case, FullUnicodeMappingWithoutLocale) {
    struct Case {
        std::string text, lower, upper;
    } cases[] = {
        {"ABC d\u00e9f", "abc d\u00e9f", "ABC D\u00c9F"},
        {"Stra\u00dfe", "stra\u00dfe", "STRASSE"},
        {"\u0391\u03a3 \u039f\u0394\u039f\u03a3", "\u03b1\u03c2 \u03bf\u03b4\u03bf\u03c2",
         "\u0391\u03a3 \u039f\u0394\u039f\u03a3"}, // final sigma
        {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
        {"\ufb01", "\ufb01", "FI"},
        {"", "", ""},
        {"A\xff"
         "b\xc3",
         "a\xff"
         "b\xc3",
         "A\xff"
         "B\xc3"}, // bad bytes pass through
    };
    // Mappings may change length: ß and the ﬁ ligature become two letters, and İ lowers to i plus
    // a combining dot. A sigma at a word's end lowers to the final form.
    for (const auto& c : cases) {
        EXPECT_EQ(lower(c.text), c.lower) << c.text;
        EXPECT_EQ(upper(c.text), c.upper) << c.text;
    }
}

TEST(StartsEndsWith, WholeCodePointsOnly) {
    EXPECT_TRUE(startswith("results.yaml", "results"));
    EXPECT_TRUE(endswith("results.yaml", ".yaml"));
    EXPECT_TRUE(startswith("abc", ""));
    EXPECT_TRUE(endswith("abc", ""));
    EXPECT_FALSE(startswith("ab", "abc"));
    EXPECT_FALSE(endswith("x.yml", ".yaml"));
    // A suffix matches only when it starts on a code point boundary.
    EXPECT_FALSE(endswith("caf\u00e9", "\xa9")); // the last byte of "é" alone
    EXPECT_FALSE(startswith("\u00e9", "\xc3"));
}

TEST(Slice, NegativeIndicesAndClamping) {
    const std::vector<int> items = {0, 1, 2, 3, 4};
    using Opt = std::optional<std::int64_t>;
    struct Case {
        Opt start, stop;
        std::vector<int> expected;
    } cases[] = {
        {{}, {}, {0, 1, 2, 3, 4}},
        {1, 3, {1, 2}},
        {-2, {}, {3, 4}},
        {{}, -1, {0, 1, 2, 3}},
        {-10, 2, {0, 1}},
        {3, 100, {3, 4}},
        {4, 2, {}},
        {5, {}, {}},
        {-1, -3, {}},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), {0, 1, 2, 3, 4}},
    };
    // Negative indices count from the end and both bounds are clamped to the size, so even int64
    // minimum and maximum give the whole list without overflow.
    for (const auto& c : cases)
        EXPECT_EQ(slice(items, c.start, c.stop), c.expected) << c.start.value_or(999) << ":" << c.stop.value_or(999);

    // With size 10, start 8 and stop 2, end is raised to begin, so the range is empty rather than
    // reversed.
    auto bounds = slice_bounds(10, 8, 2);
    EXPECT_EQ(bounds.begin, 8u);
    EXPECT_EQ(bounds.end, 8u);
    // An empty list gives an empty slice for any bounds.
    EXPECT_TRUE(slice(std::vector<int>{}, -1, 1).empty());
}

} // namespace
} // namespace tevik::py
