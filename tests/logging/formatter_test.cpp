/*
 * Checks Formatter's %-style templates, its asctime handling through a converter and datefmt, the
 * exception and stack text it appends, and how it validates templates. It also checks the hooks
 * subclasses use. Every test starts from sample(), a WARNING record with a fixed creation time, so
 * outputs can be compared as literal text. Formatting also writes fields back into the record,
 * such as message and asctime, and later steps read them.
 */
#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::logging {
namespace {

LogRecord sample(std::string msg = "hi %s", Json args = Json::array({"there"})) {
    LogRecord record("tevik.log.x", WARNING, "/src/tevik/x.cpp", 42, std::move(msg), std::move(args), nullptr, "run");
    record.created = 1620813600.007; // 2021-05-12 10:00:00 UTC
    record.msecs = 7.0;
    return record;
}

TEST(Formatter, TemplatesTakeFlagsAndWidth) {
    struct Case {
        const char* fmt;
        const char* expected;
    };
    // Worked cases: a null template prints only the message. "%(levelname)-8s" pads the
    // seven-letter "WARNING" with one trailing space, and "9s" pads it with two leading spaces.
    // "05d" turns 42 into "00042". filename is the path's last part and module is that part
    // without its extension. An absent exc_text or stack_info prints as None.
    const Case cases[] = {
        {nullptr, "hi there"},
        {"%(levelname)-8s|%(name)s", "WARNING |tevik.log.x"},
        {"%(levelname)9s|%(lineno)d|%(lineno)05d", "  WARNING|42|00042"},
        {"%(msecs)03d %(filename)s %(module)s %(funcName)s", "007 x.cpp x run"},
        {"%(levelno)s %(exc_text)s %(stack_info)s %%", "30 None None %"},
        {"%(msg)r %(args)s", "'hi %s' ['there']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt ? c.fmt : "default");
        auto record = sample();
        Formatter f(c.fmt ? std::optional<std::string>(c.fmt) : std::nullopt);
        EXPECT_EQ(f.format(record), c.expected);
        // format stores the merged message on the record as a side effect.
        EXPECT_EQ(record.message, "hi there");
    }
}

TEST(Formatter, TimeWithDefaultFormatDateFormatAndConverter) {
    auto record = sample();
    Formatter f("%(asctime)s %(message)s");
    // gmtime_converter makes the result independent of the machine's time zone.
    f.converter = gmtime_converter;
    EXPECT_TRUE(f.usesTime());
    EXPECT_FALSE(Formatter("%(message)s").usesTime());
    // The default date layout is "YYYY-MM-DD HH:MM:SS" followed by a comma and the three-digit
    // msecs. The result is also stored in the record's asctime.
    EXPECT_EQ(f.format(record), "2021-05-12 10:00:00,007 hi there");
    EXPECT_EQ(record.asctime, "2021-05-12 10:00:00,007");

    Formatter dated("%(asctime)s", "%Y-%m-%dT%H:%M:%S");
    dated.converter = gmtime_converter;
    // With an explicit datefmt, the milliseconds are not appended.
    EXPECT_EQ(dated.formatTime(record, dated.datefmt), "2021-05-12T10:00:00");
    // The default converter is local time.
    std::time_t t = 1620813600;
    std::tm local{};
    localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%H:%M", &local);
    EXPECT_EQ(Formatter().formatTime(record, std::string("%H:%M")), expected);
}

TEST(Formatter, AppendsExceptionAndStackAfterOneNewline) {
    auto with_error = [](std::string msg) {
        auto record = sample(std::move(msg), Json::array());
        record.exc_info = std::make_exception_ptr(py::ValueError("bad"));
        return record;
    };
    // Exception text follows exactly one newline. A message that already ends in a newline gets no
    // second one, and an empty message leaves the output starting with a newline.
    auto plain = with_error("oops");
    EXPECT_EQ(Formatter().format(plain), "oops\nValueError: bad");
    auto ended = with_error("oops\n");
    EXPECT_EQ(Formatter().format(ended), "oops\nValueError: bad");
    auto empty = with_error("");
    EXPECT_EQ(Formatter().format(empty), "\nValueError: bad");

    // An exc_text already on the record is used as it is, and stack_info follows after another
    // newline.
    auto kept = sample("m", Json::array());
    kept.exc_text = "Earlier: text";
    kept.stack_info = "Stack (most recent call last):\n  here";
    EXPECT_EQ(Formatter().format(kept), "m\nEarlier: text\nStack (most recent call last):\n  here");
}

TEST(Formatter, RefusesBadTemplatesAndMissingFields) {
    // A "%"-style template with no field in it is refused unless validation is turned off by the
    // fourth argument.
    EXPECT_FAILS_WITH(Formatter("plain text"), py::ValueError, "Invalid format 'plain text' for '%' style");
    EXPECT_NO_THROW(Formatter("plain text", std::nullopt, "%", false));
    EXPECT_THROW(Formatter("{message}", std::nullopt, "{"), py::ValueError);

    auto record = sample();
    // A field the record lacks is only detected at format time, as KeyError 'nope'.
    EXPECT_FAILS_WITH(Formatter("%(nope)s %(message)s").format(record), py::KeyError, "'nope'");
    auto unformatted = sample();
    // formatMessage alone does not set the message, so "%(message)s" has nothing to read.
    EXPECT_THROW(Formatter().formatMessage(unformatted), py::KeyError); // no message yet
}

// The extension later formatters use: formatMessage sets a field that the template prints.
class ShoutingFormatter : public Formatter {
public:
    using Formatter::Formatter;
    std::string formatMessage(LogRecord& record) const override {
        // value() depends on format having filled record.message before it calls formatMessage.
        std::string loud = record.message.value();
        for (auto& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Putting the text in extra lets the template's "%(loud_message)s" field find it.
        record.extra["loud_message"] = loud;
        return Formatter::formatMessage(record);
    }
};

TEST(Formatter, SubclassesHookIntoFormat) {
    auto record = sample();
    EXPECT_EQ(ShoutingFormatter("%(levelname)s: %(loud_message)s").format(record), "WARNING: HI THERE");
}

// A formatter that settles on its template after construction, with the time in it.
class LateTemplate : public Formatter {
public:
    // set_fmt replaces the template and usesTime follows the new one. The "%Y" datefmt from
    // construction is kept, so asctime prints as "2021".
    LateTemplate() : Formatter("%(message)s", "%Y") {
        converter = gmtime_converter;
        set_fmt("%(asctime)s %(name)s");
    }
};

TEST(Formatter, ATemplateSetLaterIsTheOneUsed) {
    auto record = sample();
    LateTemplate late;
    EXPECT_EQ(late.fmt(), "%(asctime)s %(name)s");
    EXPECT_TRUE(late.usesTime());
    EXPECT_EQ(late.format(record), "2021 tevik.log.x");
    EXPECT_FALSE(Formatter("%(message)s").usesTime());
}

} // namespace
} // namespace tevik::logging
