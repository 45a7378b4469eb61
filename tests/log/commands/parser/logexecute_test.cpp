/*
 * Tests how a section's task log is split into executions. A banner line of the section's host,
 * such as "+++ r1: config +++", opens an execution and the next line carrying that host's prefix
 * closes it; an execution that never closes is not listed. LogSection finds the executions of its
 * log span, naming each in a task log by a uuid3 of the log path and the banner's line index,
 * ExecutionSplitter does the splitting from fed text, and LogExecute holds one execution, turns it
 * into a record and reads its lines back. Caching with a memo, Robot output as the source, and the
 * line, time and banner parsers are covered too.
 */
#include "tevik/log/commands/parser/logexecute.hpp"

#include <gtest/gtest.h>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/uuid.hpp"

namespace {

using tevik::Json;
using tevik::log::commands::parser::BaseResultsParser;
using tevik::log::commands::parser::ExecuteValues;
using tevik::log::commands::parser::LogExecute;
using tevik::log::commands::parser::LogSection;
using namespace tevik::testing;
namespace py = tevik::py;
namespace parser = tevik::log::commands::parser;

// A task-log line of host "host1" at 10:00:<second>.
std::string logline(int seq, int second, const std::string& message, const std::string& host = "host1") {
    // Gives a line whose prefix has the host as its second colon-separated field and the time
    // after the 'T' of the third, the form has_line_prefix and _get_time read.
    char time[32];
    std::snprintf(time, sizeof time, "2021-05-12T10:00:%02d", second);
    return std::to_string(seq) + ": " + host + ": " + time + ": %TEVIK-6-INFO: %[pid=1][pname=Main]: " + message + "\n";
}

// The trailing comments give each line's index, which the expected executions use; lines without
// the host prefix are output and close nothing.
std::vector<std::string> task_log() {
    std::vector<std::string> lines = {
        logline(1, 0, "section starts"),                               // 0
        logline(2, 1, "+++ r1: executing command 'show version' +++"), // 1
        "version 1.0\n",                                               // 2
        "uptime 5\n",                                                  // 3
        logline(3, 2, "+++ r1: config +++"),                           // 4: closes 1
    };
    for (int k = 0; k < 10; ++k) lines.push_back("cfg line " + std::to_string(k) + "\n"); // 5..14
    const std::vector<std::string> rest = {
        logline(4, 3, "+++ r2: ping +++"),                                    // 15: closes 4 (11 lines)
        "Sending 5 pings\n",                                                  // 16
        "  Target IP address: 10.0.0.1  \n",                                  // 17
        logline(5, 4, "+++ r2: ping +++"),                                    // 18: closes 15
        "no address here\r\n",                                                // 19
        logline(6, 5, "+++ r3: configure command 'hostname x' +++ trailing"), // 20: closes 18, opens nothing
        logline(7, 6, "+++ r4: config +++", "otherhost"),                     // 21: not this host's line
        logline(8, 7, "+++ r3: configure command 'hostname x' +++"),          // 22
        logline(9, 8, "+++ r5: config +++"),                                  // 23: closes 22
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    for (int k = 0; k < 9; ++k) lines.push_back("out " + std::to_string(k) + "\n"); // 24..32
    lines.push_back(logline(10, 9, "done"));                                        // 33: closes 23 (10 lines)
    // This execution never closes, so it is absent from the expected list.
    lines.push_back(logline(11, 10, "+++ r6: execute command 'last' +++"));         // 34: runs to the end
    lines.push_back("tail output\n");                                               // 35
    return lines;
}

// Concatenates the lines from begin up to but excluding end, each keeping its own ending.
std::string joined(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += lines[i];
    return out;
}

class Split : public ::testing::Test {
protected:
    std::vector<std::string> lines = task_log();
    // The whole task log is written into the extracted archive as TaskLog.Task-1.
    ExtractedArchive files{{{"TaskLog.Task-1", joined(lines, 0, lines.size())}}};

    // Wraps a section record in a LogSection over the fixture's archive; the host defaults to the
    // one in task_log's lines, and nullopt tests the missing-host failure.
    std::shared_ptr<LogSection> section(Json record, std::optional<std::string> host = "host1") {
        return std::make_shared<LogSection>(files.archive, std::make_shared<Json>(std::move(record)), std::move(host),
                                            "", files.result_context());
    }
    // The execution id expected for the banner at index n: uuid3 of the log's path with n
    // appended.
    std::string id(int n) const {
        return py::uuid3(py::NAMESPACE_X500, files.path("TaskLog.Task-1") + std::to_string(n)).str();
    }
};

TEST_F(Split, ExecutionsOfAWholeTaskLog) {
    // No log_start or log_size, so the whole log is split; section_id becomes each execution's
    // parent_id.
    auto view = section({{"id", "3"}, {"section_id", "tc-1"}, {"log_file", "TaskLog.Task-1"}});
    const Json expected = {
        {{"execute_id", id(1)},
         {"title", "show version"},
         {"execute_type", "execute"},
         {"device", "r1"},
         {"start_time", "10:00:01"}},
        {{"execute_id", id(4)},
         {"execute_type", "config"},
         {"device", "r1"},
         {"start_time", "10:00:02"},
         {"logs", joined(lines, 4, 14) + "(truncate)"}},
        {{"execute_id", id(15)},
         {"title", "10.0.0.1"},
         {"execute_type", "ping"},
         {"device", "r2"},
         {"start_time", "10:00:03"}},
        {{"execute_id", id(18)},
         {"execute_type", "ping"},
         {"device", "r2"},
         {"start_time", "10:00:04"},
         {"logs", lines[18] + "no address here"}},
        {{"execute_id", id(22)},
         {"title", "hostname x"},
         {"execute_type", "config"},
         {"device", "r3"},
         {"start_time", "10:00:07"}},
        {{"execute_id", id(23)},
         {"execute_type", "config"},
         {"device", "r5"},
         {"start_time", "10:00:08"},
         {"logs", joined(lines, 23, 32) + "out 8"}},
    };
    EXPECT_EQ(run(view->all_executions()), expected);
    // Ids depend only on path and line index, so a second call gives identical records.
    EXPECT_EQ(run(view->all_executions()), expected); // the same ids on every call

    auto ping = run(view->get_execution(id(15)));
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->start_line, 15);
    // end_line is the closing line's index and is exclusive; stop_time is that line's time.
    EXPECT_EQ(ping->end_line, 18);
    EXPECT_EQ(ping->stop_time, "10:00:04");
    EXPECT_EQ(ping->parent_id, "tc-1");
    EXPECT_EQ(ping->section_log_start, 0);
    EXPECT_EQ(ping->section_log_size, -1);
    // count is the number of lines in the whole log, and the content is the execution's lines
    // without the closing one.
    EXPECT_EQ(run(ping->read_logs()), (Json{{"count", lines.size()}, {"file_content", joined(lines, 15, 18)}}));

    std::string upper = id(15);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Lookup by id is case-sensitive: the upper-cased id finds nothing.
    EXPECT_EQ(run(view->get_execution(upper)), nullptr);
}

TEST_F(Split, ASpanEndingAtALineEndReadsTheClosingLine) {
    std::int64_t start = 0;
    // Byte offset of the line at index 4: the total length of the four lines before it.
    for (int i = 0; i < 4; ++i) start += static_cast<std::int64_t>(lines[i].size());
    // The span ends exactly at the end of index 14, so the closing banner at 15 lies just outside
    // it.
    const auto size = static_cast<std::int64_t>(joined(lines, 4, 15).size());
    auto view = section({{"id", "4"}, {"log_file", "TaskLog.Task-1"}, {"log_start", start}, {"log_size", size}});
    // child_execute gives LogExecute objects rather than records; line indices are counted from
    // the span's start.
    const auto executions = run(view->child_execute());
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0]->start_line, 0);
    EXPECT_EQ(executions[0]->end_line, 11);
    // The record has no section_id, so the execution has no parent.
    EXPECT_EQ(executions[0]->parent_id, nullptr);
    // count 12 covers the span's eleven lines and the closing line read past it.
    EXPECT_EQ(run(executions[0]->read_logs()), (Json{{"count", 12}, {"file_content", joined(lines, 4, 15)}}));
}

