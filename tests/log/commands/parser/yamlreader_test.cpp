/*
 * Checks a reader that turns a job's results.json or results.yaml in an extracted archive into one
 * JSON results tree of meta, summary and scripts, with every section flattened into a numbered
 * record. Each whole-document test builds a Reader over a temporary extraction directory holding
 * the given files. It runs parse() to completion and then inspects reader->results or the kind of
 * error raised. Expected values are mostly dumped JSON text, so key order is checked along with
 * values. The builder tests call the reader's converters and its _parse_* and _flat_sections
 * helpers directly, and set _sequence_number by hand to fix where numbering starts.
 */
#include "tevik/log/commands/parser/yamlreader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/file2parser.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::log::commands::parser {
namespace {

using testing::ExtractedArchive;
using testing::failure_kind;
using yaml::Node;

// Prefixes the name with the yamlreader/ folder before handing it to testing::fixture_text.
std::string fixture(const std::string& name) { return testing::fixture_text("yamlreader/" + name); }

// Tests compare this dumped text rather than Json values, so an expected string also fixes key
// order and number spelling such as 75.0.
std::string dump(const Json& value) { return value.dump(); }

// "id name parents parent_id" of every section record, script by script.
std::vector<std::string> outline(const Json& sections) {
    std::vector<std::string> lines;
    // The id is printed bare, while parents and parent_id are dumped, so a string parent_id shows
    // quotes; a missing parent_id prints "-" so it differs from null. For example, `8 Ping [4,7]
    // "7"` is record 8 with ancestors 4 and 7 whose nearest parent has id "7".
    for (const auto& record : sections)
        lines.push_back(record.at("id").get<std::string>() + " " + record.at("section_name").get<std::string>() + " " +
                        dump(record.at("parents")) + " " +
                        (record.contains("parent_id") ? dump(record.at("parent_id")) : "-"));
    return lines;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// A reader over an extraction directory holding the given files.
struct Reader {
    // files is declared before reader, so it is built first, and this->files names the member
    // rather than the parameter it shadows; the reader therefore gets the archive of the directory
    // that was just written.
    explicit Reader(const Files& files = {})
        : files(files), reader(std::make_shared<YamlResultParser>(this->files.archive)) {}

    // testing::run drives the reader's parse() and returns its result, which the first document
    // test shows to be the reader itself.
    std::shared_ptr<BaseResultsParser> parse() { return testing::run(reader->parse()); }
    std::string parse_failure() {
        // Returns the name of the error kind raised by parse(), or an empty string when nothing
        // fails; the successful cases below rely on the empty string.
        return failure_kind([this] { parse(); });
    }

    ExtractedArchive files;
    std::shared_ptr<YamlResultParser> reader;
};

// A small valid job; `tail` is appended as more lines (a repeated key replaces the earlier value).
std::string job(const std::string& tail = "") {
    // A tail indented six spaces adds keys to task T, one indented two spaces adds keys to the
    // report, and one starting "    - " adds another task. The table-driven tests below use all
    // three forms.
    return "report:\n"
           "  name: n\n  id: x\n  submitter: s\n  runtime: 1\n  starttime: a\n  stoptime: b\n  summary: {}\n"
           "  tasks:\n"
           "    - id: T\n      name: t\n      type: Task\n      starttime: a\n      stoptime: b\n"
           "      runtime: 1\n      summary: {}\n" +
           tail;
}

// ---- whole documents -------------------------------------------------------------------

TEST(YamlReaderDocument, RecordsKeepTheirKeyOrders) {
    Reader r(Files{{"results.yaml", fixture("results.yaml")}});
    auto parsed = r.parse();
    // parse() hands back the reader it was called on, so the results are read through r.reader.
    ASSERT_EQ(parsed.get(), r.reader.get());
    const Json& results = *r.reader->results;

    std::vector<std::string> top;
    for (const auto& [key, value] : results.items()) top.push_back(key);
    // The results tree always starts with these three keys in this order, whatever order the
    // document used.
    EXPECT_EQ(top, (std::vector<std::string>{"meta", "summary", "scripts"}));

    // Besides the report's own values, meta carries fixed fields: related_id, component and branch
    // are "N/A", created_by is empty and meta_info is {}. Note that result_id is only the digit
    // run taken from the report id.
    EXPECT_EQ(dump(results["meta"]),
              R"({"suite_name":"nightly","result_id":"12345678","result_format":"yaml","submitter":"ann",)"
              R"("testbed":"lab-7","run_time":75.5,"start_time":"2021-05-12T10:00:00",)"
              R"("stop_time":"2021-05-12T10:01:15.750000","qor_tree":"/opt/tevik","exec_host":"runner-1",)"
              R"("extra":{"testbed":"lab-7","when":"2021-05-12","7":"seven","true":true,"null":"empty"},)"
              R"("job":"nightly","archive_location":"/nonexistent/job.zip","totaltasks":null,)"
              R"("related_id":"N/A","component":"N/A","branch":"N/A","created_by":"","meta_info":{}})");
    // Counters are renamed to short keys; total_tasks 4 is pass 3 plus fail 1, and success_rate is
    // carried through as given.
    EXPECT_EQ(dump(results["summary"]),
              R"({"pass":3,"passx":0,"fail":1,"skip":0,"unknown":0,"block":0,"abort":0,"error":0,)"
              R"("success_rate":75.0,"never_run":0,"total_tasks":4,"applicable_tasks":4})");

    const Json& scripts = results["scripts"];
    // The four scripts are two job-level plugins before the task, the task itself, and one
    // job-level plugin after it, in that order.
    ASSERT_EQ(scripts.size(), 4u);
    // Job-level plugins: sections and summary only when non-empty.
    EXPECT_EQ(dump(scripts[0]["meta"]), R"({"task_id":"Prepare","name":"JobLog.prepare","path":""})");
    // A job plugin with no sections and no counters gets a script made of meta alone.
    EXPECT_EQ(dump(scripts[1]), R"({"meta":{"task_id":"Empty","name":"JobLog.empty","path":""}})");
    EXPECT_TRUE(scripts[3].contains("sections"));
    EXPECT_FALSE(scripts[3].contains("summary"));
    EXPECT_EQ(dump(scripts[2]["meta"]), R"({"task_id":"Task-1","name":"basic.py","path":"/scripts/tests"})");
    // The task counted nothing, so its plugin counters stand in.
    EXPECT_EQ(scripts[2]["summary"]["pass"], 2);

    // Plugin record.
    EXPECT_EQ(dump(scripts[0]["sections"][0]),
              R"({"start_time":"2021-05-12T09:59:58","stop_time":"2021-05-12T09:59:59","run_time":1.0,)"
              R"("section_name":"Prepare","section_id":"Prepare","section_type":"prejobplugin",)"
              R"("log_file":"JobLog.prepare","log_start":0,"log_size":-1,"result":"","description":"",)"
              R"("parents":[],"parent_id":null,"fullid":"Prepare","source_file":"","source_line":0,)"
              R"("sequence_number":1,"steps":[],"params":null,"extra":null,"id":"1"})");
    // Task record; `processors` follows because the task map is of type "Task".
    EXPECT_EQ(dump(scripts[2]["sections"][0]),
              R"({"start_time":"2021-05-12T10:00:01","stop_time":"2021-05-12T10:01:15","run_time":74.0,)"
              R"("section_name":"basic","section_id":"Task-1","section_type":"testscript",)"
              R"("log_file":"TaskLog.Task-1","log_start":0,"log_size":-1,"result":"","description":"",)"
              R"("parent_id":null,"parents":[],"fullid":"Task-1","source_file":"/scripts/tests/basic.py",)"
              R"("source_line":0,"sequence_number":4,"id":"4","params":{"retries":2},"extra":null,)"
              R"("processors":{}})");
    // Section record with every optional group.
    EXPECT_EQ(dump(scripts[2]["sections"][3]),
              R"({"result":"passed","result_reason":null,"result_data":{"a":1},"log_file":"TaskLog.Task-1",)"
              R"("log_start":100,"log_size":50,"source_file":"/scripts/tests/basic.py","source_line":12,)"
              R"("start_time":"2021-05-12T10:00:03","stop_time":"2021-05-12T10:00:10","run_time":7.0,)"
              R"("description":"Connect to devices","parents":[4],"details":["connected"],)"
              R"("extra":{"when":"2021-05-12"},"section_type":"commonsetup","section_id":"common_setup",)"
              R"("section_name":"common_setup","fullid":"Task-1.common_setup","parent_id":"4",)"
              R"("sequence_number":7,"id":"7","processors":{}})");
    // Processor records: the input map rewritten, its other keys in place, new keys after.
    EXPECT_EQ(dump(scripts[2]["sections"][2]),
              R"({"id":"6","result":"passed","returned":{"devices":2},"details":["a","b"],)"
              R"("start_time":"2021-05-12T10:00:02","stop_time":"2021-05-12T10:00:03","run_time":1.0,)"
              R"("log_file":"TaskLog.Task-1","log_start":10,"log_size":20,"parent_id":"4","parents":[4],)"
              R"("result_reason":"ok","result_data":null,"section_type":"preprocessor",)"
              R"("section_name":"Snapshot","section_id":"snap","sequence_number":6,"fullid":"Task-1.snap"})");
    // A post processor that gives only a start time still gets a record; its stop_time and
    // run_time come out as empty strings and its empty logs map stays as it was.
    EXPECT_EQ(dump(scripts[2]["sections"][10]),
              R"({"result":"","logs":{},"start_time":"2021-05-12T10:01:13","stop_time":"","run_time":"",)"
              R"("parent_id":"4","parents":[4],"section_type":"postprocessor","section_name":"Diff",)"
              R"("section_id":"Diff","sequence_number":14,"id":"14","fullid":"Task-1.Diff"})");
}

// Sequence numbers run from 1 across all scripts in document order. In each record, parents lists
// every ancestor's number from the top down, and parent_id is the nearest ancestor's id as a
// string.
TEST(YamlReaderDocument, SectionsAreNumberedInScriptOrder) {
    Reader r(Files{{"results.yaml", fixture("results.yaml")}});
    r.parse();
    const Json& scripts = (*r.reader->results)["scripts"];
    EXPECT_EQ(outline(scripts[0]["sections"]),
              (std::vector<std::string>{"1 Prepare [] null", "2 check_lab [1] \"1\"", "3 Collect [1,2] \"2\""}));
    // Within a task, the order is: the task record, its before plugins, its pre processors, its
    // sections, its post processors, and then its after plugins.
    EXPECT_EQ(outline(scripts[2]["sections"]), (std::vector<std::string>{
                                                   "4 basic [] null",
                                                   "5 Health [4] \"4\"",   // task plugin before
                                                   "6 Snapshot [4] \"4\"", // task pre processor
                                                   "7 common_setup [4] \"4\"",
                                                   "8 Ping [4,7] \"7\"",
                                                   "9 connect [4,7] \"7\"",
                                                   "10 Save [4,7] \"7\"",
                                                   "11 Before [4] \"4\"", // standalone: hangs on the task
                                                   "12 check [4] \"4\"",
                                                   "13 After [4] \"4\"",
                                                   "14 Diff [4] \"4\"",     // task post processor
                                                   "15 Teardown [4] \"4\"", // task plugin after
                                                   "16 disconnect [4,15] \"15\"",
                                               }));
    EXPECT_EQ(outline(scripts[3]["sections"]),
              (std::vector<std::string>{"17 Archive [] null", "18 upload [17] \"17\""}));

    // Record 18 is the last one written, so looking up 16 succeeds and looking up 19 finds
    // nothing.
    ASSERT_NE(r.reader->get_section("16"), nullptr);
    EXPECT_EQ(r.reader->get_section("19"), nullptr);
}

// Tasks are built apart, side by side: each one's numbers, parents and parent ids still run
// on from the tasks before it, as when they were read one after the other.
TEST(YamlReaderDocument, TasksBuiltApartAreNumberedInJobOrder) {
    // Each task is written on one line in flow style, and each holds an outer section with one
    // inner section, so every task yields three records.
    std::string text =
        "report:\n  name: n\n  id: x\n  submitter: s\n  runtime: 1\n  starttime: a\n  stoptime: b\n"
        "  summary: {}\n  tasks:\n";
    for (const char* name : {"one", "two", "three"})
        text += std::string("    - {id: ") + name + ", name: " + name +
                ", type: Task, starttime: a, stoptime: b, "
                "runtime: 1, summary: {}, sections: [{name: outer, type: Section, starttime: a, stoptime: b, "
                "runtime: 1, sections: [{name: inner, type: Section, starttime: a, stoptime: b, runtime: 1}]}]}\n";
    Reader r(Files{{"results.yaml", text}});
    r.parse();
    const Json& scripts = (*r.reader->results)["scripts"];
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(outline(scripts[0]["sections"]),
              (std::vector<std::string>{"1 one [] null", "2 outer [1] \"1\"", "3 inner [1,2] \"2\""}));
    EXPECT_EQ(outline(scripts[2]["sections"]),
              (std::vector<std::string>{"7 three [] null", "8 outer [7] \"7\"", "9 inner [7,8] \"8\""}));
    // Task "one" takes numbers 1 to 3, so the inner section of task "two" is number 6.
    EXPECT_EQ(scripts[1]["sections"][2]["sequence_number"], 6);
    // fullid joins the task id and each section name with dots, down to the record itself.
    EXPECT_EQ(scripts[2]["sections"][2]["fullid"], "three.outer.inner");
    EXPECT_NE(r.reader->get_section("9"), nullptr);
}

// The same report is given once as YAML and once as JSON. The YAML loader turns scalars into typed
// values before the reader sees them, so the two forms lead to different meta values.
TEST(YamlReaderDocument, JsonAndYamlFormsDiffer) {
    Reader from_yaml(Files{{"results.yaml",
                            "report:\n"
                            "  name: n\n  id: run-1234567\n  submitter: s\n  runtime: 1\n"
                            "  starttime: 2021-05-12 10:00:00.5\n  stoptime: 2021-05-12\n"
                            "  extra: {when: 2021-05-12, flag: yes, empty: , 7: seven}\n"
                            "  summary: {passed: 1}\n"
                            "  tasks:\n"
                            "    - id: T\n      name: t\n      type: Task\n      runtime: 1\n"
                            "      starttime: 2021-05-12 10:00:00.5\n      stoptime: x\n"
                            "      logfile:\n      summary: {}\n"}});
    Reader from_json(Files{{"results.json",
                            R"({"report": {"name": "n", "id": "run-1234567", "submitter": "s", "runtime": 1,
                           "starttime": "2021-05-12 10:00:00.5", "stoptime": "2021-05-12",
                           "extra": {"when": "2021-05-12", "flag": "yes", "empty": null, "7": "seven"},
                           "summary": {"passed": 1},
                           "tasks": [{"id": "T", "name": "t", "type": "Task", "runtime": 1,
                                      "starttime": "2021-05-12 10:00:00.5", "stoptime": "x",
                                      "logfile": null, "summary": {}}]}})"}});
    from_yaml.parse();
    from_json.parse();
    const Json& yaml_meta = (*from_yaml.reader->results)["meta"];
    const Json& json_meta = (*from_json.reader->results)["meta"];
    // A loaded date-time loses its fraction; a text keeps it. A date alone is no time stamp.
    EXPECT_EQ(yaml_meta["start_time"], "2021-05-12T10:00:00");
    EXPECT_EQ(json_meta["start_time"], "2021-05-12T10:00:00.5");
    // A YAML date without a time becomes null here, while the same text in JSON stays a plain
    // string.
    EXPECT_EQ(yaml_meta["stop_time"], nullptr);
    EXPECT_EQ(json_meta["stop_time"], "2021-05-12");
    // In YAML, yes loads as true, an empty value loads as null, the key 7 becomes "7", and a bare
    // date is written back as its text.
    EXPECT_EQ(dump(yaml_meta["extra"]), R"({"when":"2021-05-12","flag":true,"empty":null,"7":"seven"})");
    EXPECT_EQ(dump(json_meta["extra"]), R"({"when":"2021-05-12","flag":"yes","empty":null,"7":"seven"})");
    for (const Json* meta : {&yaml_meta, &json_meta}) {
        // result_format reads "yaml" for both inputs, and result_id keeps only the digits of
        // "run-1234567".
        EXPECT_EQ((*meta)["result_format"], "yaml");
        EXPECT_EQ((*meta)["result_id"], "1234567");
    }
    // A key present with an empty value is null, not the default.
    EXPECT_EQ((*from_yaml.reader->results)["scripts"][0]["sections"][0]["log_file"], nullptr);
    EXPECT_EQ((*from_json.reader->results)["scripts"][0]["sections"][0]["log_file"], nullptr);
}

// The document is chosen by file name: results.json is used whenever it exists.
TEST(YamlReaderFiles, ChoosesTheDocument) {
    const std::string yaml_job = job();
    const std::string json_job = R"({"report": {"name": "from-json", "id": "x", "submitter": "s", "runtime": 1,
                                   "starttime": "a", "stoptime": "b", "summary": {}}})";
    {
        Reader r(Files{{"results.json", json_job}, {"results.yaml", yaml_job}});
        r.parse();
        EXPECT_EQ((*r.reader->results)["meta"]["suite_name"], "from-json");
    }
    {
        Reader r(Files{{"results.yaml", yaml_job}});
        r.parse();
        EXPECT_EQ((*r.reader->results)["meta"]["suite_name"], "n");
    }
    {
        // A broken JSON document is not passed over for the YAML one.
        Reader r(Files{{"results.json", "{\"report\": "}, {"results.yaml", yaml_job}});
        EXPECT_EQ(r.parse_failure(), "ValueError");
    }
    {
        Reader r(Files{{"results.yaml", yaml_job}});
        // A directory named results.json cannot be read as a file, and the reader raises OSError
        // instead of moving on to results.yaml.
        std::filesystem::create_directory(r.files.path("results.json"));
        EXPECT_EQ(r.parse_failure(), "OSError");
    }
    {
        // result.yaml is neither of the two expected names, so no document is found at all.
        Reader r(Files{{"result.yaml", yaml_job}});
        EXPECT_EQ(testing::failure<py::FileNotFoundError>([&] { r.parse(); }),
                  "Cannot find results.json or reuslts.yaml");
    }
}

