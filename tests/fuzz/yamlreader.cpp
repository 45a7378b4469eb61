// The results reader on "results.yaml" and "results.json": every input is read both ways. As
// YAML, the model built as the reader loads the document (in pieces where the text allows) must
// be the one built from the whole text loaded as one, failures included.
#include "tevik/log/commands/parser/yamlreader.hpp"

#include "readers.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/yaml/yaml.hpp"

using tevik::log::commands::parser::YamlResultParser;

namespace {

// Runs a reader's building steps and notes what they leave: the results as served, then the
// kind of the failure that ended them, if one did. The failure goes on.
template <class Steps>
auto noting(std::string& left, Steps steps) {
    return [&left, steps](YamlResultParser& reader) {
        try {
            steps(reader);
        } catch (const tevik::py::Exception& error) {
            left = tevik::dump_json(*reader.results) + " failed: " + error.kind();
            throw;
        }
        left = tevik::dump_json(*reader.results);
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tevik::fuzz::put("results", tevik::fuzz::text(data, size));
    // As YAML: loaded on the workers, its tasks built there where the text is cut in pieces.
    std::string as_read;
    tevik::fuzz::read_with<YamlResultParser>(noting(as_read, [&](YamlResultParser& reader) {
        auto loaded = tevik::runtime::run_until_complete(YamlResultParser::load_yaml_report(path));
        reader._parse_job_info(loaded.report);
        reader._parse_job_summary(loaded.report);
        tevik::runtime::run_until_complete(reader._parse_job(loaded.report, loaded.tasks ? &*loaded.tasks : nullptr));
    }));
    // The whole text as one: its `report`, an empty map without one, a type failure when the
    // document is no map.
    std::string as_whole;
    auto whole = std::make_shared<YamlResultParser>(tevik::fuzz::archive());
    tevik::fuzz::quietly([&] {
        noting(as_whole, [&](YamlResultParser& reader) {
            tevik::yaml::Node document = tevik::yaml::load_file(path);
            if (!document.is_map()) throw tevik::py::TypeError("the document is no map");
            tevik::yaml::Node* found = document.as_map().find("report");
            tevik::yaml::Node report = found != nullptr ? std::move(*found) : tevik::yaml::Node(tevik::yaml::Map());
            reader._parse_job_info(report);
            reader._parse_job_summary(report);
            tevik::runtime::run_until_complete(reader._parse_job(report));
        })(*whole);
    });
    tevik::fuzz::check(as_read == as_whole, "as read: " + as_read + "\nwhole: " + as_whole);
    // As JSON: its tasks are built on the workers, the loop runs until they are in.
    tevik::fuzz::read_with<YamlResultParser>([&](YamlResultParser& reader) {
        tevik::yaml::Node report = YamlResultParser::read_json_report(path);
        reader._parse_job_info(report);
        reader._parse_job_summary(report);
        tevik::runtime::run_until_complete(reader._parse_job(report));
    });
    return 0;
}