TEST_F(Split, SpansWithoutExecutionsAndFailures) {
    const auto end = static_cast<std::int64_t>(joined(lines, 0, lines.size()).size());
    // A span starting at or past the end of the file holds no executions and raises nothing.
    EXPECT_EQ(run(section({{"log_file", "TaskLog.Task-1"}, {"log_start", end}})->all_executions()), Json::array());
    EXPECT_EQ(run(section({{"log_file", "TaskLog.Task-1"}, {"log_start", end + 100}})->all_executions()),
              Json::array());
    // A banner on the last line opens nothing that closes.
    files.add("last", logline(1, 0, "+++ r1: config +++"));
    // A one-line log whose banner has nothing after it: the execution never closes.
    EXPECT_EQ(run(section({{"log_file", "last"}})->all_executions()), Json::array());

    // A missing host raises TypeError, a negative start ValueError, and a missing file
    // FileNotFoundError.
    EXPECT_THROW(run(section({{"log_file", "TaskLog.Task-1"}}, std::nullopt)->all_executions()), py::TypeError);
    EXPECT_THROW(run(section({{"log_file", "TaskLog.Task-1"}, {"log_start", -1}})->all_executions()), py::ValueError);
    EXPECT_THROW(run(section({{"log_file", "missing"}})->all_executions()), py::FileNotFoundError);
    // These bytes are not valid UTF-8, so reading the log raises ValueError.
    files.add("bad", logline(1, 0, "ok") + "\xc3(\n");
    EXPECT_THROW(run(section({{"log_file", "bad"}})->all_executions()), py::ValueError);
}

