#include "tevik/py/json.hpp"

#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik {

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json parse_json(std::string_view text, int max_depth) {
    const Json::parser_callback_t bounded = [max_depth](int depth, Json::parse_event_t, Json&) {
        if (depth > max_depth) throw py::ValueError("JSON nested too deeply");
        return true;
    };
    try {
        return Json::parse(text, bounded);
    } catch (const Json::exception& error) {
        throw py::ValueError(error.what());
    }
}

namespace py {

const Json* find_key(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const Json& key_at(const Json& value, std::string_view key) {
    if (!value.is_object())
        throw TypeError("'" + std::string(type_name(value)) + "' object has no attribute '" + std::string(key) + "'");
    if (const Json* found = find_key(value, key)) return *found;
    throw KeyError(repr_text(key));
}

} // namespace py
} // namespace tevik
