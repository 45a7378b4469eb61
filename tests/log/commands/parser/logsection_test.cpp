/*
 * Tests LogSection, a view over one section record that converts log_start and log_size the way
 * Python's int() does. It reads byte and line windows of the section's log file inside the
 * extracted archive, builds a viewer link, and for Robot results pulls keyword messages out of
 * output.xml. The Section fixture builds views over a one-file archive holding kLog. install()
 * puts an indexed BaseResultsParser in place as the archive's current result, which RobotWindow
 * needs before a view can see the Robot format. Reads are resolved through the fixture's run(),
 * and failures are compared by Python exception kind or by message.
 */
#include "tevik/log/commands/parser/logsection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/errors.hpp"

namespace {

using tevik::Json;
using tevik::log::commands::parser::ADVERTISED_URL;
using tevik::log::commands::parser::BaseResultsParser;
using tevik::log::commands::parser::LogSection;
using namespace tevik::testing;
namespace py = tevik::py;

// 29 bytes in all: "line two\n" sits at offsets 9 to 17, which the window tests below rely on.
const std::string kLog = "line one\nline two\nthird line\n";

class Section : public ::testing::Test {
protected:
    // Each test gets its own archive holding the task log under the name that the records'
    // log_file points at.
    ExtractedArchive files{{{"TaskLog.Task-1", kLog}}};

