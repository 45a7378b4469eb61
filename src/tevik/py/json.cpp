#include "tevik/py/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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

// Bytes that `text` takes escaped (without its quotes), valid UTF-8 assumed.
std::size_t escaped_size(std::string_view text) {
    const char* const data = text.data();
    std::size_t size = text.size();
    for (std::size_t i = 0; i < text.size();) {
        if (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (!needs_escape(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i++]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            size += 1;
        } else if (c < 0x20) {
            size += 5; // \u00XX
        }
    }
    return size;
}

// A text this long is measured before it is written, and room made for it at once: grown as it
// is written, the text it goes into was copied at each doubling, two copies held for a moment.
constexpr std::size_t LONG_TEXT = 4 * 1024;
// Room left after a long text for what follows it (the rest of its record, a batch's end).
constexpr std::size_t ROOM_AFTER = 4 * 1024;

} // namespace

std::string dump_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    if (text.size() >= LONG_TEXT) out.reserve(start + escaped_size(text) + 2 + ROOM_AFTER);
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

namespace {

// The library's own parser, failing a text nested deeper than `max_depth` where its callback
// form would, with a count of its own: the callback form stops at every value and takes
// several times as long.
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    BoundedParser(Json& result, int max_depth) : Base(result), max_depth_(max_depth) {}

    bool null() { return at_value() && Base::null(); }
    bool boolean(bool value) { return at_value() && Base::boolean(value); }
    bool number_integer(Json::number_integer_t value) { return at_value() && Base::number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return at_value() && Base::number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return at_value() && Base::number_float(value, text);
    }
    bool string(Json::string_t& value) { return at_value() && Base::string(value); }
    bool binary(Json::binary_t& value) { return at_value() && Base::binary(value); }
    bool key(Json::string_t& value) { return at_value() && Base::key(value); }
    bool start_object(std::size_t size) {
        at_value();
        ++depth_;
        return Base::start_object(size);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t size) {
        at_value();
        ++depth_;
        return Base::start_array(size);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    // Fails a value (a key, a scalar, a container's start) below more than `max_depth_` open
    // containers.
    bool at_value() const {
        if (depth_ > max_depth_) throw py::ValueError("JSON nested too deeply");
        return true;
    }
    int max_depth_;
    int depth_ = 0; // containers open
};

// The common JSON texts, parsed several times faster than the library's character by
// character lexer does: ASCII text with the usual escapes, integers, decimals, nesting within
// the bound. It gives up on anything else (a malformed text, a byte past ASCII, a "\u" escape,
// a number out of range), and the library's parser then takes the whole text, with its own
// result or failure; what it does parse is the value the library's parser gives.
class QuickParser {
public:
    QuickParser(std::string_view text, int max_depth)
        : at_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

    std::optional<Json> parse() {
        Json value;
        skip_blanks();
        if (!value_at(value, 0)) return std::nullopt;
        skip_blanks();
        if (at_ != end_) return std::nullopt;
        return value;
    }

private:
    void skip_blanks() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    bool take_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A value below `depth` open containers.
    bool value_at(Json& out, int depth) {
        if (depth > max_depth_ || at_ == end_) return false;
        switch (*at_) {
            case '{':
                return object_at(out, depth);
            case '[':
                return array_at(out, depth);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't':
                out = true;
                return take_word("true");
            case 'f':
                out = false;
                return take_word("false");
            case 'n':
                out = nullptr;
                return take_word("null");
            default:
                return number(out);
        }
    }

    bool object_at(Json& out, int depth) {
        ++at_;
        out = Json::object();
        skip_blanks();
        if (take('}')) return true;
        // The members wait on a stack shared by the objects being read, so that the object
        // takes room for them once rather than growing member by member.
        const std::size_t first = members_.size();
        for (;;) {
            // A key is a value below one more container.
            std::string key;
            if (depth + 1 > max_depth_ || !string(key)) return false;
            skip_blanks();
            if (!take(':')) return false;
            skip_blanks();
            Json value;
            if (!value_at(value, depth + 1)) return false;
            members_.emplace_back(std::move(key), std::move(value));
            skip_blanks();
            if (take('}')) break;
            if (!take(',')) return false;
            skip_blanks();
        }
        auto& object = out.get_ref<Json::object_t&>();
        object.reserve(members_.size() - first);
        for (std::size_t i = first; i < members_.size(); ++i) {
            // A key given twice keeps its first place and its last value, as the library's does.
            auto [member, added] = object.emplace(std::move(members_[i].first), std::move(members_[i].second));
            if (!added) member->second = std::move(members_[i].second);
        }
        members_.resize(first);
        return true;
    }

    bool array_at(Json& out, int depth) {
        ++at_;
        out = Json::array();
        skip_blanks();
        if (take(']')) return true;
        for (;;) {
            out.push_back(Json());
            if (!value_at(out.back(), depth + 1)) return false;
            skip_blanks();
            if (take(']')) return true;
            if (!take(',')) return false;
            skip_blanks();
        }
    }

    bool string(std::string& out) {
        if (!take('"')) return false;
        for (;;) {
            const char* plain = at_;
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20 &&
                   static_cast<unsigned char>(*at_) < 0x80)
                ++at_;
            out.append(plain, static_cast<std::size_t>(at_ - plain));
            if (at_ == end_) return false;
            if (*at_ == '"') {
                ++at_;
                return true;
            }
            if (*at_ != '\\' || ++at_ == end_) return false; // a control character, or past ASCII
            switch (*at_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false; // "\u" and what is no escape
            }
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer is unsigned, or signed when
    // negative, a number past 64 bits or with a fraction or exponent a double, as the library
    // has them.
    bool number(Json& out) {
        const char* start = at_;
        const auto digits = [this] {
            const char* first = at_;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
            return at_ != first;
        };
        const bool negative = take('-');
        if (take('0')) {
            if (at_ != end_ && *at_ >= '0' && *at_ <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        bool integral = true;
        if (take('.')) {
            if (!digits()) return false;
            integral = false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (!take('+')) take('-');
            if (!digits()) return false;
            integral = false;
        }
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(start, at_, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(start, at_, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            }
        }
        // Correctly rounded, as the library's strtod is; out of range goes to the library.
        double value = 0;
        if (std::from_chars(start, at_, value).ec != std::errc()) return false;
        out = value;
        return true;
    }

    const char* at_;
    const char* end_;
    int max_depth_;
    std::vector<std::pair<std::string, Json>> members_;
};

} // namespace

Json parse_json(std::string_view text, int max_depth) {
    if (auto quick = QuickParser(text, max_depth).parse()) return std::move(*quick);
    try {
        Json result;
        BoundedParser parser(result, max_depth);
        Json::sax_parse(text, &parser);
        return result;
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
