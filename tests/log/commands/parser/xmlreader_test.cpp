/*
 * Checks HalvoXMLResultParser, which reads ResultsDetails.xml into a results JSON of meta, summary
 * and scripts, with section records, step lists and an index of sections for `get_section`. The
 * document's elements must lie in one namespace. The helpers wrap bodies in a root binding that
 * namespace to the prefix "z", and `Parsed` pairs an extracted archive with a reader.
 * `without_step_ids` replaces the random step ids so whole results can be compared, while
 * `outline` and `names` reduce section lists to short lines. The tests run whole parses and also
 * call the step methods and the shared rules one by one. They end with the reader table's order
 * and the raw reader fallback.
 */
#include "tevik/log/commands/parser/xmlreader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/file2parser.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/rawreader.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/xml/xml.hpp"

namespace tevik::log::commands::parser {
namespace {

using testing::ExtractedArchive;
using Reader = HalvoXMLResultParser;

// All report elements are bound to this namespace; tests swap it out to show that matching follows
// the namespace, not the prefix.
const std::string URI = "http://tevik.example/xml/schema/zenreport";

// `body` in a root element that binds the report namespace to the prefix "z".
std::string in_report(const std::string& body) { return "<z:report xmlns:z='" + URI + "'>" + body + "</z:report>"; }

// Job and script summaries fail with KeyError 'skip' without a skip counter, so minimal documents
// carry this one.
const std::string SKIP0 = "<z:summary><z:skip>0</z:skip></z:summary>";
// What a section read in place needs at least.
const std::string SPAN = "<z:logfile/><z:xref/>";

// A job of one testscript whose content is `script`.
std::string one_script(const std::string& script) {
    // The suite needs its own summary too, so SKIP0 appears at the suite level as well as wherever
    // the caller puts it in `script`.
    return in_report("<z:testsuite>" + SKIP0 + "<z:jobexecution><z:testscript>" + script +
                     "</z:testscript></z:jobexecution></z:testsuite>");
}

// An element of a small document; it keeps its document alive.
xml::Element element(const std::string& xml) { return xml::Document::load(xml).root(); }
// The first element of `body` in a report root.
xml::Element inner(const std::string& body) { return element(in_report(body)).children().front(); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A reader over an extraction directory whose ResultsDetails.xml holds `xml` (none when null).
struct Parsed {
    // With no text no file is added, which gives the missing-file failure.
    explicit Parsed(const std::optional<std::string>& xml) {
        if (xml) files.add("ResultsDetails.xml", *xml);
    }
    const Json& parse() {
        EXPECT_EQ(testing::run(reader->parse()), reader);
        return *reader->results;
    }
    // "Kind: message" of the failure the parse ends with, "" when it succeeds.
    std::string failure() {
        // Each call parses again, so calling it twice runs two parses.
        try {
            testing::run(reader->parse());
        } catch (const py::Exception& error) {
            return py::describe(error);
        }
        return "";
    }

    ExtractedArchive files;
    // Declared after `files`, so the archive already exists when the reader is built.
    std::shared_ptr<Reader> reader = std::make_shared<Reader>(files.archive);
};

// Every step `id` checked as a random UUID and replaced by "<uuid4>".
Json without_step_ids(Json results) {
    // A version-4 UUID: "4" opens the third group and 8, 9, a or b opens the fourth.
    static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (Json& script : results.at("scripts"))
        for (Json& section : script.at("sections")) {
            // A section without steps stores the empty text rather than a list.
            if (!section.at("steps").is_array()) continue;
            for (Json& step : section.at("steps")) {
                // A step record that came out empty has no id and is left as it is.
                if (!step.contains("id")) continue;
                EXPECT_TRUE(std::regex_match(step.at("id").get<std::string>(), v4)) << step.at("id");
                step["id"] = "<uuid4>";
            }
        }
    return results;
}

// "type sequence_number id parent_id parents" of every record.
std::vector<std::string> outline(const Json& sections) {
    std::vector<std::string> lines;
    // The dumps keep the JSON form, so text ids print quoted and a missing parent prints as null.
    for (const Json& s : sections)
        lines.push_back(s.at("section_type").get<std::string>() + " " + s.at("sequence_number").dump() + " " +
                        s.at("id").dump() + " " + s.at("parent_id").dump() + " " + s.at("parents").dump());
    return lines;
}

std::vector<std::string> names(const Json& sections) {
    std::vector<std::string> out;
    for (const Json& s : sections) out.push_back(s.at("section_name").get<std::string>());
    return out;
}

// ---- whole documents -------------------------------------------------------------------

TEST(XmlReaderDocument, FullDocumentGivesItsWholeModel) {
    Parsed p(testing::fixture_text("xmlreader/full.xml"));
    const Json& results = p.parse();
    Json expected = Json::parse(testing::fixture_text("xmlreader/full.json"));
    // Key order, value types (texts, integers, floats) and the steps, all at once.
    EXPECT_EQ(without_step_ids(results).dump(), expected.dump());

    // The base parse indexed every section record, and the views read the text spans.
    EXPECT_EQ(p.reader->meta, &results.at("meta"));
    // Four section records are indexed.
    EXPECT_EQ(p.reader->sections_dict->size(), 4u);
    auto testcase = p.reader->get_section("3");
    ASSERT_NE(testcase, nullptr);
    // The record holds the span as text, while the section view holds it as numbers.
    EXPECT_EQ(testcase->log_start, 120);
    EXPECT_EQ(testcase->log_size, 4096);
    EXPECT_EQ(testcase->host, "runner-1");
}

TEST(XmlReaderDocument, StepIdsAreNewOnEveryParse) {
    const std::string xml = testing::fixture_text("xmlreader/full.xml");
    Parsed first(xml), second(xml);
    const Json& a = first.parse();
    const Json& b = second.parse();
    // The same document parsed twice gives different step ids and otherwise equal results.
    EXPECT_NE(a.at("scripts")[0].at("sections")[2].at("steps")[0].at("id"),
              b.at("scripts")[0].at("sections")[2].at("steps")[0].at("id"));
    EXPECT_EQ(without_step_ids(a), without_step_ids(b));
}

TEST(XmlReaderDocument, ThePrefixPlaysNoPartButTheNamespaceDoes) {
    const std::string xml = testing::fixture_text("xmlreader/full.xml");
    Parsed prefixed(xml);
    Json expected = without_step_ids(prefixed.parse());

    // The first variant makes the namespace the default, with unprefixed tags; the second binds it
    // to "q".
    std::string as_default = replace_all(replace_all(xml, "xmlns:z=", "xmlns="), "z:", "");
    std::string other_prefix = replace_all(replace_all(xml, "xmlns:z=", "xmlns:q="), "z:", "q:");
    for (const auto& variant : {as_default, other_prefix}) {
        Parsed p(variant);
        EXPECT_EQ(without_step_ids(p.parse()), expected);
    }

    // In another namespace, or in none, nothing is selected: meta is stored empty, then
    // the job summary fails.
    for (const auto& variant : {replace_all(xml, URI, "http://tevik.example/xml/schema/other"),
                                replace_all(replace_all(xml, " xmlns:z=\"" + URI + "\"", ""), "z:", "")}) {
        Parsed p(variant);
        EXPECT_EQ(p.failure(), "TypeError: <report> on line 3 has no <testsuite> child");
        const Json& meta = p.reader->results->at("meta");
        EXPECT_EQ(meta.at("suite_name"), "");
        EXPECT_EQ(meta.at("run_time"), "");
        EXPECT_FALSE(p.reader->results->contains("summary"));
    }
}

// The DOCTYPE declares an entity that names a local file. The parse still succeeds, but the name
// comes out empty and the file's marker text appears nowhere in the results.
TEST(XmlReaderDocument, ExternalEntityIsRefusedAndReadsNothing) {
    ExtractedArchive secret_dir;
    secret_dir.add("secret.txt", "SECRET-7d1f");
    std::string xml =
        "<!DOCTYPE z:report [<!ENTITY e SYSTEM 'file://" + secret_dir.path("secret.txt") + "'>]>" +
        in_report("<z:testsuite><z:initinfo><z:name>&e;</z:name></z:initinfo>" + SKIP0 + "</z:testsuite>");
    Parsed p(xml);
    EXPECT_EQ(p.parse().at("meta").at("suite_name"), "");
    EXPECT_EQ(p.reader->results->dump().find("SECRET"), std::string::npos);
}

// ---- section order ---------------------------------------------------------------------

TEST(XmlReaderOrder, WorkedExampleIsNumberedInPreOrder) {
    Parsed p(testing::fixture_text("xmlreader/worked-example.xml"));
    // Sections are numbered in document pre-order with one counter. Each id is its number as text,
    // and `parents` lists the ancestors' numbers from the script down. For example, test case A is
    // 5, its subtest U is 6, and U's test section S2 is 7 with parents [1,5,6].
    const Json& scripts = p.parse().at("scripts");
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(names(scripts[0].at("sections")), (std::vector<std::string>{"first.py", "setup", "ss1", "ss2", "A", "U",
                                                                          "S2", "S1", "S3", "B", "cleanup", "ss3"}));
    EXPECT_EQ(outline(scripts[0].at("sections")), (std::vector<std::string>{
                                                      R"(testscript 1 "1" null [])",
                                                      R"(commonSetup 2 "2" "1" [1])",
                                                      R"(subsection 3 "3" "2" [1,2])",
                                                      R"(subsection 4 "4" "2" [1,2])",
                                                      R"(testcase 5 "5" "1" [1])",
                                                      R"(subtest 6 "6" "5" [1,5])",
                                                      R"(testsection 7 "7" "6" [1,5,6])",
                                                      R"(testsection 8 "8" "5" [1,5])",
                                                      R"(testsection 9 "9" "5" [1,5])",
                                                      R"(testcase 10 "10" "1" [1])",
                                                      R"(commonCleanup 11 "11" "1" [1])",
                                                      R"(subsection 12 "12" "11" [1,11])",
                                                  }));
    // The counter runs on into the next script.
    EXPECT_EQ(outline(scripts[1].at("sections")),
              (std::vector<std::string>{R"(testscript 13 "13" null [])", R"(testcase 14 "14" "13" [13])"}));
    // Records of both scripts are indexed, including the first and last of each.
    for (const char* id : {"1", "12", "13", "14"}) EXPECT_NE(p.reader->get_section(id), nullptr) << id;
}

TEST(XmlReaderOrder, DocumentOrderOfTheParts) {
    Parsed p(testing::fixture_text("xmlreader/order.xml"));
    const Json& sections = p.parse().at("scripts")[0].at("sections");
    // The script has no name, so its record's name is empty.
    EXPECT_EQ(names(sections),
              (std::vector<std::string>{"", "setup", "tc", "st", "ts", "sectionlike", "cleanup", "sub"}));
    // A step holding a result is a test section, its own steps its steps; the steps
    // directly under the test case are none of its steps.
    EXPECT_EQ(sections[5].at("section_type"), "testsection");
    ASSERT_TRUE(sections[5].at("steps").is_array());
    EXPECT_EQ(sections[5].at("steps").size(), 1u);
    EXPECT_EQ(sections[5].at("steps")[0].at("step_id"), "inner");
    // The test case's own steps give no step list.
    EXPECT_EQ(sections[2].at("steps"), "");
}

TEST(XmlReaderOrder, ScriptRecordDefaults) {
    Parsed p(one_script(SKIP0 + "<z:initinfo><z:script><z:name>t.py</z:name></z:script></z:initinfo>"));
    const Json& script = p.parse().at("scripts")[0];
    // Without a task id the script name stands in; without a path the name alone is the file.
    EXPECT_EQ(script.at("meta").dump(), R"({"task_id":"","name":"t.py","path":""})");
    EXPECT_EQ(script.at("sections")[0].at("section_id"), "t.py");
    EXPECT_EQ(script.at("sections")[0].at("source_file"), "t.py");
    // Without a runtime element the run time stays the empty text.
    EXPECT_EQ(script.at("sections")[0].at("run_time"), "");

    Parsed bare(one_script(SKIP0));
    const Json& record = bare.parse().at("scripts")[0].at("sections")[0];
    // A script with nothing but a summary gives empty texts for all of these.
    for (const char* key : {"section_name", "section_id", "log_file", "description", "source_file"})
        EXPECT_EQ(record.at(key), "") << key;
}

TEST(XmlReaderOrder, SourceFileJoinsPathAndName) {
    struct Case {
        const char* path;
        const char* name;
        const char* joined;
    };
    // The join acts like Python's path join: an absolute name replaces the path ("a/b" + "/t1"
    // gives "/t1"), one slash is added only when the path lacks it, and an empty name leaves a
    // trailing slash.
    const Case cases[] = {
        {"a/b", "t1", "a/b/t1"}, {"a/b/", "t1", "a/b/t1"}, {"", "t1", "t1"},
        {"a/b", "", "a/b/"},     {"a/b", "/t1", "/t1"},    {"", "", ""},
        {"/", "t", "/t"},        {"a//", "t", "a//t"},
    };
    for (const auto& c : cases) {
        std::string script = "<z:initinfo><z:script>";
        // An empty name or path means the element is left out altogether, not written empty.
        if (*c.name) script += std::string("<z:name>") + c.name + "</z:name>";
        if (*c.path) script += std::string("<z:path>") + c.path + "</z:path>";
        script += "</z:script></z:initinfo>";
        ExtractedArchive files;
        Reader reader(files.archive);
        // `_parse_script` returns the script's section list; the script record comes first.
        Json sections = reader._parse_script(inner("<z:testscript>" + script + "</z:testscript>"));
        EXPECT_EQ(sections[0].at("source_file"), c.joined) << c.path << " + " << c.name;
    }
}

// ---- section records -------------------------------------------------------------------

TEST(XmlReaderSection, NamesAndIdsFallBack) {
    ExtractedArchive files;
    Reader reader(files.archive);
    auto section = [&](const std::string& content, bool with_initinfo = false) {
        // Arguments: the element, whether names come from initinfo, the id "7", the section type
        // and the parent numbers.
        return reader._parse_section(inner("<z:sec>" + content + "</z:sec>"), with_initinfo, "7", "testsection",
                                     Json::array({7}));
    };
    Json bare = section(SPAN);
    // Without a name the local tag name is used, and the id falls back to the name.
    EXPECT_EQ(bare.at("section_name"), "sec");
    EXPECT_EQ(bare.at("section_id"), "sec");
    // The id comes from the id element's name attribute; text inside it is ignored.
    EXPECT_EQ(section("<z:name>n</z:name><z:id>text only</z:id>" + SPAN).at("section_id"), "n");
    // An empty name attribute gives an empty id rather than the fallback.
    EXPECT_EQ(section("<z:name>n</z:name><z:id name=''/>" + SPAN).at("section_id"), "");
    EXPECT_EQ(section("<z:name>n</z:name><z:id name='i1'/><z:id name='i2'/>" + SPAN).at("section_id"), "i1");
    // With initinfo the init element's tag stands in, while result and times stay the section's.
    Json from_init = section("<z:result>PASSED</z:result><z:runtime>5</z:runtime><z:initinfo>" + SPAN +
                                 "<z:result>ignored</z:result></z:initinfo>",
                             true);
    EXPECT_EQ(from_init.at("section_name"), "initinfo");
    EXPECT_EQ(from_init.at("result"), "passed");
    EXPECT_EQ(from_init.at("run_time"), "5");

    Json span = section(
        "<z:logfile begin='120' size='4096'>TaskLog.Task-1</z:logfile>"
        "<z:xref><z:file>f.py</z:file><z:line>57</z:line></z:xref>");
    // Span values stay the attribute texts; when absent they default to the integers 0, -1 and 0.
    EXPECT_EQ(span.at("log_start"), "120");
    EXPECT_EQ(span.at("log_size"), "4096");
    EXPECT_EQ(span.at("source_line"), "57");
    EXPECT_EQ(bare.at("log_start"), 0);
    EXPECT_EQ(bare.at("log_size"), -1);
    EXPECT_EQ(bare.at("source_line"), 0);
    // Consecutive numbers from the one counter.
    EXPECT_EQ(bare.at("id"), "1");
    // Six `_parse_section` calls were made on this reader (bare, three id cases, from_init, span),
    // so span got 6.
    EXPECT_EQ(span.at("sequence_number"), 6);
    EXPECT_EQ(reader._sequence_number, 6);
}

TEST(XmlReaderSection, CommonSectionWithoutNameOrIdTakesItsType) {
    ExtractedArchive files;
    Reader reader(files.archive);
    Json list = reader._parse_common_section(inner("<z:anything><z:name/><z:id name=''/>" + SPAN + "</z:anything>"),
                                             "commonCleanup", "1", Json::array({1}));
    // An empty name falls back to the tag's local name, and an empty id falls back to the section
    // type.
    EXPECT_EQ(list[0].at("section_name"), "anything");
    EXPECT_EQ(list[0].at("section_id"), "commonCleanup");
}

// ---- step records ----------------------------------------------------------------------

TEST(XmlReaderStep, NestedStepsInPreOrderWithShortRecords) {
    ExtractedArchive files;
    Reader reader(files.archive);
    // Only direct step children are walked, in pre-order; the step inside `other` is never
    // reached.
    Json steps = reader._parse_step_info(
        inner("<z:step><z:id>S</z:id>" + SPAN +
              "  <z:step><z:id>T</z:id><z:logfile begin='10' size='20'/>" // no xref: 9 keys
              "    <z:step><z:id>U</z:id><z:runtime>1:2:x</z:runtime>" +
              SPAN +
              "</z:step></z:step>"
              "  <z:other><z:step><z:id>hidden</z:id></z:step></z:other>"
              "  <z:step><z:id>V</z:id><z:result>FAILED</z:result></z:step>" // no logfile: 7 keys
              "</z:step>"));
    ASSERT_EQ(steps.size(), 4u);
    // The full record has twelve keys; a step without a logfile begin gets log_start 0.
    EXPECT_EQ(steps[0].size(), 12u);
    EXPECT_EQ(steps[0].at("step_id"), "S");
    EXPECT_EQ(steps[0].at("log_start"), 0);
    EXPECT_EQ(steps[1].dump(), R"({"step_id":"T","step_name":"","start_time":"","stop_time":"","run_time":"",)"
                               R"("result":"","log_file":"","log_start":"10","log_size":"20"})");
    // U's runtime "1:2:x" cannot be converted, and that step's record comes out empty instead of
    // failing the parse.
    EXPECT_EQ(steps[2], Json::object());
    EXPECT_EQ(steps[3].dump(), R"({"step_id":"V","step_name":"","start_time":"","stop_time":"","run_time":"",)"
                               R"("result":"failed","log_file":""})");
    // Steps take no sequence numbers.
    EXPECT_EQ(reader._sequence_number, 0);
}

// ---- job information and summaries -----------------------------------------------------

TEST(XmlReaderJob, ValuesComeFromTheFirstTestsuiteHoldingThem) {
    Parsed p(in_report("<z:testsuite><z:initinfo><z:name>first</z:name><z:submitter/></z:initinfo>" + SKIP0 +
                       "  <z:jobexecution><z:testscript>" + SKIP0 +
                       "<z:initinfo><z:taskid>A</z:taskid></z:initinfo>"
                       "</z:testscript></z:jobexecution></z:testsuite>"
                       "<z:testsuite><z:initinfo><z:name>second</z:name><z:submitter>sam</z:submitter>"
                       "<z:jobid>run 12345-1234567 0123456</z:jobid><z:host>h2</z:host></z:initinfo>"
                       "  <z:runtime>12:00</z:runtime><z:summary><z:pass>9</z:pass></z:summary>"
                       "  <z:jobexecution><z:testscript>" +
                       SKIP0 +
                       "<z:initinfo><z:taskid>B</z:taskid></z:initinfo>"
                       "</z:testscript></z:jobexecution></z:testsuite>"));
    const Json& results = p.parse();
    std::vector<std::string> keys;
    for (const auto& [key, value] : results.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"meta", "summary", "scripts"}));
    const Json& meta = results.at("meta");
    // Each value comes from the first testsuite whose initinfo holds that element. The name comes
    // from the first suite, and the submitter does too, since the first holds the element even
    // without text; the host is found only in the second.
    EXPECT_EQ(meta.at("suite_name"), "first");
    EXPECT_EQ(meta.at("job"), "first");
    EXPECT_EQ(meta.at("submitter"), ""); // present in the first, without text
    EXPECT_EQ(meta.at("exec_host"), "h2");
    // "12345" is only five digits long, so the first run of at least six is "1234567"; the later
    // "0123456" is never looked at.
    EXPECT_EQ(meta.at("result_id"), "1234567");
    EXPECT_EQ(meta.at("run_time"), "12:00");
    // The summary is the first suite's: its skip of 0 and nothing else, so the second suite's pass
    // of 9 is not counted.
    EXPECT_EQ(results.at("summary").dump(), R"({"skip":0,"total_tasks":0,"applicable_tasks":0})");
    ASSERT_EQ(results.at("scripts").size(), 2u);
    EXPECT_EQ(results.at("scripts")[1].at("meta").at("task_id"), "B");
    // The counter runs on from the first suite's script into the second's.
    EXPECT_EQ(results.at("scripts")[1].at("sections")[0].at("id"), "2");
}

TEST(XmlReaderJob, ConstructorValuesWinAndReachTheJobInformation) {
    ExtractedArchive files({{"ResultsDetails.xml", in_report("<z:testsuite><z:initinfo><z:jobid>9876543</z:jobid>"
                                                             "</z:initinfo>" +
                                                             SKIP0 + "</z:testsuite>")}});
    auto reader = std::make_shared<Reader>(files.archive, "R-9", "", false, "rel", "comp", "br", "me", Json{{"k", 1}});
    testing::run(reader->parse());
    const Json& meta = reader->results->at("meta");
    // A result id given to the constructor takes the place of the one read from jobid.
    EXPECT_EQ(meta.at("result_id"), "R-9");
    EXPECT_EQ(meta.at("related_id"), "rel");
    EXPECT_EQ(meta.at("component"), "comp");
    EXPECT_EQ(meta.at("branch"), "br");
    EXPECT_EQ(meta.at("created_by"), "me");
    EXPECT_EQ(meta.at("meta_info"), (Json{{"k", 1}}));
    // A suite without jobexecution gives an empty script list.
    EXPECT_EQ(reader->results->at("scripts"), Json::array());
}

TEST(XmlReaderJob, SummaryCountsWhatItHolds) {
    ExtractedArchive files;
    Reader reader(files.archive);
    auto summary = [&](const std::string& counters) {
        return reader._parse_summary(element(in_report("<z:summary>" + counters + "</z:summary>"))).dump();
    };
    // Integer counters are summed into total_tasks, but total itself and success_rate are not: 3 +
    // 1 + 2 = 6, and applicable_tasks is total minus skip, 6 - 2 = 4. success_rate is stored as a
    // float.
    EXPECT_EQ(summary("<z:total>6</z:total><z:a>3</z:a><z:b>1</z:b><z:skip>2</z:skip>"
                      "<z:success_rate>75</z:success_rate>"),
              R"({"a":3,"b":1,"skip":2,"success_rate":75.0,"total_tasks":6,"applicable_tasks":4})");
    // An empty or wrong total changes nothing; blanks around numbers are fine.
    EXPECT_EQ(summary("<z:total/><z:skip> 1 </z:skip><z:success_rate> 1e1 </z:success_rate>"),
              R"({"skip":1,"success_rate":10.0,"total_tasks":1,"applicable_tasks":0})");
    // A repeated counter keeps its first place with the later value; both count. A
    // counter named like a computed key is overwritten in place.
    EXPECT_EQ(summary("<z:pass>1</z:pass><z:total_tasks>5</z:total_tasks><z:skip>0</z:skip><z:pass>2</z:pass>"),
              R"({"pass":2,"total_tasks":8,"skip":0,"applicable_tasks":8})");
    // A counter of another namespace keeps its braces and is no skip.
    EXPECT_EQ(summary("<o:skip xmlns:o='urn:o'>1</o:skip><z:skip>0</z:skip>"),
              R"({"{urn:o}skip":1,"skip":0,"total_tasks":1,"applicable_tasks":1})");
}

// ---- shared rules ----------------------------------------------------------------------

TEST(XmlReaderRules, GetTextTakesTheFirstMatchOnly) {
    xml::Element root =
        element(in_report("<z:a/><z:b>   </z:b><z:c>abc<z:x/>def</z:c><z:d/><z:d>later</z:d>"
                          "<z:e><!-- note -->abc<?pi x?>def</z:e><z:f><![CDATA[<raw>]]> &amp;</z:f><n>none</n>"
                          "<z:g><z:h/></z:g><z:g><z:h>second</z:h></z:g>"));
    struct Case {
        const char* path;
        Json expected;
    };
    // Lookups use the prefix "x" for the namespace, so "z:" paths fail. An element with no text,
    // an unqualified element and an empty first match all give the default. Text after a child is
    // dropped, comments and processing instructions are skipped, and CDATA and entities are joined
    // into the text.
    const Case cases[] = {
        {"./z:missing", "dflt"}, {"./x:missing", "dflt"}, {"./x:a", "dflt"},     {"./x:b", "   "},
        {"./x:c", "abc"},        {"./x:d", "dflt"},       {"./x:e", "abcdef"},   {"./x:f", "<raw> &"},
        {"./x:n", "dflt"},       {"./x:g/x:h", "dflt"},   {"./x:c/x:x", "dflt"},
    };
    for (const auto& c : cases) {
        if (std::string(c.path).starts_with("./z:")) {
            // The prefix map has no "z", so the path itself fails rather than giving the default.
            EXPECT_EQ(testing::failure<py::ValueError>([&] { Reader::_get_text(root, c.path, "dflt"); }),
                      "prefix 'z' not found in prefix map");
            continue;
        }
        EXPECT_EQ(Reader::_get_text(root, c.path, "dflt"), c.expected) << c.path;
    }
    // The default is given back whatever its type.
    EXPECT_EQ(Reader::_get_text(root, "./x:a", 0), 0);
    EXPECT_EQ(Reader::_get_text(root, "./x:a"), "");
    // A path takes every branch: the first h in document order lies in the first g.
    EXPECT_EQ(Reader::_get_text(element(in_report("<z:g/><z:g><z:h>second</z:h></z:g>")), "./x:g/x:h"), "second");
}

TEST(XmlReaderRules, RemoveNsLeavesOtherNamespaces) {
    // Only the report namespace's braces are removed, every time they occur; other namespaces keep
    // theirs.
    EXPECT_EQ(Reader::_remove_ns("{" + URI + "}step"), "step");
    EXPECT_EQ(Reader::_remove_ns("step"), "step");
    EXPECT_EQ(Reader::_remove_ns("{urn:o}step"), "{urn:o}step");
    EXPECT_EQ(Reader::_remove_ns("a{" + URI + "}b{" + URI + "}"), "ab");
    xml::Element root = element("<r xmlns:z='" + URI + "' xmlns:o='urn:o'><z:step/><step/><o:step/></r>");
    std::vector<std::string> local;
    for (const auto& child : root.children()) local.push_back(Reader::_remove_ns(child.tag()));
    EXPECT_EQ(local, (std::vector<std::string>{"step", "step", "{urn:o}step"}));
}

TEST(XmlReaderRules, ParseResultIdTakesTheFirstRunOfSixDigits) {
    // The first run of six or more Unicode digits is taken whole, of any length; text without such
    // a run comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"a123456-7", "123456"},
        {"12345-1234567", "1234567"},
        {"12345", "12345"},
        {"", ""},
        {"job 1234567890", "1234567890"},
        {"\u0661\u0662\u0663\u0664\u0665\u0666x", "\u0661\u0662\u0663\u0664\u0665\u0666"}, // Arabic-Indic digits
        {"12\u0663456", "12\u0663456"},                                                    // mixed scripts count
        {"\uFF11\uFF12\uFF13\uFF14\uFF15", "\uFF11\uFF12\uFF13\uFF14\uFF15"},              // five: unchanged
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(Reader::_parse_result_id(text), id) << text;
}

TEST(XmlReaderRules, ProcessRuntime) {
    // "H:M:S" becomes seconds as a float, with each part read by Python `int()`, so blanks, signs
    // and underscores are accepted and minutes may pass 59: 1:90:00 is 3600 + 5400 = 9000.
    // "0:-1:30" is -60 + 30 = -30. Any text without exactly three parts, and any non-text value,
    // is returned as it is.
    const std::pair<Json, Json> cases[] = {
        {"0:01:05", 65.0},
        {"0:00:00", 0.0},
        {"1:90:00", 9000.0},
        {" 1 : 2 : 3 ", 3723.0},
        {"-1:00:00", -3600.0},
        {"0:-1:30", -30.0},
        {"1_0:0:0", 36000.0},
        {"1:02", "1:02"},
        {"1:2:3:4", "1:2:3:4"},
        {"", ""},
        {nullptr, nullptr},
        {12.5, 12.5},
        {"5", "5"},
        {"9223372036854775807:0:0", 3.3204139332677193e22},
    };
    for (const auto& [in, out] : cases) {
        Json got = Reader::_process_runtime(in);
        EXPECT_EQ(got.dump(), out.dump()) << in;
        // The type is checked too, so 65.0 must not come back as 65.
        EXPECT_EQ(got.type(), out.type()) << in;
    }
    // Never -0.0.
    for (const char* zero : {"-0:00:00", "-0:-0:-0", "-1:59:60", "0:1:-60"}) {
        Json got = Reader::_process_runtime(zero);
        ASSERT_TRUE(got.is_number_float()) << zero;
        EXPECT_FALSE(std::signbit(got.get<double>())) << zero;
    }
    for (const char* bad : {"a:b:c", "1:02:03.5", "::", "1::3"})
        EXPECT_TRUE(testing::failure<py::ValueError>([&] {
                        Reader::_process_runtime(bad);
                    }).starts_with("invalid literal for int() with base 10: "))
            << bad;
    EXPECT_TRUE(testing::failure<py::OverflowError>([] {
                    // Twenty digits do not fit a 64-bit integer, while the int64 maximum still
                    // converts to a float.
                    Reader::_process_runtime("99999999999999999999:0:0");
                }).starts_with("int too large to convert to int64"));
}

// ---- failures --------------------------------------------------------------------------

TEST(XmlReaderFailures, EachBadDocumentFailsTheParse) {
    const std::string setup = "<z:commonSetup><z:result>x</z:result>";
    const std::string setup_end = "</z:commonSetup>";
    struct Case {
        const char* what;
        std::optional<std::string> xml;
        std::string failure;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "FileNotFoundError: [Errno 2] No such file or directory: '"},
        {"empty file", "", "ParseError: "},
        {"not well-formed", "<z:report xmlns:z='" + URI + "'>", "ParseError: "},
        {"no testsuite", in_report(""), "TypeError: <report> on line 1 has no <testsuite> child"},
        {"first testsuite without summary", in_report("<z:testsuite/><z:testsuite>" + SKIP0 + "</z:testsuite>"),
         "TypeError: <testsuite> on line 1 has no <summary> child"},
        {"testscript without summary", one_script(""), "TypeError: <testscript> on line 1 has no <summary> child"},
        {"job summary without skip", in_report("<z:testsuite><z:summary><z:pass>1</z:pass></z:summary></z:testsuite>"),
         "KeyError: 'skip'"},
        {"script summary without skip", one_script("<z:summary><z:pass>1</z:pass></z:summary>"), "KeyError: 'skip'"},
        {"counter not whole", one_script("<z:summary><z:skip>1.5</z:skip></z:summary>"),
         "ValueError: invalid literal for int() with base 10: '1.5'"},
        {"empty counter", one_script("<z:summary><z:pass/><z:skip>0</z:skip></z:summary>"),
         "ValueError: invalid literal for int() with base 10: ''"},
        {"bad success rate",
         one_script("<z:summary><z:success_rate>n/a</z:success_rate><z:skip>0</z:skip></z:summary>"),
         "ValueError: could not convert string to float: 'n/a'"},
        {"testcase without initinfo", one_script(SKIP0 + "<z:testcase/>"),
         "TypeError: <testcase> on line 1 has no <initinfo> child"},
        {"subtest without initinfo",
         one_script(SKIP0 + "<z:testcase><z:initinfo>" + SPAN + "</z:initinfo><z:subtest/></z:testcase>"),
         "TypeError: <subtest> on line 1 has no <initinfo> child"},
        {"section without logfile", one_script(SKIP0 + setup + "<z:xref/>" + setup_end),
         "TypeError: <commonSetup> on line 1 has no <logfile> child"},
        {"initinfo without xref", one_script(SKIP0 + "<z:testcase><z:initinfo><z:logfile/></z:initinfo></z:testcase>"),
         "TypeError: <initinfo> on line 1 has no <xref> child"},
        {"subsection without xref",
         one_script(SKIP0 + setup + SPAN + "<z:subSection><z:logfile/></z:subSection>" + setup_end),
         "TypeError: <subSection> on line 1 has no <xref> child"},
        {"bad job run time", in_report("<z:testsuite><z:runtime>1:02:03.5</z:runtime>" + SKIP0 + "</z:testsuite>"),
         "ValueError: invalid literal for int() with base 10: '03.5'"},
        {"bad script run time", one_script(SKIP0 + "<z:runtime>a:b:c</z:runtime>"),
         "ValueError: invalid literal for int() with base 10: 'a'"},
        {"bad section run time", one_script(SKIP0 + setup + "<z:runtime>1::3</z:runtime>" + SPAN + setup_end),
         "ValueError: invalid literal for int() with base 10: ''"},
        {"span not an integer", one_script(SKIP0 + setup + "<z:logfile begin='12a'/><z:xref/>" + setup_end),
         "ValueError: invalid literal for int() with base 10: '12a'"},
    };
    for (const auto& c : cases) {
        Parsed p(c.xml);
        // Each expected text is a prefix; the message calls `failure()` again, which means a
        // second parse.
        EXPECT_TRUE(p.failure().starts_with(c.failure)) << c.what << ": " << p.failure();
    }
}

