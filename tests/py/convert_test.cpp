/*
 * Checks the numeric helpers against Python's rules for int(), float(), integer ranges and the ","
 * format. The helpers work on int64 and double instead of Python's unbounded integers. Most tests
 * walk a table of cases under SCOPED_TRACE, so a failing row names its input. An expected failure
 * is checked by its kind: ValueError for text or a value that is not a number, and OverflowError
 * for a result outside int64.
 */
#include "tevik/py/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::py {
namespace {

// Which outcome a row expects: a value, a ValueError, or an OverflowError.
enum class Fails { no, value, overflow };

struct IntCase {
    std::string text;
    std::int64_t expected;
    Fails fails = Fails::no;
};

TEST(IntFromText, FollowsPythonsIntOfText) {
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const IntCase cases[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"-7", -7},
        {"1_000", 1000},
        {"0_7", 7},
        {"007", 7},
        {"\t\n12\r\v\f", 12},
        {"\u00a01\u3000", 1}, // non-ASCII white space is trimmed
        {"\u0085"
         "1",
         1},
        {"\u0663", 3}, // Unicode decimal digits count
        {"1\u0663_\u0663", 133},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", 0, Fails::overflow},
        {"-9223372036854775809", 0, Fails::overflow},
        {"123456789012345678901234567890", 0, Fails::overflow},
        {"99999999999999999999x", 0, Fails::value}, // bad text wins over size
        {"1.5", 0, Fails::value},
        {"", 0, Fails::value},
        {"   ", 0, Fails::value},
        {"abc", 0, Fails::value},
        {"1__0", 0, Fails::value},
        {"_1", 0, Fails::value},
        {"1_", 0, Fails::value},
        {"+_1", 0, Fails::value},
        {"- 1", 0, Fails::value},
        {"+", 0, Fails::value},
        {"0x10", 0, Fails::value},
        {"\x1c"
         "1",
         0, Fails::value}, // int() trims only ASCII blanks among the ASCII controls
        {"1\xff", 0, Fails::value},
        {std::string("1\0", 2), 0, Fails::value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        switch (c.fails) {
            case Fails::no:
                // Each row's text is passed unchanged, including the embedded NUL of the last row,
                // whose std::string is built with an explicit length of 2.
                EXPECT_EQ(int_from_text(c.text), c.expected);
                break;
            case Fails::value:
                EXPECT_THROW(int_from_text(c.text), ValueError);
                break;
            case Fails::overflow:
                EXPECT_THROW(int_from_text(c.text), OverflowError);
                break;
        }
    }
}

TEST(IntFromText, ErrorTextQuotesTheInput) {
    // The input appears quoted as Python's repr shows it, keeping its leading blank.
    EXPECT_FAILS_WITH(int_from_text(" abc"), ValueError, "invalid literal for int() with base 10: ' abc'");
}

// Truncation goes toward zero, so -1.9 gives -1 and -0.5 gives 0. -2^63 converts exactly, but
// 2^63, written 9223372036854775808.0, is one past the int64 maximum. The next double below -2^63
// is -9223372036854777856, since doubles there are 2048 apart. NaN is a ValueError, not an
// overflow.
TEST(IntFromFloat, TruncatesAndChecksTheRangeFirst) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, std::optional<std::int64_t>> cases[] = {
        {1.9, 1},
        {-1.9, -1},
        {-0.5, 0},
        {1e15, 1'000'000'000'000'000},
        {9223372036854774784.0, 9223372036854774784}, // largest double below 2^63
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, std::nullopt},
        {-9223372036854777856.0, std::nullopt},
        {1e300, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        if (expected)
            EXPECT_EQ(int_from_float(value), *expected);
        else
            EXPECT_THROW(int_from_float(value), OverflowError);
    }
    EXPECT_THROW(int_from_float(std::nan("")), ValueError);
}

// NaN never equals itself, so a NaN row is checked with isnan instead of equality.
struct FloatCase {
    std::string text;
    double expected; // NaN for a NaN result
    bool fails = false;
};

// checked_add and checked_sub raise OverflowError as soon as the exact result leaves int64. For
// example, 0 - kMin would be 2^63, one past kMax. kMin + kMax is -1, which is in range.
// saturating_add clamps to the nearest bound instead of failing.
TEST(CheckedArithmetic, FailsWhereInt64EndsAndPythonGoesOn) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(checked_add(kMax - 1, 1), kMax);
    EXPECT_EQ(checked_add(kMin, kMax), -1);
    EXPECT_EQ(checked_sub(kMin + 1, 1), kMin);
    EXPECT_EQ(checked_sub(-1, kMax), kMin);
    EXPECT_FAILS_WITH(checked_add(kMax, 1), OverflowError, "integer sum beyond 64 bits");
    EXPECT_FAILS_WITH(checked_add(kMin, -1), OverflowError, "integer sum beyond 64 bits");
    EXPECT_FAILS_WITH(checked_sub(kMin, 1), OverflowError, "integer difference beyond 64 bits");
    EXPECT_FAILS_WITH(checked_sub(0, kMin), OverflowError, "integer difference beyond 64 bits");
    EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
    EXPECT_EQ(saturating_add(kMax, 1), kMax);
    EXPECT_EQ(saturating_add(kMin, -1), kMin);
    EXPECT_EQ(saturating_add(kMin, kMax), -1);
}