TEST_F(Split, WithAMemoTheExecutionsAnswerWhileTheLogIsUnchanged) {
    // With a memo set on the archive, results must still follow the log: equal while it is
    // unchanged, new once it is rewritten.
    files.archive->memo = std::make_shared<tevik::log::commands::Memo>(1 << 20);
    settle(files.path("TaskLog.Task-1"));
    auto view = section({{"id", "3"}, {"section_id", "tc-1"}, {"log_file", "TaskLog.Task-1"}});
    const auto first = run(view->child_execute());
    EXPECT_EQ(run(view->child_execute()), first); // the same executions
    // The text form is the dumped record list.
    EXPECT_EQ(*run(view->all_executions_text()), tevik::dump_json(run(view->all_executions())));
    // Another span of the same log is another split.
    auto tail = section({{"id", "4"}, {"section_id", "tc-1"}, {"log_file", "TaskLog.Task-1"}, {"log_start", 10}});
    // A different log_start gives different executions, so one span is never answered with
    // another's split.
    EXPECT_NE(run(tail->child_execute()), first);

    // The rewritten log keeps the first four lines and ends with a host line, so only the
    // execution at index 1 remains, closing at 4.
    files.add("TaskLog.Task-1", joined(lines, 0, 4) + logline(9, 9, "done"));
    const auto after = run(view->child_execute());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->end_line, 4);
}

TEST_F(Split, RobotMessagesAreSplitIntoLines) {
    files.add("output.xml",
              "<robot><suite><test id=\"t\"><kw name=\"k\">"
              "<msg timestamp=\"0\" level=\"INFO\">1: h: 2021-05-12T10:00:01: %A-6-B: %[pid=1]: +++ r1: config +++\n"
              "line a\nline b</msg><msg timestamp=\"1\" level=\"INFO\"/>"
              "<msg timestamp=\"2\" level=\"INFO\">2: h: 2021-05-12T10:00:02: %A-6-B: done</msg>"
              "</kw></test></suite></robot>");
    auto reader = std::make_shared<BaseResultsParser>(files.archive);
    *reader->results = Json{{"meta", {{"result_format", "robot"}}}};
    files.archive->results = reader;
    // Host "h" matches the messages' prefix field.
    auto view = section({{"section_type", "testscript"}, {"log_file", ""}}, "h");
    // The first message is split at its newlines and its lines are joined without them in the
    // preview; the empty message adds nothing, and the third closes the execution.
    const Json expected = {{{"execute_id", py::uuid3(py::NAMESPACE_X500, "0").str()},
                            {"execute_type", "config"},
                            {"device", "r1"},
                            {"start_time", "10:00:01"},
                            {"logs", "1: h: 2021-05-12T10:00:01: %A-6-B: %[pid=1]: +++ r1: config +++line aline b"}}};
    EXPECT_EQ(run(view->all_executions()), expected);
    // Without a task log the execution's own lines cannot be read.
    auto execution = run(view->get_execution(expected[0]["execute_id"]));
    ASSERT_NE(execution, nullptr);
    // read_logs needs a task log, and the empty log_file names none.
    EXPECT_THROW(run(execution->read_logs()), py::FileNotFoundError);
}

