// Section events and test-suite snapshots as live section records: the values, the key
// order (records are compared as JSON text), and the failures.
#include "tevik/log/commands/parser/live.hpp"

#include <gtest/gtest.h>

#include "log/commands/archive_fixture.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace {

namespace py = tevik::py;
using tevik::Json;
using tevik::log::commands::parser::KeptTestSuite;
using tevik::log::commands::parser::SectionHandler;
using tevik::testing::CapturedLog;

// One handler serves every test below, and both parse_section and parse_testsuite are called on
// this const instance.
const SectionHandler handler;

// An object from key-value pairs in the order given.
Json object(std::initializer_list<std::pair<const char*, Json>> items) {
    // Every expected record is compared through dump(), so these tests rely on the object keeping
    // its keys in insertion order.
    Json out = Json::object();
    for (const auto& [key, value] : items) out[key] = value;
    return out;
}

// Takes base by value, so the caller's object is untouched and one event, such as start, can be
// the base of several cases with their own overrides; new keys are appended after the existing
// ones.
Json with(Json base, std::initializer_list<std::pair<const char*, Json>> items) {
    for (const auto& [key, value] : items) base[key] = value;
    return base;
}

// A complete result: its value becomes the record's result, while reason and data become
// result_reason and result_data, as the stop case shows.
const Json kResult = object({{"value", "passed"}, {"reason", "all good"}, {"data", object({{"n", 1}})}});