// Commas go every three digits counted from the right, with the sign kept in front. Both int64
// bounds are expected in full, including kMin, whose magnitude has no positive int64.
TEST(Grouped, WritesDigitsInGroupsOfThreeAsFormatWithACommaDoes) {
    const struct {
        std::int64_t value;
        std::string expected;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {-999, "-999"},
        {12345, "12,345"},
        {123456, "123,456"},
        {1000000, "1,000,000"},
        {268435456, "268,435,456"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) EXPECT_EQ(grouped(c.value), c.expected) << c.value;
}

// A magnitude beyond the double range becomes an infinity, and one too small becomes zero, without
// an error. Subnormal results are kept. An underscore may not touch the point or the exponent
// mark. Hex text, "nan(...)", and C suffixes such as "1d5" or "1f" are rejected.
TEST(FloatFromText, FollowsPythonsFloatOfText) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FloatCase cases[] = {
        {"1.5", 1.5},
        {" -2.25e3 ", -2250.0},
        {"1e-400", 0.0},
        {"1e400", inf},
        {"-1e400", -inf},
        {"0.0000000000000000000000000000001e331", 1e300},
        {"1000e-326", 1e-323}, // subnormal, not flushed
        {"5e-324", 5e-324},
        {".5", 0.5},
        {"5.", 5.0},
        {"1_000.5", 1000.5},
        {"1e1_0", 1e10},
        {"1E+3", 1000.0},
        {"\u0663.5", 3.5},
        {"1.5\u0085", 1.5},
        {"inf", inf},
        {"-iNF", -inf},
        {"+Infinity", inf},
        {"nan", nan},
        {"-NaN", nan},
        {"nan(1)", 0, true},
        {"infinit", 0, true},
        {"0x10", 0, true},
        {"1_.5", 0, true},
        {"1._5", 0, true},
        {"1_e5", 0, true},
        {"1e_5", 0, true},
        {".", 0, true},
        {"e5", 0, true},
        {"1e", 0, true},
        {"1e+", 0, true},
        {"1d5", 0, true},
        {"1f", 0, true},
        {"", 0, true},
        {"- 1", 0, true},
        {"\x1c"
         "1.5",
         0, true},
        {"abc", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.fails) {
            EXPECT_THROW(float_from_text(c.text), ValueError);
        } else if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(float_from_text(c.text)));
        } else {
            EXPECT_EQ(float_from_text(c.text), c.expected);
        }
    }
    // -0.0 compares equal to 0.0, so only signbit shows that "-0" and an underflowing negative
    // keep their sign.
    EXPECT_TRUE(std::signbit(float_from_text("-0")));
    EXPECT_TRUE(std::signbit(float_from_text("-1e-400")));
}

} // namespace
} // namespace tevik::py