// The executions as a record list, with the lines they span.
Json described(const parser::ExecutionMap& found) {
    Json out = Json::array();
    for (const auto& execution : found) {
        Json record = execution->to_json();
        // start_line and end_line are dereferenced, so every execution found must have both.
        record["lines"] = Json::array({*execution->start_line, *execution->end_line});
        // A missing stop_time shows as "unset", so it is compared too.
        record["stop_time"] = execution->stop_time.value_or(Json("unset"));
        out.push_back(std::move(record));
    }
    return out;
}

TEST(ExecutionSplitter, RunsOfLinesSplitAsLineByLine) {
    using Splitter = parser::ExecutionSplitter;
    std::vector<std::string> lines = task_log();
    // Output that names the host, banners of no host, a ping whose title comes late, and a
    // last line without its end.
    lines.insert(lines.begin() + 3, "host1 answered: a: b: c\n");
    lines.push_back(logline(12, 11, "+++ r7: ping +++"));
    for (int k = 0; k < 14; ++k) lines.push_back(k == 12 ? "Target IP address: 10.1.1.1\n" : "reply\n");
    lines.push_back(logline(13, 12, "+++ r8: config +++"));
    lines.push_back("r8(config)# \xc3\xa9\r\n");
    // Cut to 40 characters, the last line has no line ending.
    lines.push_back(logline(14, 13, "end of the log without a line end").substr(0, 40));
    const std::string text = joined(lines, 0, lines.size());

    // The section's host, an empty host, one with a leading space, and none at all.
    for (const std::optional<std::string>& host :
         {std::optional<std::string>("host1"), std::optional<std::string>(""), std::optional<std::string>(" host1"),
          std::optional<std::string>()}) {
        // Log path, host, parent id, and the whole-log span of start 0 and size -1.
        const Splitter::Section section{"/logs/TaskLog.Task-1", host, "tc-1", 0, -1};
        auto by_line = [&]() {
            Splitter splitter(section, nullptr);
            for (const auto& line : lines) splitter.feed(line);
            return described(std::move(splitter).finish());
        };
        // Without a host, both feed and feed_lines raise TypeError.
        if (!host) {
            EXPECT_THROW(by_line(), py::TypeError);
            Splitter splitter(section, nullptr);
            EXPECT_THROW(splitter.feed_lines(text), py::TypeError);
            continue;
        }
        // Feeding one line at a time gives the reference result.
        const Json expected = by_line();
        // More than three executions, so the comparison is not against a near-empty list.
        EXPECT_GT(expected.size(), 3u) << *host;
        // Runs cut at every line boundary, and the whole text at once.
        for (std::size_t cut = 0; cut <= lines.size(); ++cut) {
            Splitter splitter(section, nullptr);
            splitter.feed_lines(joined(lines, 0, cut));
            splitter.feed_lines(joined(lines, cut, lines.size()));
            EXPECT_EQ(described(std::move(splitter).finish()), expected) << "host '" << *host << "' cut " << cut;
        }
    }
}

TEST(LineTests, PrefixAndTime) {
    const std::string line = "1: host1: 2021-05-12T10:00:01: %A-6-B: %[pid=1]: text";
    struct Prefix {
        std::optional<std::string> host;
        std::string line;
        bool expected;
    };
    // A different host fails, and fewer than five colon-separated fields fail whatever the host.
    const Prefix prefixes[] = {
        {"host1", line, true},       {"host2", line, false},    {"host1", "1: host1: 2021-05-12T10:00:01: text", false},
        {"", "a: b: c: d: e", true}, {"", "a: b: c: d", false}, {"x", "x: : : : ", true},
    };
    for (const auto& p : prefixes) EXPECT_EQ(parser::has_line_prefix(p.host, p.line), p.expected) << p.line;
    // Without a host the check raises TypeError.
    EXPECT_THROW(parser::has_line_prefix(std::nullopt, line), py::TypeError);

    // _get_time returns the text after the first 'T' of the third field up to the next 'T' or the
    // field's end: "aTbTc" gives "b" and "2021T" an empty string; without a 'T' or a third field
    // it gives nullopt.
    const std::pair<std::string, std::optional<std::string>> times[] = {
        {line, "10:00:01"},     {"1: h: 2021-05-12 10:00:01: m", std::nullopt},
        {"1: h", std::nullopt}, {"1: h: aTbTc: d", "b"},
        {"1: h: 2021T", ""},
    };
    for (const auto& [text, expected] : times) EXPECT_EQ(LogSection::_get_time(text), expected) << text;
}

