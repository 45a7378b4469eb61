/*
 * Holds the reader table in a function-local static, built once on the first call and returned by
 * reference, so every caller shares one vector.
 */
#include "tevik/log/commands/parser/file2parser.hpp"

#include "tevik/log/commands/parser/cleanreader.hpp"
#include "tevik/log/commands/parser/rawreader.hpp"
#include "tevik/log/commands/parser/robotreader.hpp"
#include "tevik/log/commands/parser/xmlreader.hpp"
#include "tevik/log/commands/parser/xunitreader.hpp"
#include "tevik/log/commands/parser/yamlreader.hpp"

namespace tevik::log::commands::parser {

const std::vector<ReaderEntry>& FILE2PARSER() {
    // The order here is the lookup order; a new reader's position decides which result file it
    // takes precedence over.
    static const std::vector<ReaderEntry> table{
        {"results.json", &make_reader<YamlResultParser>},
        {"results.yaml", &make_reader<YamlResultParser>},
        {"ResultsDetails.xml", &make_reader<HalvoXMLResultParser>},
        {"CleanResultsDetails.yaml", &make_reader<BrisvalParser>},
        {"xunit.xml", &make_reader<XunitParser>},
        {"output.xml", &make_reader<RobotParser>},
        {"TaskLog.Task-1", &make_reader<RawParser>},
    };
    return table;
}

} // namespace tevik::log::commands::parser
