// The xunit reader on "xunit.xml".
#include "tevik/log/commands/parser/xunitreader.hpp"

#include "readers.hpp"

using tevik::log::commands::parser::XunitParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tevik::fuzz::put("xunit.xml", tevik::fuzz::text(data, size));
    tevik::fuzz::read_with<XunitParser>([](XunitParser& reader) {
        const tevik::xml::Document document = reader.get_root();
        const tevik::xml::Element root = document.root();
        // parse_root(root) is evaluated before organize_result is called, and its result is passed
        // in with the same root; a py::Exception from either call skips base_parse().
        reader.organize_result(root, reader.parse_root(root), "xunit");
    });
    return 0;
}
