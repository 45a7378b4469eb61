/*
 * Tests the xunit reader at three levels. Whole documents from fixtures must give exactly the
 * expected JSON record, and bad input must fail with a named Python-style error kind. The reader
 * must sit in the file table after results.yaml and before the raw task-log reader, so an archive
 * falls back when xunit fails. Element tests call parse_root directly through suites_of and get
 * (TestSuite, TestResult) pairs without the archive-level record. Replay tests seed TestCase
 * objects and check how run and get_tr sort them into a TestResult's errors, failures and skipped
 * lists.
 */
#include "tevik/log/commands/parser/xunitreader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/file2parser.hpp"
#include "tevik/log/commands/parser/rawreader.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log::commands::parser {
namespace {

using std::chrono::seconds;
using testing::ExtractedArchive;
using testing::failure_kind;
using testing::fixture_text;
using Files = std::vector<std::pair<std::string, std::string>>;
using Text = std::optional<std::string>;

// A reader over an extraction directory holding "xunit.xml" with the given text.
struct Reader {
    // The extraction directory holds only xunit.xml, so every Reader-based test parses the given
    // text and nothing else.
    explicit Reader(const std::string& xunit) : files(Files{{"xunit.xml", xunit}}) {}

    // Drives the reader's asynchronous parse to completion and returns the pointer it yields,
    // which FixturesGiveTheirFullRecords checks is the reader itself.
    std::shared_ptr<BaseResultsParser> parse() { return testing::run(reader->parse()); }
    // Yields the failure kind as a name such as "ParseError"; failure_kind gives "" when the call
    // does not throw, as the ToTimedelta cases with an empty kind rely on.
    std::string parse_failure() {
        return failure_kind([this] { parse(); });
    }
    // Dereferences reader->results, so it is only meaningful after a successful parse().
    const Json& results() const { return *reader->results; }

