/*
 * Tests BaseResultsParser, which holds a result model and, through base_parse, walks its scripts
 * to index every section record by id. Each record is wrapped in a LogSection that shares it, and
 * meta and summary are pointed into the model. number_section hands out sequence numbers in call
 * order, so numbering a parent before its children gives pre-order ids. get_section runs the base
 * parse on first use if it has not run yet. Malformed models fail with the Python exception kinds
 * and messages that the same walk raises in Python.
 */
#include "tevik/log/commands/parser/readercore.hpp"

#include <gtest/gtest.h>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/py/errors.hpp"

namespace {

using tevik::Json;
using tevik::log::commands::parser::BaseResultsParser;
using namespace tevik::testing;
namespace py = tevik::py;

class Reader : public ::testing::Test {
protected:
    ExtractedArchive files;
    std::shared_ptr<BaseResultsParser> reader = std::make_shared<BaseResultsParser>(files.archive);

    // A model with the given scripts, each a list of section ids (null: no `sections`).
    static Json model(const std::vector<std::optional<std::vector<std::string>>>& scripts) {
        // Each script gets a task_id "task-N", counted across all scripts including those without
        // sections, and each section uses its id as its name.
        Json result = Json{{"meta", {{"suite_name", "s"}, {"exec_host", "h"}}}, {"scripts", Json::array()}};
        int task = 0;
        for (const auto& ids : scripts) {
            Json script = Json{{"meta", {{"task_id", "task-" + std::to_string(task++)}}}};
            if (ids) {
                script["sections"] = Json::array();
                for (const auto& id : *ids) script["sections"].push_back(Json{{"id", id}, {"name", id}});
            }
            result["scripts"].push_back(std::move(script));
        }
        return result;
    }
};

TEST_F(Reader, ConstructorDefaultsAndIdentity) {
    EXPECT_EQ(reader->archive, files.archive);
    EXPECT_EQ(*reader->results, Json::object());
    // A fresh reader has an empty object model, no meta and no index.
    EXPECT_EQ(reader->_sequence_number, 0);
    EXPECT_EQ(reader->uuid, "");
    EXPECT_EQ(reader->result_id, "");
    EXPECT_FALSE(reader->store_results);
    EXPECT_EQ(reader->related_id, "N/A");
    EXPECT_EQ(reader->component, "N/A");
    EXPECT_EQ(reader->branch, "N/A");
    EXPECT_EQ(reader->created_by, "");
    EXPECT_EQ(reader->meta_info, Json::object());
    EXPECT_EQ(reader->BLANK, "");
    EXPECT_EQ(reader->meta, nullptr);
    EXPECT_FALSE(reader->sections_dict.has_value());

    // uuid falls back to result_id when no uuid is given.
    EXPECT_EQ(BaseResultsParser(files.archive, "R1").uuid, "R1");
    EXPECT_EQ(BaseResultsParser(files.archive, "R1", "U1").uuid, "U1");
}

TEST_F(Reader, NumbersSectionsAcrossScriptsInPreOrder) {
    Json& results = *reader->results;
    results["meta"] = Json{{"exec_host", "h"}};
    results["scripts"] = Json::array();
    for (int s = 0; s < 2; ++s) {
        Json sections = Json::array();
        Json script_record = Json::object();
        // number_section takes the next sequence number, uses it as the string id and records the
        // parents' sequence numbers. The counter runs on across scripts, so the second script
        // starts at 4.
        reader->number_section(script_record, nullptr);
        Json child = Json::object();
        reader->number_section(child, &script_record);
        Json grandchild = Json::object();
        // Passing with_parent_id as false leaves out parent_id entirely; a root record gets it as
        // null.
        reader->number_section(grandchild, &child, /*with_parent_id=*/s == 0);
        sections.push_back(script_record);
        sections.push_back(child);
        sections.push_back(grandchild);
        results["scripts"].push_back(Json{{"sections", std::move(sections)}});
    }
    const Json& second = results["scripts"][1]["sections"];
    EXPECT_EQ(second[0],
              (Json{{"sequence_number", 4}, {"id", "4"}, {"parents", Json::array()}, {"parent_id", nullptr}}));
    EXPECT_EQ(results["scripts"][0]["sections"][2],
              (Json{{"sequence_number", 3}, {"id", "3"}, {"parents", {1, 2}}, {"parent_id", "2"}}));
    EXPECT_EQ(second[2], (Json{{"sequence_number", 6}, {"id", "6"}, {"parents", {4, 5}}}));

    // base_parse returns the reader itself, and the indexed section points at the record inside
    // the model, not at a copy.
    EXPECT_EQ(reader->base_parse(), reader);
    ASSERT_NE(reader->get_section("5"), nullptr);
    EXPECT_EQ(reader->get_section("5")->data.get(), &results["scripts"][1]["sections"][1]);
}

TEST_F(Reader, IndexKeepsTheLastRecordOfAnIdAndSkipsScriptsWithoutSections) {
    *reader->results = model({std::vector<std::string>{"1", "2"}, std::nullopt, std::vector<std::string>{"2", "3"}});
    reader->base_parse();
    EXPECT_EQ(reader->sections_dict->size(), 3u);
    EXPECT_EQ(reader->get_section("2")->data.get(), &(*reader->results)["scripts"][2]["sections"][0]);
    EXPECT_EQ(reader->get_section("4"), nullptr);
    EXPECT_EQ(reader->get_section("2")->host, "h");
    EXPECT_EQ(reader->get_task_names(), (Json{{{"task_id", "task-0"}, {"sequence_number", 0}},
                                              {{"task_id", "task-1"}, {"sequence_number", 1}},
                                              {{"task_id", "task-2"}, {"sequence_number", 2}}}));

    *reader->results = model({});
    reader->base_parse();
    EXPECT_TRUE(reader->sections_dict->empty());
    EXPECT_EQ(reader->get_section("1"), nullptr);
}

TEST_F(Reader, BareReaderIndexesOnItsFirstLookupOnly) {
    reader->results = std::make_shared<Json>(model({std::vector<std::string>{"1"}}));
    EXPECT_THROW(reader->get_overview(), py::TypeError); // the base parse has not run
    // get_overview does not trigger the base parse, but get_section does and returns the same view
    // on repeat lookups.
    const auto first = reader->get_section("1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(reader->meta, nullptr);
    EXPECT_EQ(reader->get_section("1"), first);
}

TEST_F(Reader, BaseParseFailures) {
    struct Case {
        const char* name;
        Json results;
        std::string kind, text;
    };
    Json no_id = model({std::vector<std::string>{"1"}});
    no_id["scripts"][0]["sections"].push_back(Json{{"name", "x"}});
    Json no_meta = model({std::vector<std::string>{"1"}});
    no_meta.erase("meta");
    Json bad_span = model({std::vector<std::string>{"1"}});
    bad_span["scripts"][0]["sections"][0]["log_start"] = "12.5";
    // Each message matches what Python raises for the same walk, such as iterating a missing
    // scripts or calling get on a list. A bad log_start fails because building each section view
    // converts its span.
    const Case cases[] = {
        {"no scripts", Json{{"meta", Json::object()}}, "TypeError", "'NoneType' object is not iterable"},
        {"scripts not a list", Json{{"scripts", "x"}}, "TypeError", "'str' object is not iterable"},
        {"sections not a list", Json{{"meta", Json::object()}, {"scripts", {{{"sections", 5}}}}}, "TypeError",
         "'int' object is not iterable"},
        {"script not a map", Json{{"meta", Json::object()}, {"scripts", {{1, 2}}}}, "TypeError",
         "'list' object has no attribute 'get'"},
        {"record without id", no_id, "KeyError", "'id'"},
        {"no meta with sections", no_meta, "TypeError", "'NoneType' object has no attribute 'get'"},
        {"span not an integer", bad_span, "ValueError", "invalid literal for int() with base 10: '12.5'"},
    };
    for (const auto& c : cases) {
        // A new reader for each case keeps state left by one case's failed parse out of the next.
        auto fresh = std::make_shared<BaseResultsParser>(files.archive);
        *fresh->results = c.results;
        EXPECT_EQ(failure_kind([&] { fresh->base_parse(); }), c.kind) << c.name;
        // The second parse must fail with the same message, so a failed parse leaves nothing that
        // lets a retry succeed.
        EXPECT_FAILS_WITH(fresh->base_parse(), py::Exception, c.text) << c.name;
    }
    // Without sections a missing meta is no failure.
    *reader->results = Json{{"scripts", Json::array()}};
    EXPECT_NO_THROW(reader->base_parse());
    EXPECT_EQ(reader->meta, nullptr);
    EXPECT_EQ(reader->summary, nullptr);
}

TEST_F(Reader, OverviewIsMetaFollowedBySummary) {
    *reader->results = Json{
        {"meta", {{"suite_name", "s"}, {"result_id", "r"}}}, {"scripts", Json::array()}, {"summary", {{"pass", 1}}}};
    reader->base_parse();
    Json overview = reader->get_overview();
    // The dump lists the meta keys in their order followed by summary. The overview is a copy, so
    // adding status to it leaves meta unchanged.
    EXPECT_EQ(overview.dump(), R"({"suite_name":"s","result_id":"r","summary":{"pass":1}})");
    overview["status"] = "completed";
    EXPECT_FALSE(reader->meta->contains("status"));
}

TEST_F(Reader, TaskNamesNeedEveryScriptsTaskId) {
    *reader->results = Json{{"scripts", {{{"meta", Json::object()}}}}};
    reader->base_parse();
    EXPECT_THROW(reader->get_task_names(), py::KeyError);
}

} // namespace
