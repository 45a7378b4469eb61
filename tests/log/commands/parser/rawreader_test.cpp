/*
 * Tests RawParser, the fallback reader registered last in FILE2PARSER under the task log name.
 * Parsing an empty archive produces a fixed skeleton: empty scripts, an all-zero summary, and meta
 * filled from constructor arguments and the archive location. The same parse runs the base
 * indexing, leaving meta pointing into the results and an empty section index.
 */
#include "tevik/log/commands/parser/rawreader.hpp"

#include <gtest/gtest.h>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/file2parser.hpp"

namespace {

using tevik::Json;
using tevik::log::commands::parser::BaseResultsParser;
using tevik::log::commands::parser::FILE2PARSER;
using tevik::log::commands::parser::RawParser;
using namespace tevik::testing;

TEST(RawParser, SkeletonResultKeyForKey) {
    ExtractedArchive files;
    auto reader = std::make_shared<RawParser>(files.archive);
    EXPECT_EQ(run(reader->parse()), reader);
    // The exact dump checks key order as well as values. start_time and stop_time are null, while
    // other unknowns are empty strings or "N/A".
    EXPECT_EQ(tevik::dump_json(*reader->results),
              R"({"meta":{"suite_name":"","result_id":"","result_format":"raw","submitter":"","testbed":"",)"
              R"("run_time":"","start_time":null,"stop_time":null,"qor_tree":"","exec_host":"",)"
              R"("archive_location":"/nonexistent/job.zip","related_id":"N/A","component":"N/A","branch":"N/A",)"
              R"("created_by":"","job":"","meta_info":{}},"scripts":[],)"
              R"("summary":{"pass":0,"passx":0,"fail":0,"abort":0,"block":0,"skip":0,"error":0,)"
              R"("total_tasks":0,"applicable_tasks":0}})");
    // meta points at the "meta" object inside the results rather than at a copy.
    EXPECT_EQ(reader->meta, &(*reader->results)["meta"]);
    EXPECT_TRUE(reader->sections_dict->empty());
    EXPECT_EQ(reader->get_section("1"), nullptr);
}

TEST(RawParser, ConstructorValuesReachTheJobInformation) {
    ExtractedArchive files;
    auto reader =
        std::make_shared<RawParser>(files.archive, "R-9", "", false, "rel", "comp", "br", "me", Json{{"k", 1}});
    run(reader->parse());
    const Json& meta = (*reader->results)["meta"];
    EXPECT_EQ(meta["result_id"], "R-9");
    EXPECT_EQ(meta["job"], "");
    EXPECT_EQ(meta["related_id"], "rel");
    EXPECT_EQ(meta["component"], "comp");
    EXPECT_EQ(meta["branch"], "br");
    EXPECT_EQ(meta["created_by"], "me");
    EXPECT_EQ(meta["meta_info"], (Json{{"k", 1}}));
}

TEST(ReaderTable, RawReaderComesLastUnderTheTaskLog) {
    const auto& table = FILE2PARSER();
    ASSERT_FALSE(table.empty());
    // The raw reader is the last entry, keyed on the task log file name, and its factory builds a
    // reader bound to the archive it is given.
    EXPECT_EQ(table.back().file_name, "TaskLog.Task-1");
    ExtractedArchive files;
    auto reader = table.back().factory(files.archive);
    ASSERT_NE(std::dynamic_pointer_cast<RawParser>(reader), nullptr);
    EXPECT_EQ(reader->archive, files.archive);
}

} // namespace