// ---- reader table ----------------------------------------------------------------------

TEST(XmlReaderTable, ReportComesAfterTheResultsDocumentAndBeforeTheRawReader) {
    std::vector<std::string> table;
    for (const auto& entry : FILE2PARSER()) table.push_back(entry.file_name);
    // A name not in the table gives `table.size()`, which the assertion below rules out for the
    // report.
    auto at = [&](const std::string& name) { return std::find(table.begin(), table.end(), name) - table.begin(); };
    EXPECT_LT(at("results.yaml"), at("ResultsDetails.xml"));
    EXPECT_LT(at("ResultsDetails.xml"), at("TaskLog.Task-1"));
    ASSERT_LT(at("ResultsDetails.xml"), static_cast<std::ptrdiff_t>(table.size()));

    // The archive parses with it, and falls back to the raw reader when it fails.
    ExtractedArchive good({{"ResultsDetails.xml", testing::fixture_text("xmlreader/full.xml")}});
    testing::run(good.archive->parse_archive());
    EXPECT_NE(std::dynamic_pointer_cast<Reader>(good.archive->results), nullptr);
    // The meta names the result format this reader writes.
    EXPECT_EQ(good.archive->results->results->at("meta").at("result_format"), "halvo");

    // The empty report fails on its missing testsuite, and the task log beside it lets the raw
    // reader take over.
    ExtractedArchive bad({{"ResultsDetails.xml", in_report("")}, {"TaskLog.Task-1", "x\n"}});
    testing::run(bad.archive->parse_archive());
    EXPECT_NE(std::dynamic_pointer_cast<RawParser>(bad.archive->results), nullptr);
}

