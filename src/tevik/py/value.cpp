/*
 * Renders JSON document values as Python's type names, bool(), str(), repr() and ascii() show
 * them. append_repr walks a value recursively by its type: strings go through quote_text, binaries
 * through repr_bytes, floats through float_repr, and arrays and objects recurse into their items
 * with ", " between them. quote_text and repr_bytes share choose_quote and append_common_escape,
 * so str and bytes pick quotes and escape the quote, backslash, tab, newline and carriage return
 * alike. ascii differs from repr only in the flag that makes quote_text escape every non-ASCII
 * code point.
 */
#include "tevik/py/value.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tevik/py/text.hpp"

namespace tevik::py {

namespace {

// str.isprintable() for one code point: not a control, format, surrogate, private-use,
// unassigned or separator character, the plain space excepted.
bool is_printable(char32_t code) {
    // The plain space has the category U_SPACE_SEPARATOR, which the switch below rejects, so it
    // must be let through first.
    if (code == ' ') return true;
    switch (u_charType(static_cast<UChar32>(code))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_hex(std::string& out, const char* prefix, unsigned long code, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*lx", prefix, width, code);
    out += text;
}

// Double quotes only when the text holds a single quote and no double quote; otherwise single
// quotes, and a quote of that kind inside is escaped. "it's" gives "it's" in double quotes, while
// a text with both kinds gets single quotes and \'.
char choose_quote(std::string_view text) {
    bool single = text.find('\'') != std::string_view::npos;
    bool dbl = text.find('"') != std::string_view::npos;
    return single && !dbl ? '"' : '\'';
}

// The escapes str and bytes share: the quote and the backslash, \t, \n and \r. False, with
// nothing written, for any other code.
bool append_common_escape(std::string& out, char32_t code, char quote) {
    // Only the quote that choose_quote picked is escaped; the other kind passes through unchanged.
    if (code == static_cast<char32_t>(quote) || code == '\\') {
        out += '\\';
        out += static_cast<char>(code);
    } else if (code == '\t') {
        out += "\\t";
    } else if (code == '\n') {
        out += "\\n";
    } else if (code == '\r') {
        out += "\\r";
    } else {
        return false;
    }
    return true;
}

// The raw bytes are viewed as chars only for choose_quote; each byte is then escaped on its own,
// never decoded as UTF-8.
std::string repr_bytes(const Json::binary_t& bytes) {
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    char quote = choose_quote(view);
    std::string out = "b";
    out += quote;
    for (unsigned char byte : bytes) {
        if (append_common_escape(out, byte, quote)) continue;
        // DEL (0x7F) and every byte from 0x80 up go as hex, so 0xff becomes \xff; bytes 0x20 to
        // 0x7E are copied as they are.
        if (byte < 0x20 || byte >= 0x7F)
            append_hex(out, "\\x", byte, 2);
        else
            out += static_cast<char>(byte);
    }
    out += quote;
    return out;
}

// repr() of a str; with `ascii`, every non-ASCII code point is escaped too, as ascii() does.
std::string quote_text(std::string_view text, bool ascii) {
    char quote = choose_quote(text);
    std::string out(1, quote);
    for (std::size_t pos = 0; pos < text.size();) {
        // `written` keeps the code point's original bytes, so a character shown verbatim is copied
        // without being encoded again.
        const auto [code, size] = decode_utf8(text, pos);
        const std::string_view written = text.substr(pos, size);
        pos += size;
        if (append_common_escape(out, code, quote)) continue;
        if (code < 0x20 || code == 0x7F)
            append_hex(out, "\\x", code, 2);
        else if (code < 0x7F || (!ascii && is_printable(code)))
            out += written;
        else if (code <= 0xFF)
            append_hex(out, "\\x", code, 2);
        else if (code <= 0xFFFF)
            append_hex(out, "\\u", code, 4);
        else
            append_hex(out, "\\U", code, 8);
    }
    out += quote;
    return out;
}

void append_repr(std::string& out, const Json& value, bool ascii) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "None";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += float_repr(value.get<double>());
            break;
        case Json::value_t::string:
            out += quote_text(value.get_ref<const std::string&>(), ascii);
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_repr(out, item, ascii);
            }
            out += ']';
            break;
        }
        // Object keys are strings and always go through quote_text, so with `ascii` they are
        // escaped just like values.
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quote_text(key, ascii);
                out += ": ";
                append_repr(out, item, ascii);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
            out += repr_bytes(value.get_binary());
            break;
        // A discarded value renders as None, matching type_name and truthy.
        case Json::value_t::discarded:
            out += "None";
            break;
    }
}

} // namespace

// Both integer kinds map to "int", and discarded counts as NoneType, like null.
const char* type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::binary:
            return "bytes";
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "NoneType";
    }
    // Reached only for a type value that none of the cases names.
    return "NoneType";
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0; // NaN compares unequal: true, as in Python
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
    }
    return false;
}

// Only a top-level string is left unquoted; strings nested in containers still go through repr, so
// a list holding "a" gives ['a'].
std::string str(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return repr(value);
}

std::string repr(const Json& value) {
    std::string out;
    append_repr(out, value, false);
    return out;
}

std::string ascii(const Json& value) {
    std::string out;
    append_repr(out, value, true);
    return out;
}

std::string repr_text(std::string_view text) { return quote_text(text, false); }

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    // Scientific format without a precision gives the shortest digits that read back the same
    // value: 1234.5 gives "1.2345e+03". The exponent is parsed from the text after the 'e'.
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    std::string sci(text, result.ptr);
    auto e = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e + 1);
    // Python switches to exponent form below 1e-4 and from 1e16 on.
    if (exponent < -4 || exponent >= 16) return sci;

    std::string out;
    std::size_t first = 0;
    if (sci[0] == '-') {
        out += '-';
        first = 1;
    }
    // The mantissa digits without sign or decimal point: "1.2345" becomes "12345".
    std::string digits;
    for (std::size_t i = first; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    // A negative exponent needs -exponent-1 zeros after "0.": 0.00123 is "1.23e-03", so "0." plus
    // two zeros plus "123" gives "0.00123".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // Digits before the point are exponent+1: for 1234.5, exponent 3, int_length 4, so "1234" "."
    // "5". For 100.0 the text is "1e+02", digits "1" falls short of 3, so it is padded to "100"
    // and ".0" is added.
    auto int_length = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_length) {
        out += digits;
        out.append(int_length - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_length);
        out += '.';
        out.append(digits, int_length);
    }
    return out;
}

} // namespace tevik::py
