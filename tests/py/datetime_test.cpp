/*
 * Checks the Python-style date and time helpers: how durations print and round, subtraction of
 * DateTime values, proleptic Gregorian day counts, text output, strict strptime parsing and
 * conversion to and from POSIX timestamps. A duration is an int64 count of microseconds. A
 * DateTime that carries a UTC offset in seconds is aware, and one without an offset is naive. The
 * timestamp tests run under a fixture that sets a fixed TZ rule and calls tzset around each test,
 * so the C library's local time follows it. PrintTo lets gtest print a failing DateTime as its str
 * text.
 */
#include "tevik/py/datetime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "support/env.hpp"
#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::py {

// Readable failures for DateTime comparisons.
void PrintTo(const DateTime& value, std::ostream* out) { *out << str(value); }

namespace {

// Fields go from year down to microsecond. Leaving out the offset gives a naive value.
DateTime make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
              std::optional<int> offset = std::nullopt) {
    return DateTime{y, mo, d, h, mi, s, us, offset};
}

// As in Python, a negative duration shows floored days and a non-negative time part, so -1 s is
// "-1 day, 23:59:59". Microseconds appear only when non-zero, always as six digits.
TEST(Timedelta, StrLikePython) {
    const std::pair<double, const char*> cases[] = {
        {1, "0:00:01"},
        {0, "0:00:00"},
        {86400, "1 day, 0:00:00"},
        {86401, "1 day, 0:00:01"},
        {-1, "-1 day, 23:59:59"},
        {-86400, "-1 day, 0:00:00"},
        {-86401, "-2 days, 23:59:59"},
        {-0.5, "-1 day, 23:59:59.500000"},
        {-1e-6, "-1 day, 23:59:59.999999"},
        {2 * 86400 + 3600 + 1e-6, "2 days, 1:00:00.000001"},
        {1e9, "11574 days, 1:46:40"},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(str_timedelta(timedelta_microseconds(seconds)), expected) << seconds;
    // At both int64 bounds the text is still produced, with the same floored day count and
    // positive time part.
    EXPECT_EQ(str_timedelta(std::numeric_limits<std::int64_t>::min()), "-106751992 days, 19:59:05.224192");
    EXPECT_EQ(str_timedelta(std::numeric_limits<std::int64_t>::max()), "106751991 days, 4:00:54.775807");
}

// Seconds round half to even at the microsecond: 0.5 µs gives 0, 1.5 µs gives 2, and 2.5 µs also
// gives 2. 1e13 s is 1e19 µs, which is past int64's maximum of about 9.22e18, so it raises
// OverflowError.
TEST(Timedelta, SecondsRoundHalfToEvenAndCheckTheRange) {
    EXPECT_EQ(timedelta_microseconds(5e-7), 0);
    EXPECT_EQ(timedelta_microseconds(1.5e-6), 2);
    EXPECT_EQ(timedelta_microseconds(2.5e-6), 2);
    EXPECT_EQ(timedelta_microseconds(-0.5), -500'000);
    EXPECT_THROW(timedelta_microseconds(std::nan("")), ValueError);
    EXPECT_THROW(timedelta_microseconds(1e13), OverflowError);
    EXPECT_THROW(timedelta_microseconds(-INFINITY), OverflowError);
}

// Aware values are compared as instants. 12:00 at +02:00 is 10:00 UTC, giving zero. 10:00 at
// -01:00 is 11:00 UTC, one hour later. From 2020-02-28 to 2021-03-01 is 366 days to the next 28
// February, since 29 February 2020 lies between, plus one more: 367.
TEST(DateTimeDifference, SubtractsLikePython) {
    const struct {
        DateTime a, b;
        const char* expected; // str(a - b)
    } cases[] = {
        {make(2021, 5, 12, 10, 1, 30, 623000), make(2021, 5, 12, 10, 0, 0, 123000), "0:01:30.500000"},
        {make(2021, 5, 12, 11), make(2021, 5, 12, 10), "1:00:00"},
        {make(2021, 5, 13, 10, 0, 1), make(2021, 5, 12, 10), "1 day, 0:00:01"},
        {make(2021, 5, 12, 10, 0, 0, 500000), make(2021, 5, 12, 10, 0, 1), "-1 day, 23:59:59.500000"},
        {make(2021, 3, 1), make(2020, 2, 28), "367 days, 0:00:00"}, // across a leap day
        {make(9999, 12, 31, 23, 59, 59, 999999), make(1, 1, 1), "3652058 days, 23:59:59.999999"},
        // Aware values compare their instants.
        {make(2021, 5, 12, 12, 0, 0, 0, 7200), make(2021, 5, 12, 10, 0, 0, 0, 0), "0:00:00"},
        {make(2021, 5, 12, 10, 0, 0, 0, -3600), make(2021, 5, 12, 10, 0, 0, 0, 0), "1:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(str_timedelta(difference(c.a, c.b)), c.expected) << str(c.a);
    // An aware and a naive value cannot be subtracted.
    EXPECT_THROW(difference(make(2021, 5, 12, 10, 0, 0, 0, 0), make(2021, 5, 12)), TypeError);
}

// days_from_civil counts days from 1970-01-01, negative before it. 1900 is not a leap year because
// it is a century, while 2000 is because it divides by 400.
TEST(Calendar, ProlepticGregorian) {
    struct Case {
        std::int64_t year;
        int month;
        int days;
    };
    const Case months[] = {{2024, 2, 29}, {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29}, {2021, 4, 30}, {2021, 12, 31}};
    for (const auto& c : months) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
    const std::pair<Date, std::int64_t> days[] = {
        {{1970, 1, 1}, 0}, {{1969, 12, 31}, -1}, {{2000, 3, 1}, 11017}, {{1, 1, 1}, -719162}, {{9999, 12, 31}, 2932896},
    };
    for (const auto& [date, count] : days)
        EXPECT_EQ(days_from_civil(date.year, date.month, date.day), count) << isoformat(date);
    // A day past its month's end counts on.
    EXPECT_EQ(days_from_civil(2021, 2, 29), days_from_civil(2021, 3, 1));
}

// The offset prints as ±HH:MM, so -19800 s is -05:30. Microseconds are left out when zero, and
// isoformat puts 'T' between the date and the time.
TEST(DateTimeText, StrAndIsoformat) {
    EXPECT_EQ(str(make(2021, 5, 12, 10, 0, 0, 123000)), "2021-05-12 10:00:00.123000");
    EXPECT_EQ(str(make(2021, 5, 12, 10, 0, 0, 123000, 7200)), "2021-05-12 10:00:00.123000+02:00");
    EXPECT_EQ(str(make(2021, 5, 12, 10, 0, 0, 0, -19800)), "2021-05-12 10:00:00-05:30");
    EXPECT_EQ(isoformat(make(2021, 5, 12, 10, 0, 0, 0, 0)), "2021-05-12T10:00:00+00:00");
    EXPECT_EQ(isoformat(Date{2021, 5, 2}), "2021-05-02");
}

// %z is empty for a naive value and ±HHMM otherwise, gaining seconds when the offset has them
// (-053015). %j of 12 May 2021 is 31+28+31+30+12 = 132. %Y leaves year 5 unpadded while %y gives
// "05". An unknown directive or a trailing lone % raises ValueError.
TEST(Strftime, CLocaleDirectives) {
    const char* format = "%Y-%m-%dT%H:%M:%S|%f|%z|%%|%b|%a|%y|%j|%B|%A";
    EXPECT_EQ(strftime(make(2021, 5, 12, 10, 0, 0, 123000), format),
              "2021-05-12T10:00:00|123000||%|May|Wed|21|132|May|Wednesday");
    EXPECT_EQ(strftime(make(2021, 5, 12, 10, 0, 0, 123000, -(5 * 3600 + 30 * 60 + 15)), format),
              "2021-05-12T10:00:00|123000|-053015|%|May|Wed|21|132|May|Wednesday");
    EXPECT_EQ(strftime(make(2000, 12, 31, 23, 59, 59, 0, 7200), format),
              "2000-12-31T23:59:59|000000|+0200|%|Dec|Sun|00|366|December|Sunday");
    EXPECT_EQ(strftime(make(5, 1, 1), "%Y %y %j %a"), "5 05 001 Sat");
    EXPECT_THROW(strftime(make(2021, 1, 1), "%Q"), ValueError);
    EXPECT_THROW(strftime(make(2021, 1, 1), "abc%"), ValueError);
}

// A row without an expected value must fail with ValueError.
struct ParseCase {
    const char* text;
    const char* format;
    std::optional<DateTime> expected; // none: ValueError
};

// Fields absent from the format default to 1900-01-01 00:00. %z takes ±HHMM, ±HH:MM, Z or added
// seconds, so "-01:30:15" gives -5415 s. Whitespace in the format matches one or more blanks.
// Names and a literal 'T' match in either case, and numeric fields take one digit or a
// blank-padded one. For "110" with "%m%d", %m first takes 11, leaving "0", which is no day, so it
// falls back to 1 and %d reads 10. %Y needs four digits and no year 0.
TEST(Strptime, StrictLikePython) {
    const ParseCase cases[] = {
        {"20210512 10:00:00.123", "%Y%m%d %H:%M:%S.%f", make(2021, 5, 12, 10, 0, 0, 123000)},
        {"2021-02-28", "%Y-%m-%d", make(2021, 2, 28)},
        {"2020-02-29", "%Y-%m-%d", make(2020, 2, 29)},
        {"10:00", "%H:%M", make(1900, 1, 1, 10)},
        {"2021-05-12T10:00:00+0200", "%Y-%m-%dT%H:%M:%S%z", make(2021, 5, 12, 10, 0, 0, 0, 7200)},
        {"2021-05-12T10:00:00+02:00", "%Y-%m-%dT%H:%M:%S%z", make(2021, 5, 12, 10, 0, 0, 0, 7200)},
        {"2021-05-12T10:00:00Z", "%Y-%m-%dT%H:%M:%S%z", make(2021, 5, 12, 10, 0, 0, 0, 0)},
        {"2021-05-12T10:00:00-01:30:15", "%Y-%m-%dT%H:%M:%S%z", make(2021, 5, 12, 10, 0, 0, 0, -5415)},
        {"-2359", "%z", make(1900, 1, 1, 0, 0, 0, 0, -86340)},
        {"12 may 2021", "%d %b %Y", make(2021, 5, 12)},
        {"12   MAY\t2021", "%d %b %Y", make(2021, 5, 12)},
        {"2021-05-12t10", "%Y-%m-%dT%H", make(2021, 5, 12, 10)},
        {"2021-5-2", "%Y-%m-%d", make(2021, 5, 2)},
        {"2021-05- 2", "%Y-%m-%d", make(2021, 5, 2)},
        {"110", "%m%d", make(1900, 1, 10)}, // backtracks like a regular expression
        {"2021 ", "%Y ", make(2021, 1, 1)},
        {"50%", "%S%%", make(1900, 1, 1, 0, 0, 50)},
        {"2021\xff", "%Y\xff", make(2021, 1, 1)},

        {"2021-02-30", "%Y-%m-%d", std::nullopt},
        {"Feb 29", "%b %d", std::nullopt}, // 1900 is no leap year
        {"2021-05-12 extra", "%Y-%m-%d", std::nullopt},
        {"2021", "%Y%m", std::nullopt},
        {"21-05-12", "%Y-%m-%d", std::nullopt},
        {"10:00:60", "%H:%M:%S", std::nullopt},
        {"24:00", "%H:%M", std::nullopt},
        {"100%", "%H%%", std::nullopt},
        {"1.1234567", "%S.%f", std::nullopt},
        {"2021-05-12 10:00:00.", "%Y-%m-%d %H:%M:%S.%f", std::nullopt},
        {"2021-05-12T10:00:00z", "%Y-%m-%dT%H:%M:%S%z", std::nullopt},
        {"+01:0000", "%z", std::nullopt},
        {"+0100:00", "%z", std::nullopt},
        {"+2400", "%z", std::nullopt},
        {"0000", "%Y", std::nullopt},
        {" 2021", "%Y", std::nullopt},
        {"2021", "%Y ", std::nullopt},
        {"", "%Y", std::nullopt},
        {"x", "%Q", std::nullopt},
        {"x", "x%", std::nullopt},
        {"2021\xff", "%Y\xfe", std::nullopt}, // bad bytes are single units of their own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " | " + c.format);
        if (c.expected)
            EXPECT_EQ(strptime(c.text, c.format), *c.expected);
        else
            EXPECT_THROW(strptime(c.text, c.format), ValueError);
    }
}

// The remainder in the second message keeps its own leading blank, hence the two spaces.
TEST(Strptime, MessagesNameTheProblem) {
    auto message = [](const char* text, const char* format) {
        return testing::failure<ValueError>([&] { strptime(text, format); });
    };
    EXPECT_EQ(message("2021-02-30", "%Y-%m-%d"), "day is out of range for month");
    EXPECT_EQ(message("2021-05-12 extra", "%Y-%m-%d"), "unconverted data remains:  extra");
    EXPECT_EQ(message("21-05-12", "%Y-%m-%d"), "time data '21-05-12' does not match format '%Y-%m-%d'");
    EXPECT_EQ(message("x", "%Q"), "'Q' is a bad directive in format '%Q'");
}

// Runs a test in a fixed zone with summer time, without needing the zone database.
class LocalZone : public ::testing::Test {
protected:
    // zone_ is built before SetUp runs, so TZ is already set when tzset reads it.
    void SetUp() override { tzset(); }
    void TearDown() override {
        // The environment is restored before tzset, so the C library returns to the previous zone
        // for later tests.
        zone_.reset();
        tzset();
    }
    // A POSIX TZ rule: one hour east of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October.
    std::optional<tevik::testing::ScopedEnv> zone_{std::in_place, "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

// In May the local offset is +2 h, and in January +1 h. The fraction rounds half to even at the
// microsecond: 5e-7 and -1e-7 give 0, 1.5e-6 gives 2, and .9999996 carries into the next second.
// -0.5 is 23:59:59.5 UTC on the last day of 1969, which is 00:59:59.5 local time.
TEST_F(LocalZone, FromTimestamp) {
    struct Case {
        double epoch;
        DateTime local, utc;
    } cases[] = {
        {1620806400.123456, make(2021, 5, 12, 10, 0, 0, 123456), make(2021, 5, 12, 8, 0, 0, 123456, 0)},
        {1610000000, make(2021, 1, 7, 7, 13, 20), make(2021, 1, 7, 6, 13, 20, 0, 0)},
        {-0.5, make(1970, 1, 1, 0, 59, 59, 500000), make(1969, 12, 31, 23, 59, 59, 500000, 0)},
        {5e-7, make(1970, 1, 1, 1), make(1970, 1, 1, 0, 0, 0, 0, 0)},
        {1.5e-6, make(1970, 1, 1, 1, 0, 0, 2), make(1970, 1, 1, 0, 0, 0, 2, 0)},
        {-1e-7, make(1970, 1, 1, 1), make(1970, 1, 1, 0, 0, 0, 0, 0)},
        {1620806400.9999996, make(2021, 5, 12, 10, 0, 1), make(2021, 5, 12, 8, 0, 1, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epoch);
        EXPECT_EQ(from_timestamp(c.epoch), c.local);
        EXPECT_EQ(from_timestamp(c.epoch, true), c.utc);
    }
    // Year 1 at midnight UTC is the earliest instant accepted, and a second before it is a
    // ValueError. So is 1e12, which lands in year 33658. 1e20 and infinity give OverflowError
    // instead.
    EXPECT_EQ(from_timestamp(-62135596800.0, true), make(1, 1, 1, 0, 0, 0, 0, 0));
    EXPECT_THROW(from_timestamp(std::nan("")), ValueError);
    EXPECT_THROW(from_timestamp(1e12, true), ValueError); // year 33658
    EXPECT_THROW(from_timestamp(-62135596801.0, true), ValueError);
    EXPECT_THROW(from_timestamp(1e20), OverflowError);
    EXPECT_THROW(from_timestamp(INFINITY, true), OverflowError);
}

// A naive value counts as local time: 10:00 CEST is 08:00 UTC, or 1620806400. 10:00 at offset 0 is
// two hours later, the same instant as 12:00 at +02:00. Year 10000 lies outside the accepted
// range.
TEST_F(LocalZone, TimestampOfNaiveIsLocalAndOfAwareUsesTheOffset) {
    EXPECT_EQ(timestamp(make(2021, 5, 12, 10)), 1620806400.0);
    EXPECT_EQ(timestamp(make(2021, 1, 7, 7, 13, 20, 500000)), 1610000000.5);
    EXPECT_EQ(timestamp(make(2021, 5, 12, 10, 0, 0, 0, 0)), 1620813600.0);
    EXPECT_EQ(timestamp(make(2021, 5, 12, 12, 0, 0, 0, 7200)), 1620813600.0);
    EXPECT_EQ(timestamp(make(1, 1, 1, 0, 0, 0, 0, 0)), -62135596800.0);
    EXPECT_THROW(timestamp(make(10000, 1, 1)), ValueError);
}

TEST_F(LocalZone, NowIsLocalAndNaive) {
    // time() truncates to whole seconds, so the earlier reading cannot exceed now(). The one-hour
    // bound only rules out a wrong offset.
    DateTime before = from_timestamp(static_cast<double>(std::time(nullptr)));
    DateTime current = now();
    EXPECT_FALSE(current.utcoffset);
    EXPECT_GE(timestamp(current), timestamp(before));
    EXPECT_LT(timestamp(current) - timestamp(before), 3600.0);
}

} // namespace
} // namespace tevik::py
