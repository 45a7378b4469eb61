/*
 * Runs BrisvalParser over CleanResultsDetails.yaml documents, most built here from string pieces,
 * and checks the results JSON, the section index and the exception text a bad document raises.
 * kJobHead, record_keys, job_with_steps and step put YAML lines together at fixed indents, so each
 * piece must be indented where the next one expects it. outline turns every section record into
 * one line, so numbering and parent links are compared as plain strings. Failures are compared as
 * the Python-style descriptions that Reader's parse_failure returns.
 */
#include "tevik/log/commands/parser/cleanreader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/logsection.hpp"

namespace tevik::log::commands::parser {
namespace {

using testing::ExtractedArchive;
using testing::failure_description;
using testing::fixture_text;
using testing::run;

// Binds DocumentReader to the file name CleanResultsDetails.yaml, so a test only supplies the
// document text and calls parse() or parse_failure() on it.
struct Reader : testing::DocumentReader<BrisvalParser> {
    explicit Reader(const std::string& document) : DocumentReader("CleanResultsDetails.yaml", document) {}
};

// "id name parents parent_id" of every section record of every script.
std::vector<std::string> outline(const Json& results) {
    // Each line is the record's id as plain text, then section_name, parents and parent_id as JSON
    // dumps: a device under task 1 gives `2 "d" [1] "1"`. at() throws on a missing key, so a
    // record lacking one fails the test by exception.
    std::vector<std::string> lines;
    for (const auto& script : results.at("scripts"))
        for (const auto& record : script.at("sections"))
            lines.push_back(record.at("id").get<std::string>() + " " + record.at("section_name").dump() + " " +
                            record.at("parents").dump() + " " + record.at("parent_id").dump());
    return lines;
}

// The one log span that every record built here carries, with all five keys; cases that need a
// broken span write their own.
const std::string kLogfile = "{name: TaskLog.Task-1, begin: 0, size: 10, begin_lines: 1, size_lines: 2}";

// A record's times, result and log span as a document writes them, after `extra` keys.
std::string record_keys(const std::string& indent, const std::string& extra = "") {
    // Keys go at `indent`: four spaces place them under a task, eight under a device.
    return extra + indent + "starttime: a\n" + indent + "stoptime: b\n" + indent + "runtime: 1\n" + indent +
           "result: passed\n" + indent + "logfile: " + kLogfile + "\n";
}

const std::string kJobHead =
    "initinfo: {resultid: r, submitter: s, cli: c, host: h}\n"
    "starttime: a\nstoptime: b\nruntime: 1\nsummary: {pass: 1, fail: 0, total: 1}\n";

// A job with one task T whose one device d holds `steps` (YAML lines at the steps' indent).
std::string job_with_steps(const std::string& steps) {
    // The task sits at two spaces and its keys at four, the device at six and its keys at eight.
    // The `steps` text is pasted unchanged after "steps:", so it must already be at ten spaces, as
    // step() writes it.
    return kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    summary: {pass: 1, fail: 0}\n" +
           "    devices:\n      d:\n" + record_keys("        ") + "        steps:\n" + steps;
}

// The step's own key goes at ten spaces and its keys at twelve, leaving out `drop`. name holds the
// step's name, logfile holds kLogfile, and the rest hold "x": step("s1", "result") gives five
// keys.
std::string step(const std::string& name, const std::string& drop = "") {
    std::string out = "          " + name + ":\n";
    for (std::string key : {"name", "starttime", "stoptime", "runtime", "result", "logfile"}) {
        if (key == drop) continue;
        const std::string value = key == "name" ? name : key == "logfile" ? kLogfile : "x";
        out += "            " + key + ": " + value + "\n";
    }
    return out;
}

// ---- whole documents ------------------------------------------------------------------

TEST(CleanReaderDocument, FullFormGivesItsFullResult) {
    Reader r(fixture_text("cleanreader/CleanResultsDetails.yaml"));
    // parse() yields the reader itself, so the results and the section index are read from the
    // same object afterwards.
    EXPECT_EQ(run(r.reader->parse()), r.reader);
    // Both sides go through dump_json, so key order and number forms count as well as values.
    EXPECT_EQ(dump_json(*r.reader->results),
              dump_json(Json::parse(fixture_text("cleanreader/CleanResultsDetails.json"))));
    EXPECT_EQ(r.reader->sections_dict->size(), 7u);
    ASSERT_NE(r.reader->get_section("4"), nullptr);
    EXPECT_EQ(r.reader->get_section("4")->log_start, 550);
    EXPECT_EQ(r.reader->get_section("4")->host, "clean-exec-01");
}

TEST(CleanReaderDocument, ValuesKeepTheirYamlTypes) {
    const Json results = Reader(fixture_text("cleanreader/typing.yaml")).parse();
    // A quoted expected dump means the value came out as a string; an unquoted one is a number,
    // boolean or null as the parser made it.
    const std::pair<const char*, const char*> cases[] = {
        {"/meta/result_id", "20240318"},
        {"/meta/submitter", R"("")"}, // null counts as empty
        {"/meta/cli", R"({"argv":["clean","-v"],"debug":true})"},
        {"/meta/testbed", "null"}, // present, so copied, null included
        {"/meta/start_time", R"("2024-03-18T02:10:04.500000")"},
        {"/meta/stop_time", R"("2024-03-18")"},
        {"/meta/run_time", "80"}, // base 60
        {"/summary", R"({"abort":0,"applicable_tasks":12.0,"block":0,"error":0,"fail":10,"never_ran":0,"pass":2,)"
                     R"("passx":0,"skip":0,"total_tasks":12.0,"unknown":0})"},
        {"/scripts/0/meta", R"({"task_id":7,"name":7,"path":""})"},
        {"/scripts/0/sections/0/section_id", "7"},
        {"/scripts/0/sections/0/id", R"("1")"},
        {"/scripts/0/sections/0/start_time", R"("2024-03-18T02:10:05+00:00")"},
        {"/scripts/0/sections/0/stop_time", R"("2024-03-18 02:11:05")"},
        {"/scripts/0/sections/0/run_time", R"("1.5e3")"}, // an exponent needs its sign
        {"/scripts/0/sections/0/result", "true"},
        {"/scripts/0/sections/0/log_start", R"("10")"},
        {"/scripts/0/sections/0/log_start_line", "null"},
        {"/scripts/0/sections/0/log_size_line", "1000"},
        {"/scripts/0/sections/1/section_id", "true"},
        {"/scripts/0/sections/1/section_name", "true"},
        {"/scripts/0/sections/1/start_time", R"("2024-03-18T02:10:06+02:00")"},
        {"/scripts/0/sections/1/stop_time", "null"},    // .inf: no JSON form
        {"/scripts/0/sections/1/run_time", R"("-.5")"}, // a signed float needs a digit before its point
        {"/scripts/0/sections/1/result", "false"},
        {"/scripts/0/sections/1/log_start_line", R"("0o7")"},
        {"/scripts/0/sections/1/log_size_line", R"("08")"},
        {"/scripts/0/sections/2/section_name", "42"},
        {"/scripts/0/sections/2/start_time", "3723"},
        {"/scripts/0/sections/2/stop_time", "1.5"},
        {"/scripts/0/sections/2/run_time", R"("")"},
        {"/scripts/0/sections/2/result", "null"},
        {"/scripts/0/sections/3/section_id", "1.5"},
        {"/scripts/0/summary/pass", "true"},
        {"/scripts/0/summary/total_tasks", "2.5"}, // true + 1.5
        {"/scripts/1/meta/task_id", R"("2024-03-18")"},
        {"/scripts/1/summary/applicable_tasks", "3"},
    };
    // The pointer is attached to a failing expectation; at() with a json_pointer throws if the
    // path is absent.
    for (const auto& [pointer, expected] : cases)
        EXPECT_EQ(dump_json(results.at(Json::json_pointer(pointer))), expected) << pointer;
}

TEST(CleanReaderDocument, WithoutTasksTheRootIsTheOneTask) {
    // A job with no tasks key: result, logfile and one device d sit at the root, beside kJobHead's
    // keys.
    const std::string root = kJobHead + "result: passed\nlogfile: " + kLogfile + "\ndevices: {d: {" +
                             "starttime: a, stoptime: b, runtime: 1, result: r, logfile: " + kLogfile + "}}\n";
    // kJobHead's initinfo is the first line, so replacing up to the first newline swaps in
    // initinfo with `initinfo` appended inside the braces, e.g. ", testbed_name: lab7".
    auto with_initinfo = [&](const std::string& initinfo) {
        std::string document = root;
        document.replace(0, document.find('\n'),
                         "initinfo: {resultid: r, submitter: s, cli: c, host: h" + initinfo + "}");
        return document;
    };
    // Each expected value is the task id and the meta testbed, dumped and joined with " | ". A
    // missing, empty, null or zero testbed name gives the task id "__dummy_testbed" while meta
    // keeps the value as written; "lab7" or 7 becomes both.
    const std::pair<std::string, const char*> cases[] = {
        // task id | testbed
        {with_initinfo(""), R"("__dummy_testbed" | "")"},
        {with_initinfo(", testbed_name: lab7"), R"("lab7" | "lab7")"},
        {with_initinfo(", testbed_name: ''"), R"("__dummy_testbed" | "")"},
        {with_initinfo(", testbed_name: ~"), R"("__dummy_testbed" | null)"},
        {with_initinfo(", testbed_name: 0"), R"("__dummy_testbed" | 0)"},
        {with_initinfo(", testbed_name: 7"), R"(7 | 7)"},
    };
    for (const auto& [document, expected] : cases) {
        const Json results = Reader(document).parse();
        ASSERT_EQ(results["scripts"].size(), 1u);
        const Json& script = results["scripts"][0];
        EXPECT_EQ(script["meta"]["task_id"].dump() + " | " + results["meta"]["testbed"].dump(), expected);
        // The root record's section_id is the task id just chosen, whatever its type.
        EXPECT_EQ(script["sections"][0]["section_id"], script["meta"]["task_id"]);
        // The root's summary serves both: the job's total is its own, the task's a sum.
        EXPECT_EQ(script["summary"]["total_tasks"], 1);
        EXPECT_EQ(outline(results),
                  (std::vector<std::string>{"1 " + script["meta"]["task_id"].dump() + " [] null", R"(2 "d" [1] "1")"}));
    }
}

TEST(CleanReaderDocument, TasksAndDevicesMayBeEmpty) {
    // An empty map and an empty list both give no scripts at all.
    EXPECT_EQ(Reader(kJobHead + "tasks: {}\n").parse()["scripts"], Json::array());
    EXPECT_EQ(Reader(kJobHead + "tasks: []\n").parse()["scripts"], Json::array());
    // A task whose devices map is empty still gives its own record, numbered 1 with no parents.
    const Json results =
        Reader(kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    devices: {}\n    summary: {pass: 0, fail: 0}\n")
            .parse();
    EXPECT_EQ(outline(results), std::vector<std::string>{R"(1 "T" [] null)"});
}

// ---- steps ------------------------------------------------------------------------------

TEST(CleanReaderSteps, ADamagedStepCostsOnlyItself) {
    // Each case pairs a steps text with the records expected after the task and the device.
    const struct {
        std::string steps;
        std::vector<std::string> outline; // below the task (1) and the device (2)
    } cases[] = {
        {step("s1") + step("s2"), {R"(3 "s1" [1,2] "2")", R"(4 "s2" [1,2] "2")"}},
        // Stopped before its number: left out, and the next step takes the next number.
        {step("s1", "name") + step("s2"), {R"(3 "s2" [1,2] "2")"}},
        {step("s1", "starttime") + step("s2"), {R"(3 "s2" [1,2] "2")"}},
        {step("s1", "stoptime") + step("s2"), {R"(3 "s2" [1,2] "2")"}},
        {step("s1", "runtime") + step("s2"), {R"(3 "s2" [1,2] "2")"}},
        {step("s1", "result") + step("s2"), {R"(3 "s2" [1,2] "2")"}},
        {"          s1: just text\n" + step("s2"), {R"(3 "s2" [1,2] "2")"}},
        // Stopped after its number: kept with the keys read so far.
        {step("s1", "logfile") + step("s2"), {R"(3 "s1" [1,2] "2")", R"(4 "s2" [1,2] "2")"}},
    };
    for (const auto& c : cases) {
        const Json results = Reader(job_with_steps(c.steps)).parse();
        // Every case shares the task (1) and the device (2) ahead of its steps.
        std::vector<std::string> expected{R"(1 "T" [] null)", R"(2 "d" [1] "1")"};
        expected.insert(expected.end(), c.outline.begin(), c.outline.end());
        EXPECT_EQ(outline(results), expected) << c.steps;
    }
}

TEST(CleanReaderSteps, AStepWithoutLogfileKeepsItsFirstTenKeys) {
    // Without a logfile the record keeps the ten keys set before the span is read; the string
    // comparison also fixes their order.
    const Json results = Reader(job_with_steps(step("s1", "logfile"))).parse();
    EXPECT_EQ(dump_json(results["scripts"][0]["sections"][2]),
              R"({"start_time":"x","stop_time":"x","run_time":"x","result":"x","sequence_number":3,"id":"3",)"
              R"("section_name":"s1","section_id":"s1","parent_id":"2","parents":[1,2]})");
    // A logfile with only name and begin is appended: the record gains two keys before the missing
    // size ends it.
    const Json partial =
        Reader(job_with_steps(step("s1", "logfile") + "            logfile: {name: n, begin: 0}\n")).parse();
    EXPECT_EQ(partial["scripts"][0]["sections"][2].size(), 12u); // log_file and log_start, then it stopped
}

TEST(CleanReaderSteps, StepsThatAreNoMapGiveNoRecords) {
    // Each value replaces the device's "steps:\n" (seven characters) with an inline value, found
    // by rfind; two sections means only the task and the device.
    for (std::string steps : {"~", "text", "3", "[{name: s1}]", "''"}) {
        std::string document = job_with_steps("");
        document.replace(document.rfind("steps:\n"), 7, "steps: " + steps + "\n");
        EXPECT_EQ(Reader(document).parse()["scripts"][0]["sections"].size(), 2u) << steps;
    }
    // Erasing from the steps line to the end drops the key altogether.
    std::string without = job_with_steps("");
    without.erase(without.rfind("        steps:\n"));
    EXPECT_EQ(Reader(without).parse()["scripts"][0]["sections"].size(), 2u);
}

// ---- failures ---------------------------------------------------------------------------

TEST(CleanReaderFailures, BadDocumentsFailTheParse) {
    // A complete task record; `without` removes the first occurrence of one line or fragment from
    // the document.
    const std::string task = "  T:\n" + record_keys("    ") + "    devices: {}\n    summary: {pass: 1, fail: 0}\n";
    // The first occurrence matters: kJobHead's summary line comes before the task's, which differs
    // only by its indent and its total.
    auto without = [&](const std::string& line) {
        std::string document = kJobHead + "tasks:\n" + task;
        document.erase(document.find(line), line.size());
        return document;
    };
    // The first case is an empty document; each expected text is the exception type and its
    // message.
    const std::pair<std::string, const char*> cases[] = {
        {"", "TypeError: 'NoneType' object is not subscriptable"},
        {"a: 1\n---\nb: 2\n", "YAMLError"},
        {"[1, 2]\n", "TypeError: list indices must be integers or slices, not str"},
        {kJobHead + "tasks:\n", "TypeError: 'NoneType' object is not iterable"},
        {kJobHead + "tasks: [T]\n", "TypeError: list indices must be integers or slices, not str"},
        {kJobHead + "tasks: {T: text}\n", "TypeError: string indices must be integers"},
        {without("    summary: {pass: 1, fail: 0}\n"), "KeyError: 'summary'"},
        {without("    devices: {}\n"), "KeyError: 'devices'"},
        {without("    result: passed\n"), "KeyError: 'result'"},
        {without("initinfo: {resultid: r, submitter: s, cli: c, host: h}\n"), "KeyError: 'initinfo'"},
        {without("submitter: s, "), "KeyError: 'submitter'"},
        {without("summary: {pass: 1, fail: 0, total: 1}\n"), "KeyError: 'summary'"},
        {kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    devices: ~\n    summary: {pass: 1, fail: 0}\n",
         "TypeError: 'NoneType' object is not iterable"},
        {kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    devices: {d: {starttime: a}}\n",
         "KeyError: 'stoptime'"},
        {kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    devices: {}\n    summary: {pass: a, fail: 1}\n",
         "TypeError: unsupported operand type(s) for +: 'str' and 'int'"},
        {kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    logfile: {name: n}\n", "KeyError: 'begin'"},
        // The section index converts the span to integers.
        {kJobHead + "tasks:\n  T:\n" + record_keys("    ") + "    logfile: " +
             "{name: n, begin: x, size: 0, begin_lines: 0, size_lines: 0}\n    devices: {}\n"
             "    summary: {pass: 1, fail: 0}\n",
         "ValueError: invalid literal for int() with base 10: 'x'"},
    };
    for (const auto& [document, expected] : cases) {
        // A YAMLError's message after the colon is the YAML library's own wording, so only the
        // type name before the first ':' is compared.
        std::string failed = Reader(document).parse_failure();
        if (std::string(expected) == "YAMLError") failed = failed.substr(0, failed.find(':'));
        EXPECT_EQ(failed, expected) << document;
    }

    // An ExtractedArchive holding nothing gives the parser no document file; only the start of the
    // message is checked, since the path that follows varies.
    ExtractedArchive empty;
    EXPECT_TRUE(failure_description([&] {
                    run(std::make_shared<BrisvalParser>(empty.archive)->parse());
                }).starts_with("FileNotFoundError: [Errno 2] No such file or directory"));
}

} // namespace
} // namespace tevik::log::commands::parser
