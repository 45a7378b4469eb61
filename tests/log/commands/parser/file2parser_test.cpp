/*
 * Checks the reader table that maps a document name to a reader factory: the names must come in a
 * fixed order, and each factory must build the reader type that belongs to its name, bound to the
 * archive it was given.
 */
#include "tevik/log/commands/parser/file2parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/cleanreader.hpp"
#include "tevik/log/commands/parser/rawreader.hpp"
#include "tevik/log/commands/parser/robotreader.hpp"
#include "tevik/log/commands/parser/xmlreader.hpp"
#include "tevik/log/commands/parser/xunitreader.hpp"
#include "tevik/log/commands/parser/yamlreader.hpp"

namespace tevik::log::commands::parser {
namespace {

// Builds a reader over a fresh extracted archive and gives true only when the reader has the
// expected dynamic type and holds that same archive; a factory returning null fails the cast and
// so gives false.
template <class Reader>
bool builds(ReaderFactory factory) {
    testing::ExtractedArchive files;
    auto reader = factory(files.archive);
    return std::dynamic_pointer_cast<Reader>(reader) != nullptr && reader->archive == files.archive;
}

TEST(ReaderTable, TriesTheDocumentsInTheDecidedOrder) {
    // The raw reader comes last, so an archive whose documents all fail still opens.
    const std::vector<std::string> order{
        "results.json", "results.yaml", "ResultsDetails.xml", "CleanResultsDetails.yaml",
        "xunit.xml",    "output.xml",   "TaskLog.Task-1"};
    std::vector<std::string> names;
    // The table is read twice through FILE2PARSER(), and both loops expect its entries in the same
    // order.
    for (const auto& entry : FILE2PARSER()) names.push_back(entry.file_name);
    EXPECT_EQ(names, order);

    for (const auto& entry : FILE2PARSER()) {
        const auto& name = entry.file_name;
        // Both "results.json" and "results.yaml" fall to the starts_with branch and so must build
        // the same reader type; a name not listed here gives false.
        const bool right = name == "CleanResultsDetails.yaml" ? builds<BrisvalParser>(entry.factory)
                           : name == "ResultsDetails.xml"     ? builds<HalvoXMLResultParser>(entry.factory)
                           : name == "xunit.xml"              ? builds<XunitParser>(entry.factory)
                           : name == "output.xml"             ? builds<RobotParser>(entry.factory)
                           : name == "TaskLog.Task-1"         ? builds<RawParser>(entry.factory)
                           : name.starts_with("results.")     ? builds<YamlResultParser>(entry.factory)
                                                              : false;
        // Streaming the name identifies which entry failed.
        EXPECT_TRUE(right) << name;
    }
}

} // namespace
} // namespace tevik::log::commands::parser
