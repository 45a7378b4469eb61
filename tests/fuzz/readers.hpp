#pragma once
// The result readers under fuzzing: each target writes the input where its reader looks for
// its document, runs the reader's synchronous building steps (what its parse() runs around
// the pool hop) and then asks of the model what the server asks of it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/json.hpp"

namespace tevik::fuzz {

// An archive whose extraction directory is scratch()/fuzz: readers find their document
// there, as after an extraction. The zip itself is never opened.
inline const std::shared_ptr<log::commands::Archive>& archive() {
    static const auto made = log::commands::Archive::create("fuzz.zip", scratch().path.string());
    return made;
}

// Puts the input into the archive's directory under `name` and returns its path.
inline std::string put(std::string_view name, std::string_view bytes) {
    const fs::path path = fs::path(archive()->dir) / name;
    write_file(path, bytes);
    return path.string();
}

// A failure the system raises on purpose ends the call quietly.
template <class Body>
void quietly(Body body) {
    try {
        body();
    } catch (const py::Exception&) {}
}

// A fresh reader through `steps` (its building steps; base_parse() follows), then the
// overview, the task names, every section view and the served JSON of the model.
template <class Reader, class Steps>
void read_with(Steps steps) {
    auto reader = std::make_shared<Reader>(archive());
    try {
        steps(*reader);
        reader->base_parse();
    } catch (const py::Exception&) {
        return;
    }
    quietly([&] { dump_json(reader->get_overview()); });
    quietly([&] { dump_json(reader->get_task_names()); });
    for (const auto& [id, section] : *reader->sections_dict) check(reader->get_section(id) == section, "section " + id);
    dump_json(*reader->results);
}

} // namespace tevik::fuzz