// ---- the example archive ---------------------------------------------------------------

TEST(XmlReaderExample, TheBuiltExampleArchiveOpens) {
    // Its writer, examples/make-report-xml-archive.py, uses the namespace of NS.
    const std::string zip = std::string(TEVIK_BINARY_DIR) + "/report-xml.zip";
    // The archive is built outside the test, in the binary directory.
    ASSERT_TRUE(std::filesystem::exists(zip)) << zip << " is not built";
    auto archive = Archive::create(zip);
    testing::run(archive->parse_archive());
    auto reader = std::dynamic_pointer_cast<Reader>(archive->results);
    ASSERT_NE(reader, nullptr);
    const Json& results = *reader->results;
    EXPECT_EQ(results.at("meta").at("result_id"), "5120447");
    EXPECT_EQ(results.at("summary").at("fail"), 1);
    const Json& sections = results.at("scripts")[0].at("sections");
    EXPECT_EQ(names(sections), (std::vector<std::string>{
                                   "link_health.py", "common_setup", "connect_devices", "check_clocks", "verify_links",
                                   "edge-r1", "check_mtu", "core-r2", "check_mtu", "check_error_counters",
                                   "verify_bgp_prefixes", "common_cleanup", "disconnect_devices"}));
    // Index 10 is verify_bgp_prefixes, a failed section whose second step failed.
    const Json& failing = sections[10];
    EXPECT_EQ(failing.at("result"), "failed");
    EXPECT_EQ(failing.at("steps")[1].at("result"), "failed");

    // The section's span of the task log starts with its header line.
    auto view = reader->get_section(failing.at("id").get<std::string>());
    ASSERT_NE(view, nullptr);
    // Reads one line from the start of the section's span.
    Json window = testing::run(view->read_log_lines(0, 1));
    EXPECT_NE(window.at("file_content").get<std::string>().find("Starting 'verify_bgp_prefixes'"), std::string::npos)
        << window;
    archive->release();
}

} // namespace
} // namespace tevik::log::commands::parser
