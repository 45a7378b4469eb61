/*
 * Keeps one JSON object mapping each destination to its value and reads values back by kind. get
 * looks the key up; the typed getters go through get, turn null into nullopt (or false for truth
 * values), and throw a TypeError naming the option, its value and the kind wanted for any other
 * kind.
 */
#include "tevik/cli/options.hpp"

#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::cli {

namespace {

[[noreturn]] void wrong_kind(std::string_view dest, const char* wanted, const Json& value) {
    throw py::TypeError("option '" + std::string(dest) + "' holds " + py::repr(value) + ", not " + wanted);
}

} // namespace

// Setting a destination again replaces its earlier value.
void Options::set(std::string_view dest, Json value) { values_[std::string(dest)] = std::move(value); }

const Json& Options::get(std::string_view dest) const { return py::key_at(values_, dest); }

// A destination that is absent and one that holds null both give false, and no lookup error is
// thrown here, unlike get.
bool Options::has(std::string_view dest) const {
    const Json* found = py::find_key(values_, dest);
    return found != nullptr && !found->is_null();
}

std::optional<std::string> Options::get_str(std::string_view dest) const {
    const Json& value = get(dest);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) wrong_kind(dest, "text", value);
    return value.get<std::string>();
}

std::optional<std::int64_t> Options::get_int(std::string_view dest) const {
    const Json& value = get(dest);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer()) wrong_kind(dest, "an integer", value);
    return value.get<std::int64_t>();
}

bool Options::get_bool(std::string_view dest) const {
    const Json& value = get(dest);
    if (value.is_null()) return false;
    if (!value.is_boolean()) wrong_kind(dest, "a truth value", value);
    return value.get<bool>();
}

} // namespace tevik::cli