    // Builds a view over a fresh shared copy of record, so writes through the view never reach the
    // caller's Json. Host is fixed to "h", and the empty default result_id suppresses the viewer
    // link.
    std::shared_ptr<LogSection> view(Json record, const std::string& result_id = "") {
        return std::make_shared<LogSection>(files.archive, std::make_shared<Json>(std::move(record)), "h", result_id,
                                            files.result_context());
    }
    // Installs a reader whose model is `model` as the archive's current result, indexed as
    // a parse leaves it.
    std::shared_ptr<BaseResultsParser> install(Json model) {
        // base_parse runs before the reader is installed, so sections are indexed and meta is set
        // when a view looks at the archive's result.
        auto reader = std::make_shared<BaseResultsParser>(files.archive);
        *reader->results = std::move(model);
        reader->base_parse();
        files.archive->results = reader;
        return reader;
    }
};

TEST_F(Section, SpanValuesConvertLikeInt) {
    struct Case {
        Json record;
        std::int64_t log_start, log_size;
    };
    // Absent keys give log_start 0 and log_size -1 (to the end of the file). Strings are trimmed
    // and may use underscores, so "1_000" gives 1000. Floats truncate toward zero, so 12.9 gives
    // 12 and -12.9 gives -12. true counts as 1.
    const Case cases[] = {
        {Json::object(), 0, -1},
        {Json{{"log_start", "2048"}}, 2048, -1},
        {Json{{"log_start", " -7 "}, {"log_size", "1_000"}}, -7, 1000},
        {Json{{"log_start", 12.9}, {"log_size", -12.9}}, 12, -12},
        {Json{{"log_start", true}, {"log_size", 0}}, 1, 0},
    };
    for (const auto& c : cases) {
        auto section = view(c.record);
        EXPECT_EQ(section->log_start, c.log_start) << c.record;
        EXPECT_EQ(section->log_size, c.log_size) << c.record;
        EXPECT_EQ(*section->data, c.record); // the record keeps what the reader wrote
    }
    struct Bad {
        Json record;
        const char* kind;
    };
    // Each bad value fails when the view is built, with the kind int() would raise: null and a
    // list give TypeError, a decimal string, an empty string and NaN give ValueError, and infinity
    // gives OverflowError. A non-string log_file also fails at construction.
    const Bad bad[] = {
        {Json{{"log_start", nullptr}}, "TypeError"},
        {Json{{"log_start", "12.5"}}, "ValueError"},
        {Json{{"log_size", ""}}, "ValueError"},
        {Json{{"log_size", Json::array({1})}}, "TypeError"},
        {Json{{"log_start", std::nan("")}}, "ValueError"},
        {Json{{"log_start", INFINITY}}, "OverflowError"},
        {Json{{"log_file", 5}}, "TypeError"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(failure_kind([&] { view(b.record); }), b.kind) << b.record;
    }
}

// Values wider than 64 bits still construct and only fail once a read works out the window;
// all_executions goes through the same check.
TEST_F(Section, SpansBeyondSixtyFourBitsFailOnlyWhenRead) {
    auto huge = view(Json{{"log_file", "TaskLog.Task-1"}, {"log_start", "99999999999999999999"}});
    auto huge_size = view(Json{{"log_file", "TaskLog.Task-1"}, {"log_size", 1e30}});
    for (const auto& section : {huge, huge_size}) {
        EXPECT_THROW(run(section->read_logs()), py::OverflowError);
        EXPECT_THROW(run(section->read_log_lines()), py::OverflowError);
        EXPECT_THROW(run(section->all_executions()), py::OverflowError);
    }
    // A window past the last 64-bit position fails too.
    auto last = view(Json{
        {"log_file", "TaskLog.Task-1"}, {"log_start", std::numeric_limits<std::int64_t>::max()}, {"log_size", 10}});
    // An offset of 1 on top of a log_start at the int64 maximum cannot be represented, so the read
    // raises rather than wrapping around.
    EXPECT_THROW(run(last->read_logs(1, 1)), py::OverflowError);
    // Below -2**63 a size still means "to the end of the file".
    auto whole = view(Json{{"log_file", "TaskLog.Task-1"}, {"log_size", "-99999999999999999999"}});
    // The count is the full 29 bytes of kLog.
    EXPECT_EQ(run(whole->read_logs()), (Json{{"count", 29}, {"file_content", kLog}}));
}

TEST_F(Section, WindowsOfTheSpan) {
    // A log_start of "9" and a log_size of 9 cover exactly "line two\n".
    auto section = view(Json{{"id", "3"}, {"log_file", "TaskLog.Task-1"}, {"log_start", "9"}, {"log_size", 9}});
    EXPECT_EQ(section->logfile, files.path("TaskLog.Task-1"));
    // count is the span length, not the length of what comes back.
    EXPECT_EQ(run(section->read_logs()), (Json{{"count", 9}, {"file_content", "line two\n"}}));
    // Offset 5 and limit 2 are relative to the span start, so bytes 14 and 15 give "tw".
    EXPECT_EQ(run(section->read_logs(5, 2)), (Json{{"count", 9}, {"file_content", "tw"}}));
    // An offset at the span end gives null rather than an empty string.
    EXPECT_EQ(run(section->read_logs(9)), nullptr);
    // The span ends at a line end, so the next line belongs to it.
    EXPECT_EQ(run(section->read_log_lines()), (Json{{"count", 2}, {"file_content", "line two\nthird line\n"}}));
    // count stays at the two lines of the window, while offset 1 and limit 1 pick the second line.
    EXPECT_EQ(run(section->read_log_lines(1, 1)), (Json{{"count", 2}, {"file_content", "third line\n"}}));
}

TEST_F(Section, WithoutLogFileTheWindowsFail) {
    // A missing, empty, null or zero log_file leaves logfile empty. The byte and line reads then
    // name the record id in their message, while all_executions raises FileNotFoundError.
    for (const std::optional<Json>& log_file :
         {std::optional<Json>(), std::optional<Json>(""), std::optional<Json>(nullptr), std::optional<Json>(0)}) {
        Json record = Json{{"id", "7"}};
        if (log_file) record["log_file"] = *log_file;
        auto section = view(record);
        EXPECT_EQ(section->logfile, "");
        EXPECT_EQ(failure<py::Exception>([&] { run(section->read_logs()); }), "Section 7 doesn't have a logfile.");
        EXPECT_EQ(failure<py::Exception>([&] { run(section->read_log_lines()); }), "Section 7 doesn't have a logfile.");
        EXPECT_THROW(run(section->all_executions()), py::FileNotFoundError);
    }
    // With no id key the read raises KeyError instead of the logfile message.
    EXPECT_THROW(run(view(Json::object())->read_logs()), py::KeyError);
}

TEST_F(Section, LogFileOutsideTheDirectoryIsUnreadableAndTheRecordUnchanged) {
    // Absolute paths and paths that climb out through ".." are refused with OSError by every read,
    // and the refusal leaves the record as it was.
    for (const char* log_file : {"/etc/hostname", "../TaskLog.Task-1", "sub/../../x"}) {
        const Json record = Json{{"id", "1"}, {"log_file", log_file}};
        auto section = view(record);
        EXPECT_THROW(run(section->read_logs()), py::OSError) << log_file;
        EXPECT_THROW(run(section->read_log_lines()), py::OSError) << log_file;
        EXPECT_THROW(run(section->all_executions()), py::OSError) << log_file;
        EXPECT_EQ(*section->data, record);
    }
}

TEST_F(Section, SectionLinkNeedsAddressAndResultId) {
    // ADVERTISED_URL is a process-wide global, so the test saves it first and restores it at the
    // end. A failed EXPECT does not stop the test, so the restore still runs.
    const std::string saved = ADVERTISED_URL;
    ADVERTISED_URL = "https://results.example/";
    // The link is ADVERTISED_URL followed by light-logviewer/results/<result_id>/section/<id>.
    auto linked = view(Json{{"id", "12"}}, "R1");
    EXPECT_EQ(linked->get("light_logviewer_url"), "https://results.example/light-logviewer/results/R1/section/12");
    // With no result_id the key is absent, not null.
    EXPECT_FALSE(view(Json{{"id", "12"}})->contains("light_logviewer_url"));
    // Through the index the link lands in the served model.
    auto reader = std::make_shared<BaseResultsParser>(files.archive, "", "U9");
    *reader->results = Json{{"meta", Json::object()}, {"scripts", {{{"sections", {{{"id", "4"}}}}}}}};
    // base_parse writes the link into each section record of the model. It uses the reader's uuid,
    // its third constructor argument, as the result id.
    reader->base_parse();
    EXPECT_EQ((*reader->results)["scripts"][0]["sections"][0]["light_logviewer_url"],
              "https://results.example/light-logviewer/results/U9/section/4");
    ADVERTISED_URL = "";
    // An empty address also suppresses the link, even when a result id is given.
    EXPECT_FALSE(view(Json{{"id", "12"}}, "R1")->contains("light_logviewer_url"));
    ADVERTISED_URL = saved;
}

TEST_F(Section, ViewAndModelShareTheRecord) {
    // A view built on an aliasing shared_ptr reads and writes the model's record directly, while
    // twin holds a copy. hash() tells the two apart although their contents start out equal.
    auto model = std::make_shared<Json>(Json{{"scripts", {{{"sections", {{{"id", "1"}, {"name", "a"}}}}}}}});
    Json& record = (*model)["scripts"][0]["sections"][0];
    // The aliasing constructor shares ownership of model while pointing at the nested record,
    // which is why resetting model at the end leaves the record alive.
    LogSection section(files.archive, std::shared_ptr<Json>(model, &record), "h");
    LogSection twin(files.archive, std::make_shared<Json>(record), "h");
    section.set("added", 1);
    EXPECT_EQ(record["added"], 1);
    record["later"] = "x";
    EXPECT_EQ(section["later"], "x");
    // get returns the given default or null for a missing key, while operator[] and erase raise
    // KeyError as a Python dict does.
    EXPECT_EQ(section.get("missing", 5), 5);
    EXPECT_EQ(section.get("missing"), nullptr);
    EXPECT_THROW(section["missing"], py::KeyError);
    section.erase("name");
    EXPECT_FALSE(record.contains("name"));
    EXPECT_THROW(section.erase("name"), py::KeyError);
    // id, later and added remain once name is erased.
    EXPECT_EQ(section.size(), 3u);
    EXPECT_NE(section.hash(), twin.hash());
    model.reset(); // the view keeps the model alive
    EXPECT_EQ(section["id"], "1");
}

// Robot Framework output: messages of suite keywords, nested keywords and nested suites
// belong to no window.
const char* kOutput = R"(<?xml version="1.0" encoding="UTF-8"?>
<robot>
<suite id="s1">
<kw name="Setup"><msg timestamp="t0" level="INFO">suite keyword</msg></kw>
<test id="s1-t1" name="A">
<kw name="Open"><msg timestamp="t1" level="INFO">a1</msg><msg timestamp="t2" level="WARN"/>
<kw name="Inner"><msg timestamp="tx" level="DEBUG">nested</msg></kw></kw>
<kw name="Close"><msg timestamp="t3" level="INFO">  </msg></kw>
</test>
<test id="s1-t2" name="B">
<kw name="Open"><msg timestamp="t4" level="FAIL">b1
second</msg></kw>
</test>
<suite id="s1-s1"><test id="s1-s1-t1"><kw name="Deep"><msg timestamp="t5" level="INFO">deep</msg></kw></test></suite>
</suite>
<suite id="s2"><test id="s2-t1"><kw name="Other"><msg timestamp="t6" level="INFO">c1</msg></kw></test></suite>
</robot>
)";

// Robot messages come back as [timestamp, level, text] triples; a msg element with no text gives
// an empty string.
Json entry(const char* timestamp, const char* level, const char* text) { return Json::array({timestamp, level, text}); }

class RobotWindow : public Section {
protected:
    // Installs a Robot-format result whose three records match the suite, the first test and that
    // test's Open keyword in kOutput.
    void SetUp() override {
        files.add("output.xml", kOutput);
        // The Robot reader's records: a test section's parent_id is its test record's id.
        install(Json{{"meta", {{"result_format", "robot"}, {"exec_host", "h"}}},
                     {"scripts",
                      {{{"sections",
                         {{{"id", "1"}, {"section_id", "s1"}, {"section_type", "testscript"}},
                          {{"id", "2"}, {"section_id", "s1-t1"}, {"section_type", "testcase"}},
                          {{"id", "3"},
                           {"section_id", "s1-t1-k1"},
                           {"parent_id", "2"},
                           {"section_name", "Open"},
                           {"section_type", "testsection"}}}}}}}});
    }
    // Reads the messages of a fresh view over record. offset and limit page the message list, and
    // a limit of -1 means no limit.
    Json messages(Json record, std::int64_t offset = 0, std::int64_t limit = -1) {
        return run(view(std::move(record))->get_robot_log_content(offset, limit));
    }
};

TEST_F(RobotWindow, SectionTypeChoosesTheMessages) {
    // These are the five messages a testscript sees. Suite keywords, nested keywords and tests in
    // nested suites drop out, but tests of the other top-level suite count, and text keeps its
    // spaces and line breaks.
    const Json all = {entry("t1", "INFO", "a1"), entry("t2", "WARN", ""), entry("t3", "INFO", "  "),
                      entry("t4", "FAIL", "b1\nsecond"), entry("t6", "INFO", "c1")};
    EXPECT_EQ(messages({{"section_type", "testscript"}}), (Json{{"count", 5}, {"file_content", all}}));
    // A testcase picks the test whose id equals section_id.
    EXPECT_EQ(messages({{"section_type", "testcase"}, {"section_id", "s1-t1"}}),
              (Json{{"count", 3}, {"file_content", {all[0], all[1], all[2]}}}));
    // A testsection looks up parent_id among the installed records, here test s1-t1, and keeps
    // that test's keywords named section_name. Parent 9 resolves to nothing.
    EXPECT_EQ(messages({{"section_type", "testsection"}, {"parent_id", "2"}, {"section_name", "Open"}}),
              (Json{{"count", 2}, {"file_content", {all[0], all[1]}}}));
    const Json none = {{"count", 0}, {"file_content", Json::array()}};
    EXPECT_EQ(messages({{"section_type", "testsection"}, {"parent_id", "9"}, {"section_name", "Open"}}), none);
    // A numeric section_id matches no test, and an unknown section_type gives an empty page rather
    // than failing.
    EXPECT_EQ(messages({{"section_type", "testcase"}, {"section_id", 2}}), none);
    EXPECT_EQ(messages({{"section_type", "step"}}), none);
    // A testcase without section_id, or a record without section_type, raises KeyError.
    EXPECT_THROW(messages({{"section_type", "testcase"}}), py::KeyError);
    EXPECT_THROW(messages({{"section_id", "s1-t1"}}), py::KeyError);
}

TEST_F(RobotWindow, PagesFollowSliceRules) {
    // Twelve messages with timestamps 0 to 11 sit under one test. count is always 12, while offset
    // and limit slice as Python list slicing does, with a negative offset counting from the end.
    std::string xml = "<robot><suite><test id=\"t\"><kw name=\"k\">";
    for (int i = 0; i < 12; ++i) xml += "<msg timestamp=\"" + std::to_string(i) + "\" level=\"INFO\">m</msg>";
    files.add("output.xml", xml + "</kw></test></suite></robot>");
    struct Case {
        std::int64_t offset, limit;
        std::vector<int> positions;
    };
    // With offset -2, the page starts at message 10. Offset and limit both at the int64 maximum
    // give an empty page rather than overflowing their sum.
    const Case cases[] = {
        {0, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {10, 5, {10, 11}},
        {12, 5, {}},
        {20, -1, {}},
        {0, 0, {}},
        {-2, -1, {10, 11}},
        {-2, 1, {10}},
        {3, 2, {3, 4}},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), {}},
    };
    for (const auto& c : cases) {
        Json expected = Json::array();
        for (int p : c.positions) expected.push_back(entry(std::to_string(p).c_str(), "INFO", "m"));
        EXPECT_EQ(messages({{"section_type", "testscript"}}, c.offset, c.limit),
                  (Json{{"count", 12}, {"file_content", expected}}))
            << c.offset << " " << c.limit;
    }
}

