// The clean-results reader on "CleanResultsDetails.yaml".
#include "tevik/log/commands/parser/cleanreader.hpp"

#include "readers.hpp"

using tevik::log::commands::parser::BrisvalParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is written where the reader looks for CleanResultsDetails.yaml in the archive's
    // directory, so each run replaces the previous one.
    tevik::fuzz::put("CleanResultsDetails.yaml", tevik::fuzz::text(data, size));
    tevik::fuzz::read_with<BrisvalParser>([](BrisvalParser& reader) {
        const tevik::yaml::Node document = reader.get_yaml_data();
        // If any of these steps raises a py::Exception, read_with returns before base_parse() and
        // the model queries.
        reader._parse_job_info(document, "brisval");
        reader._parse_job(document);
        reader._parse_job_summary(document);
    });
    return 0;
}