TEST(SectionEvent, TranslatesIntoTheRecordWithItsKeysInOrder) {
    // A start event with every field: the numeric seq_num and parent_seq_num become the string ids
    // "10" and "9", the mixed-case type is lowered to "section", the start time loses its
    // fraction, and a null result shows as "running".
    const Json start = object({{"event", "start_section"},
                               {"seq_num", 10},
                               {"parent_seq_num", 9},
                               {"type", "SeCtIoN"},
                               {"name", "setup"},
                               {"starttime", "2021-05-12T10:00:00.123456"},
                               {"result", nullptr}});
    // The stop repeats the start's keys, so its record keeps the start record's key order: result
    // changes to "passed" where it stands, stop_time loses the zone offset, run_time is copied as
    // given, and result_reason and result_data are appended.
    const Json stop = with(start, {{"event", "stop_section"},
                                   {"stoptime", "2021-05-12T10:00:30+02:00"},
                                   {"runtime", 30.016045},
                                   {"result", kResult}});
    // A task carries fullid and logfile; its record keeps logfile as given and adds log_file
    // naming the same path, with start 0 and size -1 for the whole log.
    const Json task = object({{"event", "start_task"},
                              {"seq_num", 2},
                              {"parent_seq_num", 1},
                              {"type", "Task"},
                              {"name", "Task-1"},
                              {"fullid", "job.Task-1"},
                              {"logfile", "/run/TaskLog.Task-1"}});
    // Expected records grow from these; a key set again keeps its place.
    const Json running = object({{"event", "start_section"},
                                 {"id", "10"},
                                 {"parent_id", "9"},
                                 {"section_type", "section"},
                                 {"section_name", "setup"},
                                 {"fullid", nullptr},
                                 {"start_time", "2021-05-12T10:00:00"},
                                 {"result", "running"}});
    // No start_time appears because the task event has no starttime; the four log keys follow
    // result in this order.
    const Json whole_task = object({{"event", "start_task"},
                                    {"id", "2"},
                                    {"parent_id", "1"},
                                    {"section_type", "task"},
                                    {"section_name", "Task-1"},
                                    {"fullid", "job.Task-1"},
                                    {"result", "running"},
                                    {"logfile", "/run/TaskLog.Task-1"},
                                    {"log_file", "/run/TaskLog.Task-1"},
                                    {"log_start", 0},
                                    {"log_size", -1}});
    // One event and the record its translation must produce; name labels a failing case through
    // SCOPED_TRACE.
    struct Case {
        const char* name;
        Json event, record;
    };
    // Beyond the plain cases: a stop whose result is null gives an empty result, not "running"; a
    // result on a start event is taken at once; a step keeps a text parent_seq_num unchanged,
    // prefixes its name with its id ("3 ping"), and turns xref and logs into source and log keys;
    // a task shows its whole log even with a span of its own, only log_file taking the span's
    // file; empty logs add no log keys, an xref without a line gives source_line 0, and an empty
    // start time leaves start_time out.
    const Case cases[] = {
        {"a running section", start, running},
        {"its stop", stop,
         with(running, {{"event", "stop_section"},
                        {"result", "passed"},
                        {"stop_time", "2021-05-12T10:00:30"},
                        {"run_time", 30.016045},
                        {"result_reason", "all good"},
                        {"result_data", object({{"n", 1}})}})},
        {"a stop without a result", with(stop, {{"result", nullptr}}),
         with(running, {{"event", "stop_section"},
                        {"result", ""},
                        {"stop_time", "2021-05-12T10:00:30"},
                        {"run_time", 30.016045}})},
        {"a result before the stop", with(start, {{"result", with(kResult, {{"value", "failed"}})}}),
         with(running, {{"result", "failed"}, {"result_reason", "all good"}, {"result_data", object({{"n", 1}})}})},
        {"a step, a text parent, a source and a span",
         object({{"event", "start_step"},
                 {"seq_num", 11},
                 {"parent_seq_num", "p10"},
                 {"type", "StEp"},
                 {"name", "ping"},
                 {"id", 3},
                 {"xref", object({{"file", "t.py"}, {"line", 7}})},
                 {"logs", object({{"file", "TaskLog.Task-1"}, {"begin", 120}, {"size", 40}})}}),
         object({{"event", "start_step"},
                 {"id", "11"},
                 {"parent_id", "p10"},
                 {"section_type", "step"},
                 {"section_name", "3 ping"},
                 {"fullid", nullptr},
                 {"result", "running"},
                 {"source_file", "t.py"},
                 {"source_line", 7},
                 {"log_file", "TaskLog.Task-1"},
                 {"log_start", 120},
                 {"log_size", 40}})},
        {"a task: its whole log", task, whole_task},
        {"a task with a span of its own", with(task, {{"logs", object({{"file", "TaskLog.Task-1"}})}}),
         with(whole_task, {{"log_file", "TaskLog.Task-1"}})},
        {"empty maps and a source without a line",
         object({{"event", "start_section"},
                 {"seq_num", 5},
                 {"type", "section"},
                 {"name", "s"},
                 {"logs", Json::object()},
                 {"xref", object({{"file", "t.py"}})},
                 {"starttime", ""}}),
         object({{"event", "start_section"},
                 {"id", "5"},
                 {"parent_id", nullptr},
                 {"section_type", "section"},
                 {"section_name", "s"},
                 {"fullid", nullptr},
                 {"result", "running"},
                 {"source_file", "t.py"},
                 {"source_line", 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is of dumped text, so a record with the right values but a key out of
        // place fails as well.
        EXPECT_EQ(handler.parse_section(c.event).dump(), c.record.dump());
    }
}

// A translation failure is not thrown out of parse_section: the handler returns a map holding the
// error text and the event, and writes one log line per failure.
TEST(SectionEvent, AnEventThatCannotBeTranslatedGivesTheErrorMapAndALogLine) {
    // The smallest event that translates; each case removes one key from it or adds a field whose
    // partner is then missing.
    const Json base = object({{"event", "start_section"}, {"seq_num", 1}, {"type", "section"}, {"name", "s"}});
    // Copies base before erasing, so every case starts from the full event.
    auto without = [&](const char* key) {
        Json event = base;
        event.erase(key);
        return event;
    };
    struct Case {
        Json event;
        std::string error;
    };
    // Missing keys are reported quoted, as a Python KeyError message: a "Step" type needs an id, a
    // stop_task needs logfile, a stoptime needs runtime, logs need a file, and a result object
    // needs data even when reason is given. Values of the wrong type give attribute messages named
    // after the Python type, a date-time that cannot be read gives its own message, and an array
    // in place of an object fails on the first key looked up.
    const Case cases[] = {
        {without("event"), "'event'"},
        {without("seq_num"), "'seq_num'"},
        {without("type"), "'type'"},
        {without("name"), "'name'"},
        {with(base, {{"type", "Step"}}), "'id'"},
        {with(base, {{"event", "stop_task"}}), "'logfile'"},
        {with(base, {{"stoptime", "2021-05-12T10:00:00"}}), "'runtime'"},
        {with(base, {{"logs", object({{"begin", 4}})}}), "'file'"},
        {with(base, {{"result", object({{"value", "passed"}, {"reason", ""}})}}), "'data'"},
        // Failed after the values the record takes whole were found: the event is shown whole.
        {with(base, {{"fullid", "f"},
                     {"logfile", "TaskLog.Task-1"},
                     {"result", object({{"value", "failed"}, {"reason", "why"}, {"data", object({{"k", 1}})}})},
                     {"logs", object({{"begin", 4}})}}),
         "'file'"},
        {with(base, {{"result", "passed"}}), "'str' object has no attribute 'value'"},
        {with(base, {{"type", 5}}), "'int' object has no attribute 'lower'"},
        {with(base, {{"starttime", "yesterday"}}), "not a date-time: 'yesterday'"},
        {Json::array({1}), "'list' object has no attribute 'event'"},
    };
    // Captures this logger's output for the whole loop, so the count below covers every case.
    CapturedLog log("tevik.log.commands.parser.live");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.dump());
        const Json failure = handler.parse_section(c.event);
        // The failure map has exactly two keys, error first and then section, where section is
        // py::str of the event as given.
        EXPECT_EQ(failure.dump(), object({{"error", c.error}, {"section", py::str(c.event)}}).dump());
    }
    // Exactly one log line per case, each starting with this text.
    EXPECT_EQ(log.count_starting("Failed to translate the section event"), std::size(cases));
    // Pins the form used in the section field: single-quoted strings, keys in the order the object
    // holds them, and an erased key simply absent.
    EXPECT_EQ(py::str(without("type")), "{'event': 'start_section', 'seq_num': 1, 'name': 's'}");
}

TEST(SectionEvent, DateTimesLoseTheirFractionAndZoneAndEmptyValuesGiveNull) {
    // Null, empty text, false and zero all count as empty and give null instead of raising.
    for (const Json& empty : {Json(), Json(""), Json(false), Json(0)})
        EXPECT_EQ(SectionHandler::_process_datetime(empty), Json());
    EXPECT_EQ(SectionHandler::_process_datetime("2021-05-12T10:00:00.999999"), "2021-05-12T10:00:00");
    // The offset is dropped, not applied: the hour stays 23 rather than being moved to another
    // zone.
    EXPECT_EQ(SectionHandler::_process_datetime("2021-05-12T23:00:00-05:00"), "2021-05-12T23:00:00");
    EXPECT_EQ(SectionHandler::_process_datetime("2021-05-12T10:00:00Z"), "2021-05-12T10:00:00");
    // Every digit in its place, and a year below 1000 unpadded, as strftime's %Y is.
    EXPECT_EQ(SectionHandler::_process_datetime("9876-10-29T18:47:36.5"), "9876-10-29T18:47:36");
    EXPECT_EQ(SectionHandler::_process_datetime("0987-01-02T03:04:05"), "987-01-02T03:04:05");
    // A date without a time, another layout, a number and an array all raise ValueError; only text
    // in the date-time form is read.
    for (const Json& bad : {Json("2021-05-12"), Json("12/05/2021 10:00"), Json(1620813600), Json::array({1})})
        EXPECT_THROW(SectionHandler::_process_datetime(bad), py::ValueError) << bad.dump();
}

// ---- snapshots ---------------------------------------------------------------------------

// A node with every attribute that must be there, null where that is allowed.
Json node(int seq_num, const char* type, std::initializer_list<std::pair<const char*, Json>> extra = {}) {
    // Builds the six attributes every snapshot node must have, then applies extra; name is the
    // type followed by seq_num, so node(7, "Section") is named "Section7".
    return with(object({{"seq_num", seq_num},
                        {"fullid", nullptr},
                        {"type", type},
                        {"name", std::string(type) + std::to_string(seq_num)},
                        {"starttime", nullptr},
                        {"stoptime", nullptr}}),
                extra);
}

// The suite is always node 1 of type TestSuite, holding its tasks under "tasks".
Json suite(Json tasks, std::initializer_list<std::pair<const char*, Json>> extra = {}) {
    return with(node(1, "TestSuite", {{"tasks", std::move(tasks)}}), extra);
}

// A task also needs logfile, here a path ending in its own seq_num; the last malformed-node check
// shows a task without one raising KeyError.
Json task(int seq_num, std::initializer_list<std::pair<const char*, Json>> extra = {}) {
    return with(node(seq_num, "Task", {{"logfile", "/run/TaskLog.Task-" + std::to_string(seq_num)}}), extra);
}

std::vector<std::string> field(const Json& records, const char* key) {
    std::vector<std::string> out;
    // A missing key reads as null, and py::str of null is "None", which is how the suite's null
    // parent shows in the lists below.
    for (const auto& record : records) out.push_back(py::str(record.value(key, Json())));
    return out;
}

// Suite records carry no result key, whether running or done, unlike the records made from section
// events.
TEST(TestSuiteSnapshot, NothingBeforeTheJobAndOnlyTheSuiteWithoutTasks) {
    EXPECT_EQ(handler.parse_testsuite(nullptr), Json::array());
    // An empty fullid is left out of the record, and the suite's start time loses its fraction as
    // an event's does.
    const Json running = suite(Json::array(), {{"fullid", ""}, {"starttime", "2021-05-12T10:00:00.5"}});
    EXPECT_EQ(handler.parse_testsuite(running).dump(), Json::array({object({{"id", "1"},
                                                                            {"section_name", "TestSuite1"},
                                                                            {"parent_id", nullptr},
                                                                            {"section_type", "testsuite"},
                                                                            {"start_time", "2021-05-12T10:00:00"}})})
                                                           .dump());
    // Once fullid is set it comes right after id, and stop_time and run_time are appended; still
    // no result key is added.
    const Json done = with(running, {{"fullid", "job"}, {"stoptime", "2021-05-12T11:00:00"}, {"runtime", 3600}});
    EXPECT_EQ(handler.parse_testsuite(done).dump(), Json::array({object({{"id", "1"},
                                                                         {"fullid", "job"},
                                                                         {"section_name", "TestSuite1"},
                                                                         {"parent_id", nullptr},
                                                                         {"section_type", "testsuite"},
                                                                         {"start_time", "2021-05-12T10:00:00"},
                                                                         {"stop_time", "2021-05-12T11:00:00"},
                                                                         {"run_time", 3600}})})
                                                        .dump());
}

TEST(TestSuiteSnapshot, DepthFirstProcessorsThenPluginsThenSections) {
    // Section 6 has a child 7, so 7 must be listed before 6's sibling 8.
    const Json s1 = node(6, "Section", {{"sections", Json::array({node(7, "Section")})}});
    // Task 2 holds processors 3 and 4 under one key, plugin 5 under another, and sections 6 and 8.
    const Json t =
        task(2, {{"processors", object({{"pre", Json::array({node(3, "Processor"), node(4, "Processor")})}})},
                 {"plugins", object({{"p", Json::array({with(node(5, "Plugin"), {{"logfile", "/run/g.log"}})})}})},
                 {"sections", Json::array({s1, node(8, "Section")})}});
    const Json records = handler.parse_testsuite(suite(Json::array({t})));
    // The suite and the task come first, then the task's processors, plugins and sections, each
    // section followed at once by its own children.
    EXPECT_EQ(field(records, "id"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
    // Every direct child of the task, of whatever kind, has parent "2"; only 7, nested in section
    // 6, has parent "6".
    EXPECT_EQ(field(records, "parent_id"), (std::vector<std::string>{"None", "1", "2", "2", "2", "2", "6", "2"}));
    // Node types are lowered whatever case they were given in.
    EXPECT_EQ(field(records, "section_type"), (std::vector<std::string>{"testsuite", "task", "processor", "processor",
                                                                        "plugin", "section", "section", "section"}));
}

TEST(TestSuiteSnapshot, NodesFollowTheEventRulesInTheirOwnKeyOrder) {
    // A step node with every optional field: its id "1.2" becomes the name prefix, its stop time
    // has a fraction, and its xref is empty.
    const Json full = node(3, "STEP",
                           {{"fullid", "job.t.s"},
                            {"id", "1.2"},
                            {"starttime", "2021-05-12T10:00:00"},
                            {"stoptime", "2021-05-12T10:00:01.25"},
                            {"runtime", 1.25},
                            {"result", kResult},
                            {"xref", Json::object()},
                            {"logfile", "/run/TaskLog.Task-2"},
                            {"logs", object({{"file", "TaskLog.Task-2"}})}});
    // A span naming another file, to show that a task and a plugin ignore it.
    const Json own_span = object({{"file", "other"}, {"begin", 5}, {"size", 6}});
    // Task 2 has its own span and a plugin with the same span; its sections are the full step, one
    // with an empty start time, and one stopped without a result.
    const Json t = task(
        2, {{"logs", own_span},
            {"plugins",
             object({{"p", Json::array({node(4, "Plugin", {{"logfile", "/run/g.log"}, {"logs", own_span}})})}})},
            {"sections", Json::array({full, node(5, "Section", {{"starttime", ""}}),
                                      node(6, "Section", {{"stoptime", "2021-05-12T10:00:00"}, {"runtime", 0}})})}});
    const Json records = handler.parse_testsuite(suite(Json::array({t})));
    // Suite, task, plugin and three sections make six records, the plugin before the sections.
    ASSERT_EQ(records.size(), 6u);
    // A task and a plugin show their whole log, whatever span they carry.
    EXPECT_EQ(records[1].dump(), object({{"id", "2"},
                                         {"parent_id", "1"},
                                         {"section_type", "task"},
                                         {"section_name", "Task2"},
                                         {"result", "running"},
                                         {"logfile", "/run/TaskLog.Task-2"},
                                         {"log_file", "/run/TaskLog.Task-2"},
                                         {"log_start", 0},
                                         {"log_size", -1}})
                                     .dump());
    // The plugin's log is its own logfile from offset 0, not the file named in its span.
    EXPECT_EQ(records[2].value("log_file", Json()), "/run/g.log");
    EXPECT_EQ(records[2].value("log_start", Json()), 0);
    // A snapshot record orders its keys unlike an event record: fullid follows id and result
    // follows start_time. An empty xref still gives source_file "" and source_line 0, logs with
    // only a file give start 0 and size -1, and logfile stays beside log_file.
    EXPECT_EQ(records[3].dump(), object({{"id", "3"},
                                         {"fullid", "job.t.s"},
                                         {"parent_id", "2"},
                                         {"section_type", "step"},
                                         {"section_name", "1.2 STEP3"},
                                         {"start_time", "2021-05-12T10:00:00"},
                                         {"result", "passed"},
                                         {"stop_time", "2021-05-12T10:00:01"},
                                         {"run_time", 1.25},
                                         {"result_reason", "all good"},
                                         {"result_data", object({{"n", 1}})},
                                         {"source_file", ""},
                                         {"source_line", 0},
                                         {"logfile", "/run/TaskLog.Task-2"},
                                         {"log_file", "TaskLog.Task-2"},
                                         {"log_start", 0},
                                         {"log_size", -1}})
                                     .dump());
    // An empty start time gives null; a stop without a result gives an empty result.
    EXPECT_EQ(records[4].dump(), object({{"id", "5"},
                                         {"parent_id", "2"},
                                         {"section_type", "section"},
                                         {"section_name", "Section5"},
                                         {"start_time", nullptr},
                                         {"result", "running"}})
                                     .dump());
    // Section 6 has a stop time and a zero runtime but no result, so its result is the empty
    // string.
    EXPECT_EQ(records[5].value("result", Json()), "");
    // A section without logs gets no log keys even though its task has a logfile.
    EXPECT_FALSE(records[5].contains("log_file"));
}

TEST(TestSuiteSnapshot, AnyMalformedNodeFailsTheWholeTranslation) {
    // Each case puts the one bad section under task 2 of a suite, so the failure must surface from
    // a node nested two levels down.
    auto translate_one = [](const Json& section) {
        return handler.parse_testsuite(suite(Json::array({task(2, {{"sections", Json::array({section})}})})));
    };
    // Unlike an event, a snapshot node without fullid fails, even though its fullid may be null.
    Json no_fullid = node(3, "Section");
    no_fullid.erase("fullid");
    Json no_seq_num = node(3, "Section");
    no_seq_num.erase("seq_num");
    struct Case {
        Json section;
        std::string failure;
    };
    // Unlike parse_section, parse_testsuite returns no error map but raises, with the same
    // Python-style texts: null children are not iterable, processors must be a map, each plugin
    // entry must be iterable, logs need a file, a stop time needs a runtime, a result object needs
    // a reason, and a Step needs an id.
    const Case cases[] = {
        {no_fullid, "'fullid'"},
        {no_seq_num, "'seq_num'"},
        {node(3, "Section", {{"sections", nullptr}}), "'NoneType' object is not iterable"},
        {node(3, "Section", {{"logs", Json::object()}}), "'file'"},
        {node(3, "Section", {{"processors", Json::array()}}), "'list' object has no attribute 'items'"},
        {node(3, "Section", {{"plugins", object({{"p", "x"}})}}), "'str' object is not iterable"},
        {node(3, "Section", {{"starttime", "soon"}}), "not a date-time: 'soon'"},
        {node(3, "Section", {{"stoptime", "2021-05-12T10:00:00"}}), "'runtime'"},
        {node(3, "Section", {{"result", object({{"value", "passed"}})}}), "'reason'"},
        {node(3, "Step"), "'id'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section.dump());
        // Checks both the exception type and its message.
        EXPECT_FAILS_WITH(translate_one(c.section), py::Exception, c.failure);
    }
    EXPECT_THROW(handler.parse_testsuite(suite(Json::array({node(2, "Task")}))), py::KeyError); // no logfile
}

// Records as the kept suite sees them: an id, a parent, and whether and how the section ended.
Json running(const std::string& id, Json parent = nullptr) {
    // Carries no stop_time, so the kept suite treats this record as a section still running.
    return object({{"id", id}, {"parent_id", std::move(parent)}, {"result", "running"}});
}

// Adds a stop_time, which is what marks a section as finished for the replacement rule below.
Json finished(const char* id, Json parent = nullptr, const char* result = "passed") {
    return object(
        {{"id", id}, {"parent_id", std::move(parent)}, {"result", result}, {"stop_time", "2021-05-12T10:00:01"}});
}

TEST(KeptTestSuite, ASnapshotComesFirstAndSectionsStartedAfterItFollowInTheirOrder) {
    KeptTestSuite kept;
    // Events that come while the snapshot is taken: a section it misses, one it has as running.
    kept.apply(running("5", "2"));
    kept.apply(finished("3", "2"));
    kept.apply(running("6", "5"));
    // A record with an error key is not kept, so only 5, 3 and 6 remain.
    kept.apply(object({{"error", "'seq_num'"}, {"section", "{}"}})); // a translation error
    // Applying records alone never counts as a snapshot.
    EXPECT_FALSE(kept.has_snapshot());
    EXPECT_EQ(field(kept.sections().list(), "id"), (std::vector<std::string>{"5", "3", "6"}));

    // The snapshot's four records come first in its order, and 5 and 6, which it lacks, follow in
    // the order they arrived.
    kept.snapshot(Json::array({running("1"), running("2", "1"), running("3", "2"), finished("4", "2")}));
    EXPECT_TRUE(kept.has_snapshot());
    // Parents before children, and the section that stopped meanwhile still stopped.
    EXPECT_EQ(field(kept.sections().list(), "id"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    // Section 3 is in the snapshot as running, yet the finished record kept earlier stays, now at
    // the snapshot's place for 3.
    EXPECT_EQ(kept.sections().at(2).dump(), finished("3", "2").dump());

    // A later snapshot that has them all takes their places, in its own order.
    kept.snapshot(Json::array({running("1"), running("2", "1"), finished("3", "2"), finished("4", "2"),
                               finished("5", "2", "failed"), running("6", "5")}));
    EXPECT_EQ(field(kept.sections().list(), "id"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(field(kept.sections().list(), "result"),
              (std::vector<std::string>{"running", "running", "passed", "passed", "failed", "running"}));
}

TEST(KeptTestSuite, ARecordTakesItsSectionsPlaceUnlessItWouldBringAFinishedSectionBack) {
    // A section with no stop time runs, whatever its result says.
    Json unstopped = running("2", "1");
    // An empty result, yet still no stop_time.
    unstopped["result"] = "";
    struct Case {
        const char* what;
        Json kept, incoming;
        bool replaced;
    };
    // Only a kept record with a stop_time resists replacement, and only by a record without one; a
    // finished record may be replaced by another finished one with a different result.
    const Case cases[] = {
        {"running, then running", running("2", "1"), unstopped, true},
        {"running, then finished", running("2", "1"), finished("2", "1"), true},
        {"finished, then finished otherwise", finished("2", "1"), finished("2", "1", "failed"), true},
        {"finished, then running", finished("2", "1"), running("2", "1"), false},
        {"finished, then without a stop time", finished("2", "1"), unstopped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Neighbours 1 and 3 must stay put, and section 2 keeps its middle place whichever record
        // wins.
        const Json expected = Json::array({running("1"), c.replaced ? c.incoming : c.kept, running("3", "1")});
        // First path: the snapshot holds the kept record and the incoming one arrives as an event.
        KeptTestSuite by_event;
        by_event.snapshot(Json::array({running("1"), c.kept, running("3", "1")}));
        by_event.apply(c.incoming);
        EXPECT_EQ(by_event.sections().list().dump(), expected.dump());
        // Second path: the kept record arrives as an event and the incoming one in a later
        // snapshot; both paths must apply the same rule.
        KeptTestSuite by_snapshot;
        for (const Json& record : {running("1"), c.kept, running("3", "1")}) by_snapshot.apply(record);
        by_snapshot.snapshot(Json::array({running("1"), c.incoming, running("3", "1")}));
        EXPECT_EQ(by_snapshot.sections().list().dump(), expected.dump());
    }
}

// The records handed out are read on the pool (the kept suite's reply is encoded there) while
// section events change the suite on the loop: a view stays as it was, and the suite never
// copies a record, nor more of its list than the slice a change falls in.
TEST(KeptTestSuite, AViewHandedOutStaysAsItWasWhileTheSuiteChangesAndNoRecordIsCopied) {
    KeptTestSuite kept;
    const std::size_t count = 2 * KeptTestSuite::SLICE + 5; // three slices, the last one partly filled
    // Record 0 is the root and every other record is its child.
    Json records = Json::array({running("0")});
    for (std::size_t i = 1; i < count; ++i) records.push_back(running(std::to_string(i), "0"));
    kept.snapshot(std::move(records));
    // A view taken before the changes; it must still show the old list afterwards.
    const auto held = kept.sections();
    const std::string before = held.list().dump();
    // The record at the end of the last slice, kept to compare by identity after the append.
    const auto last_before = kept.record_of(count - 1);

    // Applied as a shared pointer to a const record, so the suite can hold that very object, which
    // record_of is checked against below.
    const auto change = std::make_shared<const Json>(finished("1", "0"));
    // Record 1 lies in the first slice and the record appended next lands in the third, leaving
    // the middle slice untouched.
    kept.apply(change);
    kept.apply(running(std::to_string(count), "0"));
    // Neither the size nor the contents of the held view change.
    EXPECT_EQ(held.size(), count);
    EXPECT_EQ(held.list().dump(), before);
    const auto now = kept.sections();
    ASSERT_EQ(now.size(), count + 1);
    // The new view shows record 1 finished and the appended record at index count.
    EXPECT_EQ(now.at(1).at("result"), "passed");
    EXPECT_EQ(now.at(count).at("id"), std::to_string(count));
    EXPECT_EQ(kept.record_of(1), change) << "the record taken is held as it is";
    // The last slice changed with the append, yet its old records are shared rather than copied.
    EXPECT_EQ(kept.record_of(count - 1), last_before) << "a record that did not change is the same one";
    // Index SLICE is the first record of the middle slice, which neither change touched, so both
    // views hold it at the same address.
    EXPECT_EQ(&now.at(KeptTestSuite::SLICE), &held.at(KeptTestSuite::SLICE)) << "an untouched slice is shared";
}

} // namespace
