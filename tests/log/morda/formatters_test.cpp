/*
 * Checks the exact text that the screen and task-log formatters, plain and coloured, produce for
 * records whose variable fields are pinned. It also checks how a multi-line message becomes one
 * full line per part, how exception and stack text turn into extra lines, and that constructing a
 * formatter installs the record factory. FixedRecords pins the time zone to UTC through a scoped
 * environment variable. It overwrites host, sequence number, process and tags on every record, so
 * whole output strings can be compared.
 */
#include "tevik/log/morda/formatters.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "support/env.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log {
namespace {

// Lines in UTC with a fixed host, clock, pid and sequence number.
class FixedRecords : public ::testing::Test {
protected:
    // tzset runs after the TZ=UTC member has been built, so the C library rereads the zone before
    // any timestamp is formatted.
    void SetUp() override { tzset(); }
    void TearDown() override {
        // The override is ended before tzset, so the restored TZ is the one reloaded; the factory
        // is cleared because formatter construction installs a process-wide one.
        utc_.reset();
        tzset();
        logging::setLogRecordFactory(nullptr);
    }

    // `process` picks the counter that parts 2 and later draw from: a fresh one per record,
    // never used before in this process (the counters outlive the test).
    std::shared_ptr<MordaLogRecord> fixed(int level, std::string msg, Json args = Json::array()) {
        // The static cast relies on make_morda_record returning a MordaLogRecord.
        auto r = std::static_pointer_cast<MordaLogRecord>(make_morda_record(
            "tevik.zentar.run", level, "x.cpp", 1, std::move(msg), std::move(args), nullptr, "f", std::nullopt));
        r->hostname = "host1";
        // Forty is the number at the head of every expected task-log line and the first half of
        // part tags such as "40.1/2".
        r->seqnum = 40;
        // Each record gets a distinct negative process (-1000, -1001, …), so the counter its later
        // parts draw from starts at zero; the multi-line test expects the second part's sequence
        // number 0.
        r->process = -1000 - next_process_++;
        r->tags = std::make_shared<MordaLogTags>(MordaLogTags{{"pid", 4711}, {"pname", "MainProcess"}});
        r->created = 1620813600.75; // 2021-05-12T10:00:00 UTC
        return r;
    }

private:
    // Held in an optional built in place, so TearDown can end the override before calling tzset.
    std::optional<testing::ScopedEnv> utc_{std::in_place, "TZ", "UTC"};
    // Static, so it keeps counting across all tests of the fixture and no two records share a
    // process.
    static inline int next_process_ = 0;
};

TEST_F(FixedRecords, EveryTemplate) {
    // Only the task-log templates carry sequence number and host; the screen templates start at
    // the timestamp.
    const std::string head = "40: host1: 2021-05-12T10:00:00: %ZENTAR-";
    const std::string tags = "%[pid=4711][pname=MainProcess]: ";
    struct Case {
        std::shared_ptr<logging::Formatter> formatter;
        int level;
        std::string expected;
    };
    // Only the task-log templates show the severity number before the level name, such as 6 for
    // INFO and 4 for WARNING. The coloured formatters wrap the message in escape sequences for
    // ERROR and WARNING but leave INFO bare, as the last case shows.
    const Case cases[] = {
        {std::make_shared<ScreenFormatter>(), logging::INFO, "2021-05-12T10:00:00: %ZENTAR-INFO: hi you"},
        {std::make_shared<TaskLogFormatter>(), logging::INFO, head + "6-INFO: " + tags + "hi you"},
        {std::make_shared<ColouredScreenFormatter>(), logging::ERROR,
         "2021-05-12T10:00:00: %ZENTAR-ERROR: \x1b[31mhi you\x1b[0m\x1b[39m"},
        {std::make_shared<ColouredTaskLogFormatter>(), logging::WARNING,
         head + "4-WARNING: " + tags + "\x1b[33mhi you\x1b[0m\x1b[39m"},
        {std::make_shared<ColouredTaskLogFormatter>(), logging::INFO, head + "6-INFO: " + tags + "hi you"},
    };
    for (const auto& c : cases) {
        // Arguments are interpolated printf-style: "hi %s" with ["you"] gives "hi you".
        auto r = fixed(c.level, "hi %s", Json::array({"you"}));
        EXPECT_EQ(c.formatter->format(*r), c.expected);
    }
}

TEST_F(FixedRecords, MultiLineMessagesGiveFullLines) {
    auto r = fixed(logging::INFO, "first\nsecond\n");
    // The second line starts with "0:" because part 2 takes its number from this record's fresh
    // process counter. The final newline makes no third part.
    EXPECT_EQ(TaskLogFormatter().format(*r),
              "40: host1: 2021-05-12T10:00:00: %ZENTAR-6-INFO: %[part=40.1/2][pid=4711][pname=MainProcess]: first\n"
              "0: host1: 2021-05-12T10:00:00: %ZENTAR-6-INFO: %[part=40.2/2][pid=4711][pname=MainProcess]: second");
    // The screen formatter gets the same parts: same header on both lines.
    EXPECT_EQ(ScreenFormatter().format(*r),
              "2021-05-12T10:00:00: %ZENTAR-INFO: first\n2021-05-12T10:00:00: %ZENTAR-INFO: second");
    EXPECT_EQ((*r->parts)[1]->seqnum, 0);

    // A single line that ends in a newline is not split, and the formatter keeps that newline.
    auto ended = fixed(logging::INFO, "one line\n");
    EXPECT_EQ(ScreenFormatter().format(*ended), "2021-05-12T10:00:00: %ZENTAR-INFO: one line\n");
}

TEST_F(FixedRecords, ExceptionAndStackBecomeLinesOfTheirOwn) {
    struct Case {
        std::string msg;
        bool error;
        std::optional<std::string> exc_text;
        std::optional<std::string> stack;
        std::vector<std::string> lines;
    };
    // The cases show that a trailing newline is dropped before exception lines, and that an empty
    // message still gets its own line. Existing exc_text is used even without exc_info and wins
    // over it, and the stack text comes after the exception.
    const Case cases[] = {
        {"failed", true, std::nullopt, std::nullopt, {"failed", "ValueError: bad"}},
        {"failed\n", true, std::nullopt, std::nullopt, {"failed", "ValueError: bad"}},
        {"", true, std::nullopt, std::nullopt, {"", "ValueError: bad"}},
        {"m", false, "Earlier: text\nsecond", std::nullopt, {"m", "Earlier: text", "second"}},
        {"m",
         true,
         "Kept: text",
         "Stack (most recent call last):\n  here",
         {"m", "Kept: text", "Stack (most recent call last):", "  here"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        auto r = fixed(logging::ERROR, c.msg);
        if (c.error) r->exc_info = std::make_exception_ptr(py::ValueError("bad"));
        r->exc_text = c.exc_text;
        r->stack_info = c.stack;
        std::string text = ScreenFormatter().format(*r);
        std::string expected;
        // Each expected line gets the screen header, and lines are joined with a newline but not
        // ended with one.
        for (const auto& line : c.lines)
            expected += (expected.empty() ? "" : "\n") + std::string("2021-05-12T10:00:00: %ZENTAR-ERROR: ") + line;
        EXPECT_EQ(text, expected);
    }
    // The exception text is made once, by the first formatter.
    auto r = fixed(logging::ERROR, "m");
    // The first format stores the exception text on the record; replacing exc_info afterwards does
    // not change what a later formatter prints.
    r->exc_info = std::make_exception_ptr(py::ValueError("bad"));
    ScreenFormatter().format(*r);
    r->exc_info = std::make_exception_ptr(py::KeyError("other"));
    EXPECT_NE(TaskLogFormatter().format(*r).find("ValueError: bad"), std::string::npos);
}

TEST_F(FixedRecords, ConstructionInstallsTheRecordFactory) {
    // The default factory makes a plain LogRecord, which the Morda formatters reject with
    // TypeError.
    logging::setLogRecordFactory(nullptr);
    auto plain = logging::getLogRecordFactory()("x", logging::INFO, "f", 1, "m", Json::array(), nullptr, "", {});
    EXPECT_EQ(dynamic_cast<MordaLogRecord*>(plain.get()), nullptr);
    EXPECT_THROW(ScreenFormatter().format(*plain), py::TypeError);
    // Constructing any of these formatters swaps in the Morda record factory, which TearDown
    // resets.
    ColouredTaskLogFormatter installs;
    auto made = logging::getLogRecordFactory()("x", logging::INFO, "f", 1, "m", Json::array(), nullptr, "", {});
    EXPECT_NE(dynamic_cast<MordaLogRecord*>(made.get()), nullptr);
    EXPECT_EQ(installs.fmt(), ColouredTaskLogFormatter::MESSAGE_FORMAT);
    EXPECT_EQ(installs.datefmt, "%Y-%m-%dT%H:%M:%S");
}

} // namespace
} // namespace tevik::log
