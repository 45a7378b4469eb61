#pragma once
// The reader table: result file names in the order the archive tries them, each with the
// reader that reads that file.
#include <memory>
#include <string>
#include <vector>

namespace tevik::log::commands {
class ArchiveFiles;
}

namespace tevik::log::commands::parser {

class BaseResultsParser;

// Builds a reader with the archive's files as its only argument (the constructor's defaults
// apply).
using ReaderFactory = std::shared_ptr<BaseResultsParser> (*)(std::shared_ptr<ArchiveFiles> archive);

template <class Reader>
std::shared_ptr<BaseResultsParser> make_reader(std::shared_ptr<ArchiveFiles> archive) {
    return std::make_shared<Reader>(std::move(archive));
}

struct ReaderEntry {
    std::string file_name;
    ReaderFactory factory;
};

// Tried in this order; the first reader whose file is present and parses wins. The raw
// reader comes last under the task log's name, so an archive without a readable result
// document still opens.
const std::vector<ReaderEntry>& FILE2PARSER();

} // namespace tevik::log::commands::parser