    ExtractedArchive files;
    // Declared after files on purpose: members are built in declaration order, so files.archive
    // exists when this initializer runs.
    std::shared_ptr<XunitParser> reader = std::make_shared<XunitParser>(files.archive);
};

// The results record of a document.
Json parsed(const std::string& xunit) {
    // The Reader dies at the end of this function, so the record is returned as a copy, not a
    // reference into it.
    Reader r(xunit);
    r.parse();
    return r.results();
}

// The test-suite list of a document, read without the archive.
XunitParser::TestSuites suites_of(const std::string& xunit) {
    ExtractedArchive files;
    XunitParser reader(files.archive);
    // Calls parse_root on the document root directly, so no file is read and the element tests see
    // the suites before any summary or meta is built.
    return reader.parse_root(xml::Document::load(xunit).root());
}

// The one test case of a one-case suite.
const TestCase& only_case(const XunitParser::TestSuites& suites) {
    // EXPECT rather than ASSERT because the function returns a reference; if the suite is empty,
    // at() then throws instead of reading out of range.
    EXPECT_EQ(suites.size(), 1u);
    EXPECT_EQ(suites.at(0).first.tests().size(), 1u);
    return *suites.at(0).first.tests().at(0);
}

// Quotes present text and writes "none" for absent text, so an empty string traces as '' and stays
// distinct from a missing value.
std::string text_of(const Text& text) { return text ? "'" + *text + "'" : "none"; }

// ---- whole documents ---------------------------------------------------------------------

TEST(XunitReaderDocument, FixturesGiveTheirFullRecords) {
    // suites: two suites, replayed counters, meta from several suites, every outcome.
    // nested: root counters with "skipped", suites nested in suites. empty: no suite at all.
    for (const char* name : {"suites", "nested", "empty"}) {
        SCOPED_TRACE(name);
        Reader r(fixture_text(std::string("xunitreader/") + name + ".xml"));
        auto returned = r.parse();
        // The parse returns the reader itself, not a new parser object.
        EXPECT_EQ(returned.get(), r.reader.get());
        // Compared as text, so key order and number types count; part by part, to keep a
        // difference readable.
        const Json expected = Json::parse(fixture_text(std::string("xunitreader/") + name + ".json"));
        // Any difference in key order or between integer and float shows up here, because dump()
        // text is compared rather than Json values.
        EXPECT_EQ(r.results().at("summary").dump(), expected.at("summary").dump());
        EXPECT_EQ(r.results().at("meta").dump(), expected.at("meta").dump());
        ASSERT_EQ(r.results().at("scripts").size(), expected.at("scripts").size());
        for (std::size_t i = 0; i < expected.at("scripts").size(); ++i)
            EXPECT_EQ(r.results().at("scripts")[i].dump(), expected.at("scripts")[i].dump()) << "script " << i;
        EXPECT_EQ(r.results().dump(), expected.dump());

        // The base parse published the record's parts and indexed every section.
        EXPECT_EQ(r.reader->summary, &r.results().at("summary"));
        EXPECT_EQ(r.reader->meta, &r.results().at("meta"));
        EXPECT_EQ(r.reader->scripts, &r.results().at("scripts"));
        std::size_t sections = 0;
        for (const auto& script : r.results().at("scripts"))
            for (const auto& record : script.at("sections")) {
                ++sections;
                auto view = r.reader->get_section(record.at("id").get<std::string>());
                ASSERT_NE(view, nullptr);
            }
        // Equal counts mean section ids are unique across all scripts; a repeated id would
        // collapse in the dictionary and make it smaller than the number of records.
        EXPECT_EQ(r.reader->sections_dict->size(), sections);
    }
}

TEST(XunitReaderDocument, RecordKeysComeInTheirServedOrders) {
    const Json results = parsed(fixture_text("xunitreader/suites.xml"));
    auto keys = [](const Json& record) {
        std::vector<std::string> out;
        for (const auto& [key, value] : record.items()) out.push_back(key);
        return out;
    };
    // Copies any range of names, such as the key tables, into a vector so it compares with keys().
    auto table = [](const auto& names) { return std::vector<std::string>(names.begin(), names.end()); };
    EXPECT_EQ(keys(results), (std::vector<std::string>{"summary", "meta", "scripts"}));
    EXPECT_EQ(keys(results.at("meta")), table(JOB_INFO_KEYS_XUNIT));
    EXPECT_EQ(keys(results.at("summary")), table(SUMMARY_KEYS_XUNIT));
    // This order holds when a script property exists; without one the meta comes out as task_id,
    // path, name (see the last ScriptProperty case).
    EXPECT_EQ(keys(results.at("scripts").at(0).at("meta")), (std::vector<std::string>{"task_id", "name", "path"}));
}

TEST(XunitReaderDocument, BadInputFailsTheReader) {
    // Wraps content in a named suite, so each case below fails on the one thing it varies.
    const auto suite = [](const std::string& inside, const std::string& attributes = "") {
        return "<testsuite name='s'" + attributes + ">" + inside + "</testsuite>";
    };
    const struct {
        std::string name;
        std::string xml;
        std::string kind;
    } cases[] = {
        {"malformed", "<testsuites><testsuite>", "ParseError"},
        {"not XML", "name,result\na,pass\n", "ParseError"},
        {"external entity",
         "<!DOCTYPE testsuites [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><testsuites>" +
             suite("<testcase name='a'><failure>&e;</failure></testcase>") + "</testsuites>",
         "ParseError"},
        {"default namespace", "<testsuites xmlns='urn:x'>" + suite("") + "</testsuites>", "AssertionError"},
        {"other root", "<results>" + suite("") + "</results>", "AssertionError"},
        {"non-suite child of testsuites", "<testsuites><properties/></testsuites>", "AssertionError"},
        {"namespaced suite", "<testsuites><x:testsuite xmlns:x='urn:x'/></testsuites>", "AssertionError"},
        {"case without name", suite("<testcase classname='c'/>"), "KeyError"},
        {"property without name", suite("<properties><property value='v'/></properties>"), "KeyError"},
        {"property without value", suite("<properties><property name='n'/></properties>"), "KeyError"},
        {"repeated property",
         suite("<properties><property name='n' value='1'/><property name='n' value='2'/></properties>"),
         "AssertionError"},
        {"property repeated in a second list",
         suite("<properties><property name='n' value='1'/></properties>"
               "<properties><property name='n' value='1'/></properties>"),
         "AssertionError"},
        {"empty script property", suite("<properties><property name='script' value=' '/></properties>"), "IndexError"},
        {"case time not a number", suite("<testcase name='a' time='abc'/>"), "ValueError"},
        {"case time with a decimal comma", suite("<testcase name='a' time='1,5'/>"), "ValueError"},
        {"case time empty", suite("<testcase name='a' time=''/>"), "ValueError"},
        {"case time infinite", suite("<testcase name='a' time='inf'/>"), "OverflowError"},
        {"suite time out of range", suite("", " time='1e400'"), "OverflowError"},
        {"root time empty", "<testsuites time=''/>", "ValueError"},
        {"root time out of range", "<testsuites time='1e13'/>", "OverflowError"},
        {"tests not an integer", "<testsuites tests='1.5'/>", "ValueError"},
        {"tests empty", "<testsuites tests=''/>", "ValueError"},
        {"skipped not an integer", "<testsuites tests='1' skipped='x'/>", "ValueError"},
        {"counter beyond 64 bits", "<testsuites tests='9223372036854775808'/>", "OverflowError"},
        {"pass beyond 64 bits", "<testsuites tests='-9223372036854775808' errors='1'/>", "OverflowError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Reader and extraction directory, so no state carries from one
        // case to the next.
        EXPECT_EQ(Reader(c.xml).parse_failure(), c.kind);
    }
}

TEST(XunitReaderDocument, MissingFileFailsAsNotFound) {
    // Built directly because Reader always writes xunit.xml; here the archive has only a task log.
    ExtractedArchive files(Files{{"TaskLog.Task-1", "x\n"}});
    auto reader = std::make_shared<XunitParser>(files.archive);
    EXPECT_EQ(failure_kind([&] { testing::run(reader->parse()); }), "FileNotFoundError");
}

// ---- the reader table and the archive --------------------------------------------------

TEST(XunitReaderTable, ReadsXunitAfterTheResultsDocumentsAndBeforeTheRawReader) {
    const auto& table = FILE2PARSER();
    auto position = [&](const std::string& name) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].file_name == name) return i;
        ADD_FAILURE() << name << " is not in the table";
        // Returning size() makes the comparisons fail and lets the ASSERT_LT below stop the test
        // before table is indexed out of range.
        return table.size();
    };
    const std::size_t xunit = position("xunit.xml");
    EXPECT_GT(xunit, position("results.yaml"));
    EXPECT_LT(xunit, position("TaskLog.Task-1"));
    ExtractedArchive files;
    ASSERT_LT(xunit, table.size());
    // The factory at xunit's position must build an XunitParser over the given archive.
    EXPECT_NE(std::dynamic_pointer_cast<XunitParser>(table[xunit].factory(files.archive)), nullptr);
}

