// The parse cache "results_cache.json": an archive may carry one, and the viewer then takes the
// model from it as it stands (a bare reader over the decoded JSON, indexed by the base parse).
#include "readers.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/py/value.hpp"

using tevik::log::commands::parser::BaseResultsParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tevik::fuzz::put("results_cache.json", tevik::fuzz::text(data, size));
    tevik::fuzz::read_with<BaseResultsParser>([&](BaseResultsParser& reader) {
        reader.results = std::make_shared<tevik::Json>(tevik::parse_json(tevik::py::TextFile(path).read()));
        if (!tevik::py::truthy(*reader.results)) throw tevik::py::ValueError("an empty cache is passed over");
    });
    return 0;
}
