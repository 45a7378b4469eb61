// The YAML loader: a text and the same text read from a file in chunks must load alike, and
// a text cut into pieces at its task list (report: tasks:) loads as the whole text or not at all.
#include "tevik/yaml/yaml.hpp"

#include <vector>

#include "fuzz.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/json.hpp"
#include "tevik/yaml/slices.hpp"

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

    constexpr std::string_view keys[] = {"report", "tasks"};
    if (auto cut = tevik::yaml::slice(text, keys, 3)) {
        const std::string apart = outcome([&] {
            std::vector<tevik::yaml::List> pieces;
            for (const auto piece : cut->pieces) pieces.push_back(tevik::yaml::load_piece(piece, cut->depth));
            auto whole = tevik::yaml::join(tevik::yaml::load(cut->skeleton), keys, std::move(pieces));
            if (!whole) throw tevik::py::ValueError("not joined");
            return std::move(*whole);
        });
        tevik::fuzz::check(apart.starts_with("failure ") || apart == direct,
                           "the pieces gave " + apart + " but load() " + direct);
    }
    return 0;
}