TEST(XunitReaderTable, ArchiveReadsItsXunitAndFallsBackWhenItFails) {
    testing::Scratch scratch;
    const std::string zip = (scratch / "job.zip").string();
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken" : "sound");
        // The broken text has a non-suite child under testsuites, which fails with AssertionError
        // (see BadInputFailsTheReader).
        const std::string xunit = broken ? "<testsuites><bad/></testsuites>" : fixture_text("xunitreader/suites.xml");
        testing::write_zip(zip, {{"xunit.xml", xunit}, {"TaskLog.Task-1", "x\n"}});
        auto archive = Archive::create(zip);
        testing::run(archive->parse_archive());
        if (broken) {
            // When xunit fails, the archive moves on to the raw reader over TaskLog.Task-1.
            EXPECT_NE(std::dynamic_pointer_cast<RawParser>(archive->results), nullptr);
        } else {
            ASSERT_NE(std::dynamic_pointer_cast<XunitParser>(archive->results), nullptr);
            // A successful parse records the zip's path in the job meta.
            EXPECT_EQ(archive->results->meta->at("archive_location"), zip);
        }
        // Drops the parsed results before the next round rewrites the same zip path.
        archive->results.reset();
    }
}

// ---- durations ---------------------------------------------------------------------------

TEST(ToTimedelta, ReadsLikeFloatAndTruncatesTowardZero) {
    // kind is the expected failure name, or "" for a value that must parse.
    const struct {
        Text value;
        std::optional<seconds> expected;
        const char* kind = "";
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"1.9", seconds(1)},
        {"-1.9", seconds(-1)},
        {"0.4", seconds(0)},
        {"-3.5", seconds(-3)},
        {"2e3", seconds(2000)},
        {" 42 ", seconds(42)},
        {"+7", seconds(7)},
        {"\u00a05\u3000", seconds(5)}, // Python's white space is trimmed too
        {"1_0", seconds(10)},
        {"1e-400", seconds(0)},
        {"nan", std::nullopt},
        {"-NaN", std::nullopt},
        {"8999999999999.9", seconds(8999999999999)},
        {"", std::nullopt, "ValueError"},
        {"abc", std::nullopt, "ValueError"},
        {"1,5", std::nullopt, "ValueError"},
        {"0x10", std::nullopt, "ValueError"},
        {"nan(1)", std::nullopt, "ValueError"},
        {"1 s", std::nullopt, "ValueError"},
        {"inf", std::nullopt, "OverflowError"},
        {"-Infinity", std::nullopt, "OverflowError"},
        {"1e400", std::nullopt, "OverflowError"},
        {"9e12", std::nullopt, "OverflowError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.value));
        std::optional<seconds> got;
        // got stays nullopt when the call throws, so failing cases also check that nothing was
        // returned.
        EXPECT_EQ(failure_kind([&] { got = to_timedelta(c.value); }), c.kind);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(DurationText, PrintsAsPythonsTimedelta) {
    // Negative durations print as Python's timedelta does, with days floored: -1 s is -1 day plus
    // 86399 s, that is "-1 day, 23:59:59".
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0:00:00"},
        {1, "0:00:01"},
        {3661, "1:01:01"},
        {3725, "1:02:05"},
        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"},
        {90061, "1 day, 1:01:01"},
        {172800, "2 days, 0:00:00"},
        {-1, "-1 day, 23:59:59"},
        {-86401, "-2 days, 23:59:59"},
    };
    // Hours carry no padding, minutes and seconds carry two digits, and "day" is singular only for
    // ±1 days.
    for (const auto& c : cases) EXPECT_EQ(duration_text(seconds(c.seconds)), c.text) << c.seconds;
}

TEST(XunitReaderMeta, RunTimeComesFromTheRootsTime) {
    const struct {
        const char* root;
        const char* run_time;
    } cases[] = {
        {"<testsuites/>", "00:00:00"},         // no time: the fixed text
        {"<testsuites time='0'/>", "0:00:00"}, // a computed zero
        {"<testsuites time='0.9'/>", "0:00:00"},
        {"<testsuites time='3661.7'/>", "1:01:01"},
        {"<testsuites time='86400'/>", "1 day, 0:00:00"},
        {"<testsuites time='172800'/>", "2 days, 0:00:00"},
        {"<testsuites time='-1'/>", "-1 day, 23:59:59"},
        {"<testsuites time='nan'/>", "00:00:00"}, // no duration
        {"<testsuite time='5'/>", "0:00:05"},     // a single suite's own time
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.root).at("meta").at("run_time"), c.run_time) << c.root;
}

