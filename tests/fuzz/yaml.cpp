// The YAML loader: a text and the same text read from a file in chunks must load alike.
#include "tevik/yaml/yaml.hpp"

#include "fuzz.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/json.hpp"

namespace {

// The served JSON of the document, or the kind of its failure.
std::string outcome(auto load) {
    try {
        const tevik::yaml::Node node = load();
        const tevik::yaml::Node copy = node;
        tevik::yaml::truthy(copy);
        return tevik::dump_json(tevik::yaml::to_json(node));
    } catch (const tevik::py::Exception& error) {
        return std::string("failure ") + error.kind();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tevik::fuzz::text(data, size);
    static const auto path = tevik::fuzz::scratch().path / "document.yaml";
    tevik::fuzz::write_file(path, text);
    const std::string direct = outcome([&] { return tevik::yaml::load(text); });
    const std::string from_file = outcome([&] { return tevik::yaml::load_file(path.string()); });
    tevik::fuzz::check(direct == from_file, "load() gave " + direct + " but load_file() " + from_file);
    return 0;
}
