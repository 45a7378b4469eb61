// The results reader on "results.yaml" and "results.json": every input is read both ways.
#include "tevik/log/commands/parser/yamlreader.hpp"

#include "readers.hpp"
#include "tevik/runtime/loop.hpp"

using tevik::log::commands::parser::YamlResultParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tevik::fuzz::put("results", tevik::fuzz::text(data, size));
    // As YAML: loaded on the workers, its tasks built there where the text is cut in pieces.
    tevik::fuzz::read_with<YamlResultParser>([&](YamlResultParser& reader) {
        auto loaded = tevik::runtime::run_until_complete(YamlResultParser::load_yaml_report(path));
        reader._parse_job_info(loaded.report);
        reader._parse_job_summary(loaded.report);
        tevik::runtime::run_until_complete(reader._parse_job(loaded.report, loaded.tasks ? &*loaded.tasks : nullptr));
    });
    // As JSON: its tasks are built on the workers, the loop runs until they are in.
    tevik::fuzz::read_with<YamlResultParser>([&](YamlResultParser& reader) {
        tevik::yaml::Node report = YamlResultParser::read_json_report(path);
        reader._parse_job_info(report);
        reader._parse_job_summary(report);
        tevik::runtime::run_until_complete(reader._parse_job(report));
    });
    return 0;
}
