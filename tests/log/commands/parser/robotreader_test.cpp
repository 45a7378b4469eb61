/*
 * Checks RobotParser, which turns a robot output.xml into a results JSON of meta, summary and
 * scripts, each script holding section records. `Reader` gives each test a parser over an archive
 * holding that document, and `status` and `output` build small documents around the piece under
 * test. Some tests parse whole documents. Others call `_parse_job`, `_parse_section`,
 * `_get_attrib`, `_get_text`, `_parse_summary` and `_parse_script_summary` directly on one
 * element. Failures are compared as "Kind: message" texts in the form Python exceptions take, so
 * one table can hold both good values and errors.
 */
#include "tevik/log/commands/parser/robotreader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/rawreader.hpp"

namespace tevik::log::commands::parser {
namespace {

using testing::ExtractedArchive;
using testing::failure_description;
using testing::fixture_text;
using testing::run;

// The tests reach the parser, its archive files, `parse()` and `parse_failure()` through this
// wrapper; the document is stored under the name output.xml.
struct Reader : testing::DocumentReader<RobotParser> {
    explicit Reader(const std::string& output) : DocumentReader("output.xml", output) {}
};

// With the defaults the record is a pass whose start and end lie one second apart; the time tests
// pass other texts to probe the strict format.
std::string status(const char* result = "PASS", const char* start = "20210512 10:00:00.000",
                   const char* end = "20210512 10:00:01.000") {
    return std::string("<status status=\"") + result + "\" starttime=\"" + start + "\" endtime=\"" + end + "\"/>";
}

// The total and the suite stat both count one pass and no failure, and the suite stat's id s1
// matches the suite that `output` writes, so the script summary finds it.
const std::string kStatistics =
    "<statistics><total><stat pass=\"1\" fail=\"0\">All Tests</stat></total>"
    "<suite><stat pass=\"1\" fail=\"0\" id=\"s1\">S</stat></suite></statistics>";

// An output document with one suite holding `body`, then `statistics`.
std::string output(const std::string& body, const std::string& statistics = kStatistics) {
    // `body` comes before the suite's own status, so the suite's status is its last child.
    return "<robot><suite id=\"s1\" name=\"S\" source=\"/s.robot\">" + body + status() + "</suite>" + statistics +
           "</robot>";
}

// Lets a test hand one element straight to a step method, without an archive.
xml::Element element(const std::string& text) { return xml::Document::load(text).root(); }

// ---- the whole document ---------------------------------------------------------------

TEST(RobotReaderDocument, FixtureGivesItsFullResult) {
    // Nested suites, tests with and without an id, documented and undocumented keywords,
    // a keyword inside a keyword, two suites sharing the counter.
    Reader r(fixture_text("robotreader/output.xml"));
    // Once run, `parse()` yields the reader itself.
    EXPECT_EQ(run(r.reader->parse()), r.reader);
    // Compared as dumped text, so any difference in value or type shows up.
    EXPECT_EQ(dump_json(*r.reader->results), dump_json(Json::parse(fixture_text("robotreader/output.json"))));
    // Nine section records are indexed for `get_section`.
    EXPECT_EQ(r.reader->sections_dict->size(), 9u);
    // `meta` points into the results object rather than holding its own copy.
    EXPECT_EQ(r.reader->meta, &r.reader->results->at("meta"));
}

TEST(RobotReaderDocument, SectionsReadTheirMessagesFromTheOutput) {
    Reader r(fixture_text("robotreader/output.xml"));
    r.parse();
    // Section views read their messages through the archive, so it must point back at this reader
    // first.
    r.files.archive->results = r.reader;
    auto messages = [&](const std::string& id) { return dump_json(run(r.reader->get_section(id)->read_logs(0, -1))); };
    const std::string connected = R"({"count":1,"file_content":[["20210512 10:00:01.000","INFO","connected"]]})";
    EXPECT_EQ(messages("2"), connected); // the test "Ping Edge"
    EXPECT_EQ(messages("3"), connected); // its keyword "Connect", found through its test's record
    // Section 4 has no messages: a count of 0 and an empty list.
    EXPECT_EQ(messages("4"), R"({"count":0,"file_content":[]})");
}

TEST(RobotReaderDocument, NestedSuitesAloneGiveOnlyTheSuiteRecord) {
    Reader r(output("<suite id=\"s1-s1\" name=\"Inner\" source=\"/x\"><test id=\"t\" name=\"T\">" + status() +
                    "</test>" + status() + "</suite>"));
    // The inner suite and its test add no records, which leaves only the outer suite's testscript.
    const Json sections = r.parse()["scripts"][0]["sections"];
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0]["section_type"], "testscript");
}

