// The Robot reader on "output.xml".
#include "tevik/log/commands/parser/robotreader.hpp"

#include "readers.hpp"

using tevik::log::commands::parser::RobotParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader looks for output.xml in the archive's directory, so the input is written there
    // and replaces the previous run's file.
    tevik::fuzz::put("output.xml", tevik::fuzz::text(data, size));
    tevik::fuzz::read_with<RobotParser>([](RobotParser& reader) {
        const tevik::xml::Document document = reader.get_root();
        const tevik::xml::Element root = document.root();
        // Each step takes the same root element; a py::Exception from any of them makes read_with
        // skip base_parse() and the model queries.
        reader._parse_job_info(root, "robot");
        reader._parse_job(root);
        reader._parse_job_summary(root);
    });
    return 0;
}