// Writes all the openers and then all the closers; for example, nested(2, "[", "]") gives "[[]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// a0 holds 10 scalars, and each later anchor holds 10 aliases of the one before it. Expanding a9
// in full would therefore mean 10^10 scalars, and the test expects the reader to fail instead.
std::string alias_bomb() {
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 10; ++level) {
        std::string prev = "*a" + std::to_string(level - 1);
        text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + prev;
        text += "]\n";
    }
    return text;
}

TEST(YamlReaderFiles, BadDocumentsFailTheReader) {
    struct Case {
        const char* what;
        std::string file;
        std::string text;
        std::string kind;
    };
    // The smallest report the reader accepts: the report's required keys plus an empty summary,
    // and no tasks at all.
    const std::string full =
        "report: {name: n, id: x, submitter: s, runtime: 1, starttime: a, stoptime: b, "
        "summary: {}}\n";
    std::vector<Case> cases = {
        {"sequence", "results.yaml", "- 1\n", "TypeError"},
        {"scalar", "results.yaml", "text\n", "TypeError"},
        {"empty document", "results.yaml", "", "TypeError"},
        {"JSON array", "results.json", "[]", "TypeError"},
        {"report null", "results.yaml", "report:\n", "TypeError"},
        {"no report", "results.yaml", "version: 3\n", "KeyError"},
        {"invalid JSON", "results.json", "{'report': {}}", "ValueError"},
        {"two documents", "results.yaml", full + "---\n" + full, "YAMLError"},
        {"unknown tag", "results.yaml", "report: !custom {name: n}\n", "YAMLError"},
        {"recursive alias", "results.yaml", "report: &r {name: *r}\n", "YAMLError"},
        {"deep YAML", "results.yaml", "report: " + nested(100000, "[", "]") + "\n", "YAMLError"},
        {"deep JSON", "results.json", "{\"report\": " + nested(100000, "[", "]") + "}", "ValueError"},
        {"alias bomb", "results.yaml", alias_bomb(), "YAMLError"},
        // Texts whose task list would load in pieces although the whole text does not.
        {"tasks tagged with a redefined tag handle", "results.yaml",
         "%TAG !! tag:example.com,2000:\n---\n" + job("    - id: !!str T2\n      name: t\n      type: Task\n"
                                                      "      starttime: a\n      stoptime: b\n      runtime: 1\n"
                                                      "      summary: {}\n"),
         "YAMLError"},
        {"the report a flow mapping over lines", "results.yaml",
         "report:\n  {name: n, id: x, submitter: s, runtime: 1, starttime: a, stoptime: b, summary: {},\n  tasks:\n"
         "  - {id: T, name: t, type: Task, starttime: a, stoptime: b, runtime: 1, summary: {}}\n  }\n",
         "YAMLError"},
        {"no summary", "results.yaml",
         "report: {name: n, id: x, submitter: s, runtime: 1, starttime: a, stoptime: b}\n", "KeyError"},
    };
    // JSON numbers: an integer must fit 64 bits; a fraction or an exponent makes a float.
    const std::pair<const char*, const char*> runtimes[] = {
        {"9223372036854775807", ""},
        {"9223372036854775808", "OverflowError"},
        {"123456789012345678901234567890", "OverflowError"},
        {"-123456789012345678901234567890", "OverflowError"},
        {"1e30", ""},
        {"-1.5E+300", ""},
        {"123456789012345678901234567890.0", ""},
    };
    // Each runtime is placed as a bare JSON number. 9223372036854775807 is the largest signed
    // 64-bit value, and one more overflows. A fraction or an exponent turns even a huge value into
    // a float.
    for (const auto& [runtime, kind] : runtimes)
        cases.push_back({runtime, "results.json",
                         std::string(R"({"report": {"name": "n", "id": "x", "submitter": "s", "runtime": )") + runtime +
                             R"(, "starttime": "a", "stoptime": "b", "summary": {}}})",
                         kind});
    // A byte order mark ahead of the JSON text makes it fail as invalid JSON.
    cases.push_back({"JSON with a byte order mark", "results.json", "\xEF\xBB\xBF{\"report\": {}}", "ValueError"});
    // Each pass drops one required key, together with its value and the ", " after it, from the
    // full report; each such document must fail with KeyError.
    for (const char* key : {"name", "id", "submitter", "runtime", "starttime", "stoptime"}) {
        std::string text = full;
        auto at = text.find(std::string(key) + ":");
        // For example, with "name" the text from "name:" up to and including the ", " before "id:"
        // is erased. The search for "runtime:" does not match inside "starttime:", so the right
        // key is removed.
        text.erase(at, text.find(", ", at) + 2 - at);
        cases.push_back({key, "results.yaml", text, "KeyError"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r(Files{{c.file, c.text}});
        EXPECT_EQ(r.parse_failure(), c.kind);
    }
    // The complete document parses.
    Reader ok(Files{{"results.yaml", full}});
    // An empty kind means that parse() finished without raising.
    EXPECT_EQ(ok.parse_failure(), "");
}

TEST(YamlReaderFiles, StructureOfTasksIsChecked) {
    struct Case {
        const char* tail;
        const char* kind;
    };
    // For processors, sections, plugins and tasks, an empty string means none, while null or a
    // scalar is a TypeError. A null logfile is allowed. Each tail repeats a key of job(), so it
    // replaces the earlier value.
    const Case cases[] = {
        {"", ""},
        {"      processors: null\n", "TypeError"},
        {"      processors: {pre: null, post: ''}\n", ""},
        {"      processors: {pre: abc}\n", "TypeError"},
        {"      processors: {pre: [abc]}\n", "TypeError"},
        {"      processors: {pre: [{logs: {begin: 1}}]}\n", "KeyError"},
        {"      sections: ''\n", ""},
        {"      sections: abc\n", "TypeError"},
        {"      sections: [{name: s}]\n", "KeyError"},
        {"      sections: [{name: s, type: S, starttime: a, stoptime: b, runtime: 1, logs: {begin: 1}}]\n", "KeyError"},
        {"      plugins: {pre: {}, post: ''}\n", ""},
        {"      plugins: null\n", "TypeError"},
        {"      plugins: {pre: null}\n", "TypeError"},
        {"      plugins: {pre: [{name: p, type: P, starttime: a, stoptime: b}]}\n", "KeyError"},
        {"      name: 5\n", "TypeError"},
        {"      type: 5\n", "TypeError"},
        {"      testscript: null\n", "TypeError"},
        {"      logfile: null\n", ""},
        {"      summary: null\n", "TypeError"},
        {"  tasks: ''\n", ""},
        {"  tasks: null\n", "TypeError"},
        {"  plugins: []\n", "TypeError"},
        {"  summary: {passed: '3'}\n", "TypeError"},
        {"  summary: {passed: 9223372036854775807, failed: 1}\n", "OverflowError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        Reader r(Files{{"results.yaml", job(c.tail)}});
        EXPECT_EQ(r.parse_failure(), c.kind);
    }
}

TEST(YamlReaderFiles, EntriesBeforeAFailingTaskStay) {
    // The second task has no id and no times, so building it fails.
    Reader r(Files{{"results.yaml", job("    - name: second\n      type: Task\n")}});
    EXPECT_EQ(r.parse_failure(), "KeyError");
    // The first task's script was already added and stays in results after the failure.
    EXPECT_EQ((*r.reader->results)["scripts"].size(), 1u);
}

// A large task list loads in pieces side by side; one that does not load on its own leaves the
// failure to the whole document's load, which tells its place in the whole text.
TEST(YamlReaderFiles, AFailureInTheTaskListIsTheWholeDocuments) {
    // Task 5 leaves a flow sequence open at its stoptime, so only that task's text fails to load.
    std::string tasks;
    for (int n = 1; n <= 6; ++n)
        tasks += "    - id: T" + std::to_string(n) + "\n      name: t\n      type: Task\n      starttime: a\n" +
                 (n == 5 ? "      stoptime: [b\n" : "      stoptime: b\n") + "      runtime: 1\n      summary: {}\n";
    const std::string text = job() + tasks;
    Reader r(Files{{"results.yaml", text}});
    const std::string whole = testing::failure<yaml::Error>([&] { yaml::load(text); });
    EXPECT_THAT(whole, ::testing::HasSubstr("line 50"));
    // The reader's error must be exactly the whole-text error, with its position counted over the
    // full document.
    EXPECT_EQ(testing::failure<yaml::Error>([&] { r.parse(); }), whole);
}

TEST(YamlReaderTable, ReadsBothDocumentsBeforeEveryOtherReader) {
    // The first two entries of the file-to-reader table must be the two result documents,
    // results.json first and then results.yaml, and each must build a YamlResultParser.
    const auto& table = FILE2PARSER();
    ASSERT_GE(table.size(), 2u);
    ExtractedArchive files;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(table[i].file_name, i == 0 ? "results.json" : "results.yaml");
        EXPECT_NE(std::dynamic_pointer_cast<YamlResultParser>(table[i].factory(files.archive)), nullptr);
    }
}

// ---- builders ----------------------------------------------------------------------------

TEST(YamlConversions, ProcessDatetime) {
    // A loaded date-time keeps only whole seconds and drops its offset. A string is kept as text,
    // except that when its 11th character is a blank, its first blank becomes T. That is why "ab
    // cdefghi jk", whose 11th character is a blank, has its blank after "ab" replaced. The escaped
    // case shows the count is in characters. Values of any other type, including a bare date, give
    // null.
    const struct {
        Node input;
        Json expected;
    } cases[] = {
        {Node(py::DateTime{2021, 5, 12, 10, 0, 0, 123456, 7200}), "2021-05-12T10:00:00"},
        {Node("2021-05-12 10:00:00.123"), "2021-05-12T10:00:00.123"},
        {Node("2021-05-12T10:00:00"), "2021-05-12T10:00:00"},
        {Node("ab cdefghi jk"), "abTcdefghi jk"}, // only the first blank is replaced
        {Node("\xc3\xa4"
              "123456789 x"),
         "\xc3\xa4"
         "123456789Tx"}, // character 10, not byte 10
        {Node("2021-05-12"), "2021-05-12"},
        {Node("10:00:00"), "10:00:00"},
        {Node(""), ""},
        {Node(), nullptr},
        {Node(5), nullptr},
        {Node(true), nullptr},
        {Node(py::Date{2021, 5, 12}), nullptr},
        {Node(yaml::List{}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dump(yaml::to_json(c.input)));
        EXPECT_EQ(YamlResultParser::_process_datetime(c.input), c.expected);
    }
    // The runtime converter, unlike the date-time one, writes a bare date as its text.
    EXPECT_EQ(YamlResultParser::_process_runtime(Node(py::Date{2021, 5, 12})), "2021-05-12");
}

TEST(YamlConversions, ParseResultId) {
    // "JOB12345678-1-123456 nightly" gives "12345678" and "run-1234567" gives "1234567", while
    // "abc12345-1" comes back whole; the escaped case keeps only its escaped run.
    const std::pair<const char*, const char*> cases[] = {
        {"JOB12345678-1-123456 nightly", "12345678"},
        {"abc12345-1", "abc12345-1"},
        {"123456", "123456"},
        {"x\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6y", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(YamlResultParser::_parse_result_id(Node(input)), expected);
    // The id must be a string; a number raises TypeError rather than being turned into text.
    EXPECT_EQ(failure_kind([] { YamlResultParser::_parse_result_id(Node(12345678)); }), "TypeError");
}

// Gives the builder tests a reader over an empty extraction directory; the helpers they call read
// only the nodes they are given.
struct YamlBuilders : ::testing::Test {
    ExtractedArchive files;
    std::shared_ptr<YamlResultParser> reader = std::make_shared<YamlResultParser>(files.archive);
};

// Counters are renamed (passed to pass, failed to fail, skipped to skip). total_tasks is the sum
// of all counters, including unknown ones, unless total is given, and applicable_tasks is the
// total minus skipped: for example, {skipped: 2, total: 5} gives 5 and 3.
TEST_F(YamlBuilders, SummaryCounters) {
    const struct {
        const char* counters;
        const char* expected; // the keys that differ from 0, or a failure kind
        const char* total_after;
    } cases[] = {
        {"{passed: 3, failed: 1, success_rate: 75.0}",
         R"({"pass":3,"fail":1,"success_rate":75.0,"total_tasks":4,"applicable_tasks":4})", "4"},
        {"{passed: 1, passx: 1, never_run: 2}",
         R"({"pass":1,"passx":1,"never_run":2,"total_tasks":4,"applicable_tasks":4})", "4"},
        {"{passed: 1, total: 5}", R"({"pass":1,"total_tasks":5,"applicable_tasks":5})", "5"},
        {"{skipped: 2, total: 5}", R"({"skip":2,"total_tasks":5,"applicable_tasks":3})", "5"},
        {"{}", R"({})", "0"},
        {"{other: 2, passed: 1}", R"({"pass":1,"total_tasks":3,"applicable_tasks":3})", "3"},
        {"{passed: 1.5, failed: true}", R"({"pass":1.5,"fail":true,"total_tasks":2.5,"applicable_tasks":2.5})", "2.5"},
        {"{passed: '3', total: 3}", R"({"pass":"3","total_tasks":3,"applicable_tasks":3})", "3"},
        {"{failed: null, total: 1}", R"({"fail":null,"total_tasks":1,"applicable_tasks":1})", "1"},
        {"{passed: '3'}", "TypeError", nullptr},
        {"{skipped: '2', total: 5}", "TypeError", nullptr},
        {"[1]", "TypeError", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counters);
        Node counters = yaml::load(c.counters);
        Json summary;
        // A string counter can only be summed when total is given; otherwise it raises TypeError,
        // as the '3' cases show.
        std::string kind = failure_kind([&] { summary = reader->_parse_summary(counters); });
        if (c.total_after == nullptr) {
            EXPECT_EQ(kind, c.expected);
            continue;
        }
        ASSERT_EQ(kind, "");
        Json expected = Json::parse(c.expected);
        for (const auto& [key, value] : summary.items())
            EXPECT_EQ(value, expected.contains(key) ? expected[key] : Json(0)) << key;
        // The total used is also written back into the input counters under total, which is what
        // total_after checks.
        EXPECT_EQ(dump(yaml::to_json(counters.at("total"))), c.total_after);
    }
}

// When the job's own total comes to zero, through an empty map, 0.0 or false, the plugin counters
// are used instead. If they are not numbers, or not a map, everything stays zero.
TEST_F(YamlBuilders, JobSummaryFallsBackToPluginCounters) {
    const struct {
        const char* report;
        const char* pass;
        const char* total;
    } cases[] = {
        {"{summary: {}, pluginsummary: {passed: 2}}", "2", "2"},
        {"{summary: {passed: 0.0}, pluginsummary: {passed: 2}}", "2", "2"},
        {"{summary: {total: false}, pluginsummary: {passed: 2}}", "2", "2"}, // False == 0
        {"{summary: {}}", "0", "0"},
        {"{summary: {}, pluginsummary: {passed: x}}", "0", "0"},
        {"{summary: {}, pluginsummary: [1]}", "0", "0"},
        {"{summary: {passed: 3}, pluginsummary: {passed: 2}}", "3", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        Node report = yaml::load(c.report);
        reader->_parse_job_summary(report);
        const Json& summary = (*reader->results)["summary"];
        EXPECT_EQ(dump(summary["pass"]), c.pass);
        EXPECT_EQ(dump(summary["total_tasks"]), c.total);
    }
    // The plugin counters are not read when the job counted something.
    Node report = yaml::load("{summary: {passed: 3}, pluginsummary: {passed: 2}}");
    reader->_parse_job_summary(report);
    // Once the job counted something, the plugin counters are left untouched: no total is written
    // into them.
    EXPECT_EQ(report.at("pluginsummary").find("total"), nullptr);
}

// ".py" is added to the name unless it already ends in ".py", and the check is case-sensitive.
// path is the directory part of testscript, for example "/a/b/basic.py" gives "/a/b" and "a//b/"
// gives "a//b". A numeric id stays a number.
TEST_F(YamlBuilders, ScriptInfo) {
    const struct {
        const char* task;
        const char* info;
    } cases[] = {
        {"{id: T, name: basic, testscript: /a/b/basic.py}", R"({"task_id":"T","name":"basic.py","path":"/a/b"})"},
        {"{id: T, name: basic.PY, testscript: basic.py}", R"({"task_id":"T","name":"basic.PY.py","path":""})"},
        {"{id: 7, name: x.py}", R"({"task_id":7,"name":"x.py","path":""})"},
        {"{id: T, name: x.py, testscript: //x}", R"({"task_id":"T","name":"x.py","path":"//"})"},
        {"{id: T, name: x.py, testscript: a//b/}", R"({"task_id":"T","name":"x.py","path":"a//b"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(reader->_parse_script_info(yaml::load(c.task))), c.info) << c.task;
}

// The types Task, PreJobPlugin, PostJobPlugin and StandAlone, matched without regard to case, give
// no record of their own. Their processors are stored on the parent, and their children hang
// directly on it. Any other type gets number 5, and its children get parents [4,5].
TEST_F(YamlBuilders, ElementTypesWithoutOwnRecord) {
    const std::pair<const char*, bool> cases[] = {
        {"Task", false},       {"task", true},    {"PreJobPlugin", false}, {"postJOBplugin", false},
        {"STANDALONE", false}, {"Section", true}, {"TaskPlugin", true},
    };
    for (const auto& [type, own] : cases) {
        SCOPED_TRACE(type);
        Node element = yaml::load(std::string("{type: ") + type +
                                  ", name: e, starttime: a, stoptime: b, runtime: 1, processors: {pre: [{name: p}]},"
                                  " sections: [{name: c, type: Section, starttime: a, stoptime: b, runtime: 1}]}");
        Json parent = Json::parse(R"({"sequence_number":4,"id":"4","parents":[],"fullid":"T"})");
        reader->_sequence_number = 4;
        Json records = reader->_flat_sections(element, &parent);
        std::vector<std::string> expected =
            own ? std::vector<std::string>{"e", "p", "c"} : std::vector<std::string>{"p", "c"};
        std::vector<std::string> names;
        for (const auto& record : records) names.push_back(record["section_name"]);
        EXPECT_EQ(names, expected);
        EXPECT_EQ(parent.contains("processors"), !own);
        EXPECT_EQ(records.back()["parents"], own ? Json::parse("[4,5]") : Json::parse("[4]"));
    }
    Node task = yaml::load("{type: Task}");
    // Flattening a Task with no parent record raises TypeError.
    EXPECT_EQ(failure_kind([&] { reader->_flat_sections(task); }), "TypeError");
}

// section_id is the id if given, otherwise the name. A nonempty fullid is kept as given; otherwise
// the parent's fullid and the section_id are joined with a dot. With no parent, a missing fullid
// becomes "" and a null one stays null, and no parent_id key is written.
TEST_F(YamlBuilders, SectionIdentity) {
    const Json parent = Json::parse(R"({"sequence_number":2,"id":"2","parents":[1],"fullid":"T.a"})");
    const struct {
        const char* element;
        const Json* parent;
        const char* expected; // section_id, fullid, parents, parent_id
    } cases[] = {
        {"{name: s}", &parent, R"(["s","T.a.s",[1,2],"2"])"},
        {"{name: s, id: 7}", &parent, R"([7,"T.a.7",[1,2],"2"])"},
        {"{name: s, fullid: X.s}", &parent, R"(["s","X.s",[1,2],"2"])"},
        {"{name: s, fullid: ''}", &parent, R"(["s","T.a.s",[1,2],"2"])"},
        {"{name: s}", nullptr, R"(["s","",[],"-"])"},
        {"{name: s, fullid: null}", nullptr, R"(["s",null,[],"-"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        Node element = yaml::load(c.element);
        // The type and the three time keys are filled in, because a section lacking them fails
        // with KeyError, as the structure tests show.
        element.as_map().set("type", "Section");
        for (const char* key : {"starttime", "stoptime", "runtime"}) element.as_map().set(key, "");
        Json record = reader->_parse_section(element, c.parent);
        Json got = Json::array({record["section_id"], record["fullid"], record["parents"],
                                record.contains("parent_id") ? record["parent_id"] : Json("-")});
        EXPECT_EQ(dump(got), c.expected);
    }
}

// Each optional group is written only when its value is a map with the key it needs: a reason for
// result, a file for logs and for xref. log_start defaults to 0, log_size to -1 and source_line to
// 0. In every case shown, result is written as "".
TEST_F(YamlBuilders, SectionOptionalGroups) {
    const struct {
        const char* extra;
        const char* present; // the keys written, as an object
        std::vector<std::string> absent;
    } cases[] = {
        {"result: failed", R"({"result":""})", {"result_reason", "result_data"}},
        {"result: {}", R"({"result":""})", {"result_reason"}},
        {"result: {reason: r}", R"({"result":"","result_reason":"r","result_data":null})", {}},
        {"logs: {}", R"({})", {"log_file", "log_start", "log_size"}},
        {"logs: {file: f}", R"({"log_file":"f","log_start":0,"log_size":-1})", {}},
        {"logs: f", R"({})", {"log_file"}},
        {"xref: {}", R"({})", {"source_file", "source_line"}},
        {"xref: {file: f}", R"({"source_file":"f","source_line":0})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        Node element =
            yaml::load(std::string("{name: s, type: S, starttime: a, stoptime: b, runtime: 1, ") + c.extra + "}");
        Json record = reader->_parse_section(element);
        const Json present = Json::parse(c.present);
        for (const auto& [key, value] : present.items()) EXPECT_EQ(record[key], value) << key;
        for (const auto& key : c.absent) EXPECT_FALSE(record.contains(key)) << key;
    }
}

TEST_F(YamlBuilders, PluginSections) {
    // A plugin whose type does not end in "plugin" is recorded twice; a standalone section
    // inside drops its pre processors and hangs the rest on the record above.
    Node monitor = yaml::load(R"({name: Monitor, type: Monitor, starttime: a, stoptime: b, runtime: 1,
        processors: {pre: [{name: P1}], post: [{name: P2}]},
        sections: [{name: inner, type: StandAlone,
                    processors: {pre: [{name: Dropped}], post: [{name: Late}]},
                    sections: [{name: leaf, type: Section, starttime: a, stoptime: b, runtime: 1}]}]})");
    // Monitor is numbered first as the top record (1) and then again as a plugin (2). P1 (3) comes
    // next, then leaf (4), which hangs on record 2 as its standalone parent would. Late (5)
    // follows, Dropped never appears, and P2 (6) comes last.
    EXPECT_EQ(outline(reader->_parse_top_level_plugin(monitor)),
              (std::vector<std::string>{"1 Monitor [] null", "2 Monitor [1] \"1\"", "3 P1 [1,2] \"2\"",
                                        "4 leaf [1,2] \"2\"", "5 Late [1,2] \"2\"", "6 P2 [1,2] \"2\""}));
    // The counter ends at the last number given out, so the next record would be 7.
    EXPECT_EQ(reader->_sequence_number, 6);

    // A "...plugin" type: its pre processors never appear, its post ones follow its sections.
    Node teardown = yaml::load(R"({name: Teardown, type: PostTaskPlugin, starttime: a, stoptime: b, runtime: 1,
        processors: {pre: [{name: Never}], post: [{name: Last}]},
        sections: [{name: s1, type: Section, starttime: a, stoptime: b, runtime: 1}]})");
    Json task = Json::parse(R"({"sequence_number":10,"id":"10","parents":[],"fullid":"T"})");
    reader->_sequence_number = 10;
    // With the task at 10, a "...plugin" type gets one record (11), its section follows (12) and
    // its post processor comes last (13); every one of them lists the task among its parents.
    EXPECT_EQ(outline(reader->_parse_top_level_plugin(teardown, &task)),
              (std::vector<std::string>{"11 Teardown [10] \"10\"", "12 s1 [10,11] \"11\"", "13 Last [10,11] \"11\""}));

    // A parent without a number gives no parents, but its id still names the parent.
    Node lone = yaml::load("{name: L, type: PrePlugin, starttime: a, stoptime: b, runtime: 1, sections: []}");
    Json unnumbered = Json::parse(R"({"id":"x","fullid":"F"})");
    // Without a sequence_number the parent adds nothing to parents, but its id still fills
    // parent_id.
    Json records = reader->_parse_top_level_plugin(lone, &unnumbered);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["parents"], Json::array());
    EXPECT_EQ(records[0]["parent_id"], "x");
}

} // namespace
} // namespace tevik::log::commands::parser