TEST(RobotReaderDocument, StatisticsWithoutSuitesGiveNoScripts) {
    // The job information of such a document has no times, so only the script step is tried.
    auto reader = std::make_shared<RobotParser>(nullptr);
    // With a null archive no file is read; the element goes straight to the job step.
    reader->_parse_job(element("<robot>" + kStatistics + "</robot>"));
    EXPECT_EQ(dump_json(*reader->results), R"({"scripts":[]})");
    // A root without statistics fails before any script is read.
    EXPECT_EQ(failure_description([&] { reader->_parse_job(element("<robot/>")); }),
              "IndexError: list index out of range");
}

// ---- the time rule and the result rule --------------------------------------------------

TEST(RobotReaderRules, TimesAreStrictAndWrittenAsPythonWritesThem) {
    const struct {
        const char *start, *end;
        const char* expected; // "start | stop | run", or the failure
    } cases[] = {
        {"20210512 10:00:00.123", "20210512 10:01:30.623",
         "2021-05-12 10:00:00.123000 | 2021-05-12 10:01:30.623000 | 0:01:30.500000"},
        {"20210512 10:00:00.000", "20210512 11:00:00.000", "2021-05-12 10:00:00 | 2021-05-12 11:00:00 | 1:00:00"},
        {"20210512 10:00:00.000", "20210513 10:00:01.000",
         "2021-05-12 10:00:00 | 2021-05-13 10:00:01 | 1 day, 0:00:01"},
        {"20210512 10:00:00.000", "20210514 10:00:00.000",
         "2021-05-12 10:00:00 | 2021-05-14 10:00:00 | 2 days, 0:00:00"},
        {"20210512 10:00:00.500", "20210512 10:00:00.000",
         "2021-05-12 10:00:00.500000 | 2021-05-12 10:00:00 | -1 day, 23:59:59.500000"},
        {"20210512 10:00:00.001", "20210512 10:00:00.000",
         "2021-05-12 10:00:00.001000 | 2021-05-12 10:00:00 | -1 day, 23:59:59.999000"},
        {"20210105 09:08:07.25", "20210105 09:08:07.000",
         "2021-01-05 09:08:07.250000 | 2021-01-05 09:08:07 | -1 day, "
         "23:59:59.750000"},
        {"20210512 10:00:00.5", "20210512 10:00:00.123456",
         "2021-05-12 10:00:00.500000 | 2021-05-12 10:00:00.123456 | -1 day, 23:59:59.623456"},
        {"20200228 23:00:00.000", "20200301 01:00:00.000",
         "2020-02-28 23:00:00 | 2020-03-01 01:00:00 | 1 day, 2:00:00"},
        // Other forms fail the record, and with it the parse.
        {"N/A", "20210512 10:00:00.000", "ValueError: time data 'N/A' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {"", "20210512 10:00:00.000", "ValueError: time data '' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {"20210512 10:00:00.000", "", "ValueError: time data '' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {"20210512 10:00:00", "20210512 10:00:00.000",
         "ValueError: time data '20210512 10:00:00' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {"20210512 10:00:00.1234567", "20210512 10:00:00.000", "ValueError: unconverted data remains: 7"},
        {"20210512 10:00:00.000 ", "20210512 10:00:00.000", "ValueError: unconverted data remains:  "},
        {" 20210512 10:00:00.000", "20210512 10:00:00.000",
         "ValueError: time data ' 20210512 10:00:00.000' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {"2021-05-12T10:00:00.123456", "20210512 10:00:00.000",
         "ValueError: time data '2021-05-12T10:00:00.123456' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {"20210230 10:00:00.000", "20210512 10:00:00.000", "ValueError: day is out of range for month"},
    };
    // One reader serves every case; only `_parse_section` is called, with id "1" and no parents.
    auto reader = std::make_shared<RobotParser>(nullptr);
    for (const auto& c : cases) {
        const auto test = element(std::string("<test name=\"t\">") + status("PASS", c.start, c.end) + "</test>");
        std::string got;
        const auto failed = failure_description([&] {
            // A fraction of one to six digits is padded to microseconds, so ".25" becomes 250000
            // and ".5" becomes 500000. A negative run time prints as Python does: 10:00:00.500 to
            // 10:00:00.000 is -0.5 s, which is "-1 day, 23:59:59.500000".
            const Json record = reader->_parse_section(test, "1", "testcase", Json::array());
            got = record["start_time"].get<std::string>() + " | " + record["stop_time"].get<std::string>() + " | " +
                  record["run_time"].get<std::string>();
        });
        // Either the failure text or the three joined times is compared, so good and bad cases
        // share one table.
        EXPECT_EQ(failed.empty() ? got : failed, c.expected) << c.start << " -> " << c.end;
    }
}

TEST(RobotReaderRules, OnlyPassAndFailAreRenamed) {
    const std::pair<const char*, const char*> cases[] = {{"PASS", "passed"}, {"FAIL", "failed"},     {"SKIP", "SKIP"},
                                                         {"pass", "pass"},   {"NOT RUN", "NOT RUN"}, {"", ""}};
    auto reader = std::make_shared<RobotParser>(nullptr);
    for (const auto& [given, expected] : cases) {
        const auto test = element(std::string("<test name=\"t\">") + status(given) + "</test>");
        EXPECT_EQ(reader->_parse_section(test, "1", "testcase", Json::array())["result"], expected) << given;
    }
}

// ---- look-ups ---------------------------------------------------------------------------

TEST(RobotReaderLookups, FirstMatchDecides) {
    // The first suite has no status and no id, while the second has both. The first test's first
    // doc is empty, and the kw's doc has its text after a child element.
    const auto root = element(
        "<robot><suite name=\"a\"><kw/></suite><suite id=\"later\"><status starttime=\"x\" endtime=\"\"/></suite>"
        "<test><doc/><doc>later</doc></test><test><doc>  </doc></test><kw><doc><b/>after</doc></kw></robot>");
    // A path matching nothing gives the default.
    EXPECT_EQ(RobotParser::_get_attrib(root, "missing", "name", "d"), "d");
    // The first suite has no status, so `suite/status` reaches the second suite's.
    EXPECT_EQ(RobotParser::_get_attrib(root, "suite/status", "starttime"), "x");    // the second suite's status
    // An empty attribute counts as missing, so the default is returned.
    EXPECT_EQ(RobotParser::_get_attrib(root, "suite/status", "endtime", "d"), "d"); // empty value
    // The first match lacks the attribute: that fails, whatever later matches hold.
    EXPECT_EQ(failure_description([&] { RobotParser::_get_attrib(root, "suite", "id"); }), "KeyError: 'id'");
    EXPECT_EQ(RobotParser::_get_text(root, "test/doc", "d"), "d");      // the first <doc> is empty
    EXPECT_EQ(RobotParser::_get_text(root, "kw/doc", "d"), "d");        // its text follows a child
    // Child 3 is the second test, whose doc holds only two blanks.
    EXPECT_EQ(RobotParser::_get_text(root.children()[3], "doc"), "  "); // blanks stay
    // Without a default the result is the empty text.
    EXPECT_EQ(RobotParser::_get_text(root, "none"), "");
}

// ---- summaries --------------------------------------------------------------------------

TEST(RobotReaderSummaries, TheAllTestsEntryCounts) {
    // The total counts pass plus fail of the first stat named exactly "All Tests" or "All Tasks",
    // and skip is ignored: the first case gives 3 + 1 = 4. Counts go through Python `int()`, so "
    // +7 " reads as 7. A leading blank or lower case in the name misses the entry, which leaves
    // all zeros.
    const std::pair<const char*, const char*> cases[] = {
        {"<stat pass=\"1\" fail=\"1\">Critical Tests</stat><stat pass=\"3\" fail=\"1\" skip=\"2\">All Tests</stat>",
         "pass 3 fail 1 total 4"},
        // A task run names the entry "All Tasks".
        {"<stat pass=\"2\" fail=\"0\">All Tasks</stat>", "pass 2 fail 0 total 2"},
        {"<stat pass=\"2\" fail=\"0\">All Tests</stat><stat pass=\"5\" fail=\"5\">All Tests</stat>",
         "pass 2 fail 0 total 2"},
        {"<stat pass=\" +7 \" fail=\"0\">All Tests</stat>", "pass 7 fail 0 total 7"},
        {"<stat pass=\"2\" fail=\"0\"> All Tests</stat><stat pass=\"2\" fail=\"0\">all tests</stat>",
         "pass 0 fail 0 total 0"},
        {"", "pass 0 fail 0 total 0"},
        {"<stat pass=\"x\" fail=\"0\">All Tests</stat>", "ValueError"},
        {"<stat pass=\"1.0\" fail=\"0\">All Tests</stat>", "ValueError"},
        {"<stat pass=\"1\">All Tests</stat>", "KeyError: 'fail'"},
    };
    for (const auto& [stats, expected] : cases) {
        const auto statistics = element(std::string("<statistics><total>") + stats + "</total></statistics>");
        std::string got;
        auto failed = failure_description([&] {
            const Json summary = RobotParser::_parse_summary(statistics);
            got = "pass " + summary["pass"].dump() + " fail " + summary["fail"].dump() + " total " +
                  summary["total_tasks"].dump();
            // Whatever the stats hold, skip is written as 0, so applicable always equals total;
            // the summary has eleven keys.
            EXPECT_EQ(summary["applicable_tasks"], summary["total_tasks"]);
            EXPECT_EQ(summary["skip"], 0);
            EXPECT_EQ(summary.size(), 11u);
        });
        // Messages of value errors differ by input, so only the kind is compared.
        if (failed.starts_with("ValueError")) failed = "ValueError";
        EXPECT_EQ(failed.empty() ? got : failed, expected) << stats;
    }
}

TEST(RobotReaderSummaries, ASuiteTakesItsFirstStatById) {
    const auto statistics = element(
        "<statistics><suite><stat id=\"s2\" pass=\"1\" fail=\"1\"/><stat id=\"s1\" pass=\"3\" fail=\"1\" skip=\"4\"/>"
        "<stat id=\"s1\" pass=\"9\" fail=\"9\"/></suite></statistics>");
    // The first stat with id s1 wins: 3 pass + 1 fail = 4 total, its skip of 4 is not reported,
    // and the later s1 stat is never read.
    EXPECT_EQ(dump_json(RobotParser::_parse_script_summary(statistics, "s1")),
              R"({"abort":0,"applicable_tasks":4,"block":0,"error":0,"fail":1,"never_ran":0,"pass":3,"passx":0,)"
              R"("skip":0,"total_tasks":4,"unknown":0})");
    // An id with no stat gives a zero summary rather than a failure.
    EXPECT_EQ(RobotParser::_parse_script_summary(statistics, "s9")["total_tasks"], 0);
    const auto unnamed = element("<statistics><suite><stat pass=\"1\" fail=\"1\"/></suite></statistics>");
    // A stat without an id fails while the stats are searched, even though no id could match.
    EXPECT_EQ(failure_description([&] { RobotParser::_parse_script_summary(unnamed, "s1"); }), "KeyError: 'id'");
}

// ---- failures ---------------------------------------------------------------------------

TEST(RobotReaderFailures, BadDocumentsFailTheParse) {
    const std::pair<std::string, const char*> cases[] = {
        {"<robot><suite id=\"s1\" name=\"S\" source=\"/s\">" + status() + "</suite></robot>",
         "IndexError: list index out of range"},
        {output("", "<statistics/>"), "IndexError: list index out of range"}, // no <total>
        {output("<test id=\"t\" name=\"T\"/>"),
         "ValueError: time data '' does not match format '%Y%m%d %H:%M:%S.%f'"}, // a test without a status
        {output("<test id=\"t\" name=\"T\"><kw name=\"K\"><doc>d</doc></kw>" + status() + "</test>"),
         "ValueError: time data '' does not match format '%Y%m%d %H:%M:%S.%f'"}, // a documented keyword too
        {output("<test id=\"t\" name=\"T\"><status status=\"PASS\" starttime=\"20210512 10:00:00.000\"/></test>"),
         "KeyError: 'endtime'"},
        {output("<test id=\"t\" name=\"T\">" + status("PASS", "2021-05-12 10:00:00.000") + "</test>"),
         "ValueError: time data '2021-05-12 10:00:00.000' does not match format '%Y%m%d %H:%M:%S.%f'"},
        {output("<test id=\"t\">" + status() + "</test>"), "KeyError: 'name'"},
        {output("", "<statistics><total><stat pass=\"one\" fail=\"0\">All Tests</stat></total></statistics>"),
         "ValueError: invalid literal for int() with base 10: 'one'"},
        {output("", "<statistics><total/><suite><stat id=\"s1\" pass=\"1\" fail=\"1.5\"/></suite></statistics>"),
         "ValueError: invalid literal for int() with base 10: '1.5'"},
        {"<robot><suite name=\"S\" source=\"/s\">" + status() + "</suite>" + kStatistics + "</robot>",
         "KeyError: 'id'"},
        // Robot Framework 7 writes `start` and `elapsed`.
        {"<robot><suite id=\"s1\" name=\"S\" source=\"/s\"><status status=\"PASS\" start=\"2024-01-10T10:00:00.000001\""
         " elapsed=\"0.5\"/></suite>" +
             kStatistics + "</robot>",
         "KeyError: 'starttime'"},
    };
    // Each document goes through a full parse, and the failure text must match exactly.
    for (const auto& [document, expected] : cases) EXPECT_EQ(Reader(document).parse_failure(), expected) << document;

    // An unclosed root fails in the XML parser itself.
    EXPECT_TRUE(Reader("<robot>").parse_failure().starts_with("ParseError: "));
    ExtractedArchive empty;
    EXPECT_TRUE(failure_description([&] {
                    // An archive without output.xml fails on opening the file.
                    run(std::make_shared<RobotParser>(empty.archive)->parse());
                }).starts_with("FileNotFoundError: [Errno 2] No such file or directory"));
}

// A status written with start and elapsed fails the robot parse with KeyError 'starttime', and the
// archive then opens the raw reader, since a task log is present.
TEST(RobotReaderTable, NewerRobotOutputOpensAsTheRawSkeletonBesideATaskLog) {
    testing::Scratch scratch;
    const auto zip = (scratch / "job.zip").string();
    testing::write_zip(zip, {{"output.xml",
                              "<robot><suite id=\"s1\" name=\"S\" source=\"/s\"><status status=\"PASS\" "
                              "start=\"2024-01-10T10:00:00\" elapsed=\"0.5\"/></suite></robot>"},
                             {"TaskLog.Task-1", "line\n"}});
    auto archive = Archive::create(zip);
    run(archive->parse_archive());
    EXPECT_NE(std::dynamic_pointer_cast<RawParser>(archive->results), nullptr);
    archive->results.reset();
}

} // namespace
} // namespace tevik::log::commands::parser