TEST_F(RobotWindow, ReadLogsSwitchesToMessagesForRobotResults) {
    // For a Robot result read_logs returns messages even though log_file is empty. With default
    // arguments the page comes back empty while count still reports five; offset 4 with limit 1
    // picks the fifth message. Line reads still need a log file.
    auto section = view({{"id", "1"}, {"section_type", "testscript"}, {"log_file", ""}});
    EXPECT_EQ(run(section->read_logs()), (Json{{"count", 5}, {"file_content", Json::array()}}));
    EXPECT_EQ(run(section->read_logs(4, 1))["file_content"], Json::array({entry("t6", "INFO", "c1")}));
    EXPECT_EQ(failure<py::Exception>([&] { run(section->read_log_lines()); }), "Section 1 doesn't have a logfile.");
}

TEST_F(RobotWindow, BadOutputFilesFailEveryCall) {
    // An empty or a malformed output.xml fails for every section type, including a type that
    // matches no messages.
    const std::pair<const char*, std::string> cases[] = {{"empty", ""}, {"malformed", "<robot><suite></robot>"}};
    for (const auto& [name, xml] : cases) {
        files.add("output.xml", xml);
        for (const char* type : {"testscript", "step"})
            EXPECT_THROW(messages({{"section_type", type}}), py::Exception) << name;
    }
    // An external entity is never fetched: its content shows nowhere.
    files.add("secret.txt", "SECRET-7d1f");
    files.add("output.xml", R"(<?xml version="1.0"?><!DOCTYPE robot [<!ENTITY x SYSTEM ")" + files.path("secret.txt") +
                                R"(">]><robot><suite><test id="t"><kw name="k"><msg timestamp="0" level="I">&x;</msg>)"
                                R"(</kw></test></suite></robot>)");
    // Either outcome passes, as long as the file's content appears in neither the result nor the
    // error message.
    try {
        EXPECT_EQ(messages({{"section_type", "testscript"}}).dump().find("SECRET"), std::string::npos);
    } catch (const py::Exception& error) {
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos);
    }
    // Once the file is removed, each read raises FileNotFoundError.
    std::filesystem::remove(files.path("output.xml"));
    EXPECT_THROW(messages({{"section_type", "step"}}), py::FileNotFoundError);
    EXPECT_THROW(messages(Json::object()), py::FileNotFoundError); // the file is parsed before section_type is read

    files.add(
        "output.xml",
        "<robot><suite><test><kw name=\"k\"><msg timestamp=\"0\" level=\"I\">m</msg></kw></test></suite></robot>");
    // A test element without an id attribute makes a testcase lookup raise KeyError, yet a
    // testscript still counts its message.
    EXPECT_THROW(messages({{"section_type", "testcase"}, {"section_id", "t"}}), py::KeyError);
    EXPECT_EQ(messages({{"section_type", "testscript"}})["count"], 1);
}

} // namespace