// ---- summaries ---------------------------------------------------------------------------

TEST(XunitReaderSummary, RootCountersWinWhenTestsIsPresent) {
    // The replay of these cases counts one failure and one pass.
    const std::string cases_xml =
        "<testsuite name='s'><testcase name='a'><failure/></testcase>"
        "<testcase name='b'/></testsuite>";
    // Expected values follow pass = total - error - fail - skip; for example tests=10, errors=1,
    // failures=2, skip=3 gives 10-1-2-3 = 4.
    const struct {
        const char* attributes;
        std::int64_t error, fail, skip, pass, total;
    } cases[] = {
        {"tests='10' errors='1' failures='2' skip='3'", 1, 2, 3, 4, 10},
        {"tests='5'", 0, 0, 0, 5, 5},
        {"tests='5' skipped='2'", 0, 0, 2, 3, 5},             // the common spelling
        {"tests='5' skip='1' skipped='oops'", 0, 0, 1, 4, 5}, // "skip" first
        {"tests='2' failures='3'", 0, 3, 0, -1, 2},           // not clamped
        {"tests=' 7 ' errors='1_0'", 10, 0, 0, -3, 7},        // read as int() reads
        {"errors='4' skipped='9'", 0, 1, 0, 1, 2},            // without tests: the replay's
        {"", 0, 1, 0, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        const Json summary =
            parsed(std::string("<testsuites ") + c.attributes + ">" + cases_xml + "</testsuites>").at("summary");
        EXPECT_EQ(summary.at("error"), c.error);
        EXPECT_EQ(summary.at("fail"), c.fail);
        EXPECT_EQ(summary.at("skip"), c.skip);
        EXPECT_EQ(summary.at("pass"), c.pass);
        EXPECT_EQ(summary.at("total_tasks"), c.total);
        // applicable_tasks always equals total_tasks here.
        EXPECT_EQ(summary.at("applicable_tasks"), c.total);
        for (const char* zero : {"never_ran", "block", "passx", "unknown"}) EXPECT_EQ(summary.at(zero), 0);
        // A script's summary always comes from its replay.
        const Json script = parsed(std::string("<testsuites ") + c.attributes + ">" + cases_xml + "</testsuites>")
                                .at("scripts")
                                .at(0)
                                .at("summary");
        EXPECT_EQ(script.at("total_tasks"), 2);
        EXPECT_EQ(script.at("fail"), 1);
        EXPECT_EQ(script.at("pass"), 1);
    }
}

// ---- job and script meta -----------------------------------------------------------------

TEST(XunitReaderMeta, SubmitterIsTheFirstNonEmptyOne) {
    // A null value leaves the properties list empty, so that suite has no submitter at all.
    const auto with = [](const char* value) {
        std::string property = value ? std::string("<property name='submitter' value='") + value + "'/>" : "";
        return "<testsuite name='s'><properties>" + property + "</properties></testsuite>";
    };
    const struct {
        const char* first;
        const char* second;
        const char* submitter;
    } cases[] = {
        {"ann", "bob", "ann"}, {"", "bob", "bob"}, {nullptr, "bob", "bob"}, {"ann", nullptr, "ann"}, {"", "", ""},
    };
    for (const auto& c : cases) {
        const Json meta = parsed("<testsuites>" + with(c.first) + with(c.second) + "</testsuites>").at("meta");
        EXPECT_EQ(meta.at("submitter"), c.submitter) << text_of(c.first ? Text(c.first) : Text());
    }
}

TEST(XunitReaderScripts, ScriptPropertyNamesTheScriptAndItsSections) {
    // The first whitespace-separated word of the script property is the source file; it is split
    // at its last slash into path and name.
    const struct {
        Text script;
        const char* meta;
        const char* source_file;
    } cases[] = {
        {"/ws/tests/run_checks --testbed x", R"({"task_id":"s","name":"run_checks","path":"/ws/tests"})",
         "/ws/tests/run_checks"},
        {"run_suite", R"({"task_id":"s","name":"run_suite","path":""})", "run_suite"},
        {"/run", R"({"task_id":"s","name":"run","path":"/"})", "/run"},
        {"a//b/", R"({"task_id":"s","name":"","path":"a//b"})", "a//b/"},
        {"//x", R"({"task_id":"s","name":"x","path":"//"})", "//x"},
        // Python's white space: ideographic space, em space.
        {"\u3000dir/x\u2003-v", R"({"task_id":"s","name":"x","path":"dir"})", "dir/x"},
        {std::nullopt, R"({"task_id":"s","path":"","name":""})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.script));
        std::string property = c.script ? "<property name='script' value='" + *c.script + "'/>" : "";
        const Json script = parsed("<testsuite name='s'><properties>" + property +
                                   "<property name='log' value='TaskLog.s'/></properties>"
                                   "<testcase name='t'/></testsuite>")
                                .at("scripts")
                                .at(0);
        EXPECT_EQ(script.at("meta").dump(), c.meta);
        const Json& sections = script.at("sections");
        // The first section is named after the script, and every section carries the source file
        // and the suite's log property.
        EXPECT_EQ(sections.at(0).at("section_name"), script.at("meta").at("name"));
        for (const auto& record : sections) {
            EXPECT_EQ(record.at("source_file"), c.source_file);
            EXPECT_EQ(record.at("log_file"), "TaskLog.s");
        }
    }
}

// ---- elements ----------------------------------------------------------------------------

TEST(XunitReaderElements, TestCaseOutcomes) {
    const struct {
        const char* name;
        std::string children;
        const char* result;
        // Output fields default to absent, so most cases list only result, type, message and
        // trace.
        Text typename_, message, trace, stdout_ = std::nullopt, stderr_ = std::nullopt;
    } cases[] = {
        {"no children", "", "success", {}, {}, {}},
        {"blank text only", "\n   \n", "success", {}, {}, "\n   \n"},
        {"failure", "<failure type='T' message='m'>t</failure>", "fail", "T", "m", "t"},
        {"error", "<error type='T' message='m'>t</error>", "error", "T", "m", "t"},
        {"skipped", "<skipped type='T' message='m'>t</skipped>", "skip", "T", "m", "t"},
        {"bare failure", "<failure/>", "fail", {}, {}, {}},
        {"empty message", "<failure message=''>t</failure>", "fail", {}, {}, "t"},
        {"message and text carried, type not", "<error type='E' message='m'>t</error><failure/>", "fail", {}, "m", "t"},
        {"own message wins", "<error message='m'>t</error><failure type='F' message='m2'/>", "fail", "F", "m2", "t"},
        {"last outcome counts", "<failure/><skipped/>", "skip", {}, {}, {}},
        {"output before the outcome is dropped", "<system-out>o</system-out><failure/>", "fail", {}, {}, {}},
        {"output after the outcome stays",
         "<failure/><system-out> o \n</system-out><system-err>e</system-err>",
         "fail",
         {},
         {},
         {},
         "o",
         "e"},
        {"blank output overwrites", "<system-out>a</system-out><system-out>  </system-out>", "success", {}, {}, {}, ""},
        {"empty output is none", "<system-out>a</system-out><system-out/>", "success", {}, {}, {}, "a"},
        {"comments inside texts", "<failure>a<!-- c -->b<?pi x?>c</failure>", "fail", {}, {}, "abc"},
        {"CDATA", "<failure><![CDATA[<x> & y]]></failure>", "fail", {}, {}, "<x> & y"},
        {"namespaced outcome", "<x:failure xmlns:x='urn:x'/>", "success", {}, {}, {}},
        {"other children", "<properties/><failure_detail/>", "success", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto suites =
            suites_of("<testsuite name='s'><testcase name='t'>" + c.children + "</testcase></testsuite>");
        const TestCase& tc = only_case(suites);
        EXPECT_EQ(tc.result, c.result);
        EXPECT_EQ(tc.typename_, c.typename_);
        EXPECT_EQ(tc.message, c.message);
        EXPECT_EQ(tc.trace, c.trace);
        EXPECT_EQ(tc.stdout_, c.stdout_);
        EXPECT_EQ(tc.stderr_, c.stderr_);
    }
}

TEST(XunitReaderElements, TestCaseNameClassAndTime) {
    // classname falls back to the suite name when empty or missing, and is absent when the suite
    // has no name either.
    const struct {
        std::string suite_attributes, case_attributes;
        Text classname;
        std::optional<seconds> time;
    } cases[] = {
        {"name='s'", "classname='c' time='1.9'", "c", seconds(1)},
        {"name='s'", "classname='' time='0.2'", "s", seconds(0)},
        {"name='s'", "", "s", std::nullopt},
        {"", "", std::nullopt, std::nullopt},
        {"", "time='-1.9'", std::nullopt, seconds(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite_attributes + " " + c.case_attributes);
        // With an outcome too: the case made for it keeps the element's time.
        for (const char* children : {"", "<error time='99'/>"}) {
            const auto suites = suites_of("<testsuite " + c.suite_attributes + "><testcase name='t' " +
                                          c.case_attributes + ">" + children + "</testcase></testsuite>");
            const TestCase& tc = only_case(suites);
            EXPECT_EQ(tc.methodname, "t");
            EXPECT_EQ(tc.classname, c.classname);
            EXPECT_EQ(tc.time, c.time);
        }
    }
}

TEST(XunitReaderElements, SuiteFieldsAndItsCasesInDocumentOrder) {
    // Cases, properties and output are interleaved here to show that each kind is gathered in
    // document order across the whole suite.
    const auto suites = suites_of(
        "<testsuite name='s' package='p' timestamp='2021-05-04T10:20:30' time='12.5'>"
        "<system-out>a</system-out><testcase name='one'><failure/></testcase>"
        "<properties><property name='script' value='x'/><property name='submitter' value='ann'/></properties>"
        "<testcase name='two'/><system-out>   </system-out><system-err> e </system-err>"
        "<properties><property name='log' value='L'/></properties><testcase name='three'><skipped/></testcase>"
        "</testsuite>");
    ASSERT_EQ(suites.size(), 1u);
    const auto& [ts, tr] = suites[0];
    EXPECT_EQ(ts.name, "s");
    EXPECT_EQ(ts.package, "p");
    EXPECT_EQ(ts.timestamp, "2021-05-04T10:20:30");
    EXPECT_EQ(ts.stdout_, ""); // a later blank text overwrites
    EXPECT_EQ(ts.stderr_, "e");
    // Properties from several lists merge into one map, kept in document order.
    std::vector<std::pair<std::string, std::string>> properties(ts.properties.begin(), ts.properties.end());
    EXPECT_EQ(properties,
              (std::vector<std::pair<std::string, std::string>>{{"script", "x"}, {"submitter", "ann"}, {"log", "L"}}));
    std::vector<std::string> names;
    for (const auto& tc : ts) names.push_back(tc->methodname);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
    // The suite's time goes to its result.
    EXPECT_EQ(tr.time, seconds(12));
    EXPECT_EQ(tr.testsRun, 3);
    EXPECT_EQ(tr.failures.size(), 1u);
    EXPECT_EQ(tr.skipped.size(), 1u);

    // An empty timestamp counts as absent, and a suite with no name has no name.
    const auto bare = suites_of("<testsuite timestamp=''/>");
    EXPECT_EQ(bare.at(0).first.name, std::nullopt);
    EXPECT_EQ(bare.at(0).first.timestamp, std::nullopt);
    EXPECT_EQ(bare.at(0).first.stdout_, std::nullopt);
    EXPECT_TRUE(bare.at(0).first.properties.empty());
    EXPECT_EQ(bare.at(0).second.time, std::nullopt);
}

TEST(XunitReaderElements, NestedSuitesFollowTheSuiteHoldingThem) {
    // Suites are flattened depth-first: each suite comes before the suites nested in it, and a
    // suite's cases exclude those of its nested suites.
    const auto suites = suites_of(
        "<testsuites>"
        "<testsuite name='A'><testcase name='a1'/>"
        "<testsuite name='B'><testsuite name='C'><testcase name='c1'/></testsuite>"
        "<testcase name='b1'/></testsuite>"
        "<testcase name='a2'/><testsuite name='D'/></testsuite>"
        "<testsuite name='E'/>"
        "</testsuites>");
    std::vector<std::string> outline;
    for (const auto& [ts, tr] : suites) {
        // Every suite in this document is named, so dereferencing the name is well defined here.
        std::string line = *ts.name + ":";
        for (const auto& tc : ts) line += " " + tc->methodname;
        outline.push_back(line + " (" + std::to_string(tr.testsRun) + ")");
    }
    // C is nested in B, so it follows B; D, although declared after a2, follows the A subtree in
    // document order.
    EXPECT_EQ(outline, (std::vector<std::string>{"A: a1 a2 (2)", "B: b1 (1)", "C: c1 (1)", "D: (0)", "E: (0)"}));
}

// ---- replay ------------------------------------------------------------------------------

std::shared_ptr<TestCase> recorded(const std::string& outcome, Text typename_ = {}, Text message = {},
                                   Text trace = {}) {
    // Every recorded case shares one classname and method name, so only the seeded outcome fields
    // differ between them.
    auto tc = std::make_shared<TestCase>("pkg.Cls", "test");
    tc->seed(outcome, std::move(typename_), std::move(message), std::move(trace));
    return tc;
}

TEST(XunitReplay, EachOutcomeLandsInItsList) {
    const struct {
        std::shared_ptr<TestCase> tc;
        const char* list; // "" for none
        const char* text;
    } cases[] = {
        {recorded("fail", "T", "m", "t"), "failures", "T: m\n\nt"},
        {recorded("error", {}, "m"), "errors", "m"},
        {recorded("error"), "errors", ""},
        {recorded("error", "", "", "t"), "errors", "t"},
        {recorded("skip", "T", "m"), "skipped", "T: m"},
        {recorded("success", "T", "m", "t"), "", ""},
        {recorded("failure", "T", "m", "t"), "", ""}, // no outcome text of the replay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tc->result);
        // run() without an argument replays into a fresh result, so each case gives exactly one
        // run.
        TestResult tr = c.tc->run();
        EXPECT_EQ(tr.testsRun, 1);
        const std::pair<const char*, const std::vector<TestCaseText>*> lists[] = {
            {"errors", &tr.errors}, {"failures", &tr.failures}, {"skipped", &tr.skipped}};
        for (const auto& [name, list] : lists) {
            if (std::string(name) != c.list) {
                EXPECT_TRUE(list->empty()) << name;
                continue;
            }
            ASSERT_EQ(list->size(), 1u) << name;
            // List entries hold the same shared TestCase, not a copy, so pointer equality holds.
            EXPECT_EQ(list->at(0).first, c.tc);
            EXPECT_EQ(list->at(0).second, c.text);
        }
    }
}

TEST(XunitReplay, SuiteReplaysIntoOneResultInOrder) {
    TestSuite ts;
    EXPECT_TRUE(ts.properties.empty());
    EXPECT_EQ(ts.stdout_, std::nullopt);
    EXPECT_EQ(ts.stderr_, std::nullopt);
    auto a = recorded("success"), b = recorded("fail"), c = recorded("skip"), d = recorded("fail");
    // Cases replay in the order they were added, as the failure order b then d shows.
    for (const auto& tc : {a, b, c, d}) ts.addTest(tc);
    TestResult tr;
    ts.get_tr(tr);
    EXPECT_EQ(tr.testsRun, 4);
    EXPECT_TRUE(tr.errors.empty());
    ASSERT_EQ(tr.failures.size(), 2u);
    EXPECT_EQ(tr.failures[0].first, b);
    EXPECT_EQ(tr.failures[1].first, d);
    ASSERT_EQ(tr.skipped.size(), 1u);
    // Replaying into a given result returns that result.
    EXPECT_EQ(&a->run(tr), &tr);
    EXPECT_EQ(tr.testsRun, 5);
}

TEST(XunitReplay, TextsOfACase) {
    const struct {
        Text classname;
        const char* id;
        const char* str;
        const char* repr;
        const char* basename;
    } names[] = {
        {"pkg.mod.Cls", "pkg.mod.Cls.test", "test (pkg.mod.Cls)", "<pkg.mod.Cls testMethod=test>", "Cls"},
        {"Cls", "Cls.test", "test (Cls)", "<Cls testMethod=test>", "Cls"},
        {"pkg.mod.", "pkg.mod..test", "test (pkg.mod.)", "<pkg.mod. testMethod=test>", ""},
        {std::nullopt, "None.test", "test (None)", "<None testMethod=test>", "None"},
    };
    for (const auto& n : names) {
        TestCase tc(n.classname, "test");
        EXPECT_EQ(tc.id(), n.id);
        EXPECT_EQ(tc.str(), n.str);
        EXPECT_EQ(tc.repr(), n.repr);
        EXPECT_EQ(tc.basename(), n.basename);
    }
    // Hashes depend on the names: equal names give equal hashes, and a different method gives a
    // different one.
    EXPECT_EQ(TestCase("a", "b").hash(), TestCase("a", "b").hash());
    EXPECT_NE(TestCase("a", "b").hash(), TestCase("a", "c").hash());

    const struct {
        Text typename_, message, trace;
        Text text_message, alltext;
    } texts[] = {
        {"T", "m", "t", "m\n\nt", "T: m\n\nt"},
        {"T", {}, "t", "t", "T\n\nt"},
        {{}, "m", {}, "m", "m"},
        {"", "", "", {}, {}},
        {{}, {}, {}, {}, {}},
    };
    for (const auto& t : texts) {
        auto tc = recorded("fail", t.typename_, t.message, t.trace);
        EXPECT_EQ(tc->_textMessage(), t.text_message);
        EXPECT_EQ(tc->alltext(), t.alltext);
    }

    TestCase output("c", "t");
    EXPECT_EQ(output.stdall(), "");
    output.stderr_ = "e";
    EXPECT_EQ(output.stdall(), "e");
    output.stdout_ = "o";
    // stdall joins only the parts present, stdout first, with a newline between them.
    EXPECT_EQ(output.stdall(), "o\ne");
}

TEST(XunitReplay, GoodIsSuccessOrSkip) {
    for (const auto& [outcome, good] : std::vector<std::pair<std::string, bool>>{
             {"success", true}, {"skip", true}, {"fail", false}, {"error", false}, {"other", false}}) {
        auto tc = recorded(outcome);
        EXPECT_EQ(tc->good(), good) << outcome;
        EXPECT_EQ(tc->bad(), !good) << outcome;
        // Each known outcome sets exactly one of the four predicates; an unknown one sets none and
        // counts as bad.
        EXPECT_EQ(tc->success() + tc->skipped() + tc->failed() + tc->errored(), outcome == "other" ? 0 : 1);
    }
}

} // namespace
} // namespace tevik::log::commands::parser