TEST(BannerPatterns, MatchWholeBannersOnly) {
    const auto& command = parser::Pattern::pattern_command();
    // The title runs to the last quote before the closing +++, so inner quotes stay part of it.
    auto m = command.match("+++ r1: executing command 'show 'x' all' +++");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("title"), "show 'x' all");
    // Text after the closing +++, or a device name with a space, prevents a match.
    EXPECT_FALSE(command.match("+++ r1: executing command 'x' +++ more"));
    EXPECT_FALSE(command.match("+++ r 1: execute command 'x' +++"));
    EXPECT_TRUE(parser::Pattern::pattern_config_ping().match("+++ r1: ping +++"));
    // The config/ping pattern takes ping but not configure.
    EXPECT_FALSE(parser::Pattern::pattern_config_ping().match("+++ r1: configure +++"));
    EXPECT_EQ(parser::Pattern::pattern_ping_ip().match("Target IP address: 10.0.0.1")->group("ip"), "10.0.0.1");
}

TEST(Execution, TypeNormalisationAndRecord) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> types[] = {
        {"executing", "execute"}, {"configure", "config"}, {"execute", "execute"},
        {"config", "config"},     {"ping", "ping"},        {std::nullopt, std::nullopt},
    };
    // The verb forms map to the short types, the short types stay as they are, and an absent type
    // stays absent.
    for (const auto& [given, expected] : types)
        EXPECT_EQ(LogExecute(nullptr, {.execute_type = given}).execute_type, expected);

    const LogExecute titled(
        nullptr,
        {.start_time = nullptr, .execute_id = "id", .device = "r1", .execute_type = "executing", .title = "show"});
    // Record keys come in this fixed order; a null start_time is kept as null, while unset fields
    // are left out.
    EXPECT_EQ(titled.to_json().dump(),
              R"({"execute_id":"id","title":"show","execute_type":"execute","device":"r1","start_time":null})");
    const LogExecute previewed(nullptr, {.start_line = 1,
                                         .start_time = "10:00:00",
                                         .execute_id = "id",
                                         .device = "r1",
                                         .execute_type = "config",
                                         .end_line = 2,
                                         .logs = "x"});
    // start_line and end_line are not in the record, and logs come last.
    EXPECT_EQ(previewed.to_json().dump(),
              R"({"execute_id":"id","execute_type":"config","device":"r1","start_time":"10:00:00","logs":"x"})");
    // A LogExecute with nothing set gives an empty object.
    EXPECT_EQ(LogExecute(nullptr).to_json(), Json::object());
}

TEST(Execution, ReadsItsLinesOfTheSpan) {
    std::string log;
    for (int i = 0; i < 12; ++i) log += "line " + std::to_string(i) + "\n";
    ExtractedArchive files{{{"log", log}}};
    const LogExecute execution(
        files.archive,
        {.start_line = 4, .logfile = files.path("log"), .section_log_start = 0, .section_log_size = -1, .end_line = 9});
    EXPECT_EQ(run(execution.read_logs()),
              (Json{{"count", 12}, {"file_content", "line 4\nline 5\nline 6\nline 7\nline 8\n"}}));
    const LogExecute open(
        files.archive, {.start_line = 4, .logfile = files.path("log"), .section_log_start = 0, .section_log_size = -1});
    // Without end_line, read_logs raises KeyError naming the missing attribute.
    EXPECT_EQ(failure<py::KeyError>([&] { run(open.read_logs()); }), "'LogExecute' object has no attribute 'end_line'");
}

} // namespace
