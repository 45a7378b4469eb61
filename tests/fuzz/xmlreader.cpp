// The report XML reader on "ResultsDetails.xml".
#include "tevik/log/commands/parser/xmlreader.hpp"

#include "readers.hpp"

using tevik::log::commands::parser::HalvoXMLResultParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // RESULT_FILE names the file get_root() reads, so the input lands where the reader looks for
    // it.
    tevik::fuzz::put(HalvoXMLResultParser::RESULT_FILE, tevik::fuzz::text(data, size));
    tevik::fuzz::read_with<HalvoXMLResultParser>([](HalvoXMLResultParser& reader) {
        const tevik::xml::Document document = reader.get_root();
        // These steps take the whole document rather than its root, and the summary comes before
        // the job; any py::Exception skips base_parse().
        reader._parse_job_info(document);
        reader._parse_job_summary(document);
        reader._parse_job(document);
    });
    return 0;
}
