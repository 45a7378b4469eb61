#include "tevik/py/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tevik/py/errors.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/py/value.hpp"

namespace tevik {

namespace {

// Whether any of the eight bytes of `word` needs an escape in a JSON string: a control
// character, '"' or '\\'.
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return below_space != 0 || has_zero(word ^ (ones * '"')) != 0 || has_zero(word ^ (ones * '\\')) != 0;
}

// Appends `text` escaped; false (and nothing appended) when it holds a byte outside ASCII
// and is no valid UTF-8. One pass over plain ASCII text, the common case.
bool append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* const data = text.data();
    const std::size_t size = text.size();
    const std::size_t start = out.size();
    std::size_t clean = 0; // start of the run not yet copied
    std::size_t i = 0;
    std::uint64_t high = 0; // the high bits of every byte seen
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            high |= word;
            if (!needs_escape(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        high |= c;
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(data + clean, i - clean);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        clean = ++i;
    }
    out.append(data + clean, size - clean);
    if ((high & 0x8080808080808080ULL) != 0 && !py::is_valid_utf8(text)) {
        out.resize(start);
        return false;
    }
    return true;
}

} // namespace

std::string dump_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    if (append_escaped(out, text)) {
        out += '"';
        return;
    }
    // The rare bad text gets the library's own replacement rules.
    out.resize(start);
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json(out, item);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_json(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char digits[24];
            const auto end = value.is_number_unsigned()
                                 ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                                 : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
            out.append(digits, static_cast<std::size_t>(end - digits));
            return;
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) {
                out += "null";
                return;
            }
            // The library's shortest round-trip form, with ".0" on integral values.
            char digits[64];
            char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
            out.append(digits, static_cast<std::size_t>(end - digits));
            return;
        }
        default:
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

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

Json* find_key(Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

const Json* find_key(const Json* value, std::string_view key) { return find_key(const_cast<Json*>(value), key); }
const Json* find_key(const Json& value, std::string_view key) { return find_key(&value, key); }
Json* find_key(Json& value, std::string_view key) { return find_key(&value, key); }

const Json& key_at(const Json& value, std::string_view key) {
    if (!value.is_object())
        throw TypeError("'" + std::string(type_name(value)) + "' object has no attribute '" + std::string(key) + "'");
    if (const Json* found = find_key(value, key)) return *found;
    throw KeyError(repr_text(key));
}

} // namespace py
} // namespace tevik
