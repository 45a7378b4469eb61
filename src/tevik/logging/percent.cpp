/*
 * Implements Python's printf-style `%` operator over Json values, both for one-off calls and for
 * line templates parsed once ahead of time. A Cursor walks the template: literal_until_conversion
 * copies text up to each '%', Cursor::spec reads the field, and convert picks the text, integer,
 * float or char formatter by conversion character, each ending in pad_text or pad_number.
 * PercentFormatter drives one call and tracks which argument the next field takes. PercentTemplate
 * uses the same Cursor and convert but parses only once, and falls back to percent_format when a
 * template needs positional arguments or fails to parse.
 */
#include "tevik/logging/percent.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

namespace {

using py::code_points;
using py::first_code_points;

using Spec = PercentSpec;

// Sign, prefix and body, padded the way Python pads numbers.
std::string pad_number(const Spec& spec, bool negative, std::string_view prefix, std::string_view body) {
    // A negative value's minus takes precedence over the '+' and ' ' flags, and '+' takes
    // precedence over ' '.
    std::string head;
    if (negative)
        head = "-";
    else if (spec.sign)
        head = "+";
    else if (spec.blank)
        head = " ";
    head += prefix;
    long len = static_cast<long>(head.size() + body.size());
    // Left alignment wins over '0': the pad is spaces whenever '-' is set or '0' is not. Example:
    // -42 with width 8 and '0' gives head "-", len 3, pad "00000" and "-0000042"; without '0' it
    // gives "     -42".
    std::string pad =
        spec.width > len ? std::string(spec.width - len, spec.left || !spec.zero ? ' ' : '0') : std::string();
    if (spec.left) return head + std::string(body) + pad;
    if (spec.zero) return head + pad + std::string(body);
    return pad + head + std::string(body);
}

std::string pad_text(const Spec& spec, std::string_view text) {
    // Precision cuts the text to that many code points, not bytes, and width is also counted in
    // code points, so multibyte UTF-8 is padded by its character count.
    if (spec.prec >= 0) text = first_code_points(text, static_cast<std::size_t>(spec.prec));
    long len = static_cast<long>(code_points(text));
    std::string pad = spec.width > len ? std::string(spec.width - len, ' ') : std::string();
    return spec.left ? std::string(text) + pad : pad + std::string(text);
}

// Builds the digits from least significant up by inserting each at the front.
std::string digits_of(std::uint64_t magnitude, int base, bool upper) {
    // Zero needs its own case because the loop below would leave the string empty.
    if (magnitude == 0) return "0";
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    while (magnitude) {
        out.insert(out.begin(), symbols[magnitude % base]);
        magnitude /= base;
    }
    return out;
}

// Every accepted type first yields a decimal magnitude and a sign; for o, x and X that decimal
// string is then parsed back and rendered in the target base. Floats are accepted only by d, i and
// u, so %x of 1.5 raises TypeError; booleans count as 1 and 0.
std::string format_integer(const Spec& spec, const Json& value) {
    bool decimal = spec.conv == 'd' || spec.conv == 'i' || spec.conv == 'u';
    bool negative = false;
    std::string digits;
    if (value.is_boolean()) {
        digits = value.get<bool>() ? "1" : "0";
    } else if (value.is_number_unsigned()) {
        digits = digits_of(value.get<std::uint64_t>(), 10, false);
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        negative = v < 0;
        // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, whose absolute
        // value does not fit in int64_t.
        std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        digits = digits_of(magnitude, 10, false);
    } else if (value.is_number_float() && decimal) {
        double v = value.get<double>();
        if (std::isnan(v)) throw py::ValueError("cannot convert float NaN to integer");
        if (std::isinf(v)) throw py::OverflowError("cannot convert float infinity to integer");
        // trunc rounds toward zero, so -2.7 becomes -2 and is printed as "-2".
        v = std::trunc(v);
        negative = v < 0;
        char buffer[400]; // the exact decimal of any double fits
        std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(v));
        digits = buffer;
    } else if (decimal) {
        throw py::TypeError(std::string("%") + spec.conv + " format: a real number is required, not " +
                            py::type_name(value));
    } else {
        throw py::TypeError(std::string("%") + spec.conv + " format: an integer is required, not " +
                            py::type_name(value));
    }
    std::string prefix;
    if (!decimal) {
        // Re-render the magnitude in the wanted base.
        std::uint64_t magnitude = 0;
        // Only integers and booleans reach this step, because floats with o, x or X threw above,
        // so the digits fit in uint64_t. Example: -255 with %#x gives magnitude 255, digits "ff",
        // prefix "0x" and "-0xff".
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        int base = spec.conv == 'o' ? 8 : 16;
        digits = digits_of(magnitude, base, spec.conv == 'X');
        if (spec.alt) prefix = spec.conv == 'o' ? "0o" : spec.conv == 'X' ? "0X" : "0x";
    }
    // Precision is a minimum digit count applied after base conversion and before the prefix: %.5x
    // of 255 gives "000ff".
    if (spec.prec > static_cast<long>(digits.size())) digits.insert(0, spec.prec - digits.size(), '0');
    return pad_number(spec, negative, prefix, digits);
}

// Only the magnitude goes to snprintf and the sign is kept apart, so pad_number can put the sign
// before any zero padding.
std::string format_float(const Spec& spec, const Json& value) {
    double v;
    if (value.is_boolean())
        v = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_number())
        v = value.get<double>();
    else
        throw py::TypeError(std::string("must be real number, not ") + py::type_name(value));
    // NaN is never shown as negative, while -0.0 keeps its minus and prints as "-0.000000" under
    // %f.
    bool negative = !std::isnan(v) && std::signbit(v);
    // Builds for example "%#.*g"; conv here is one of e E f F g G because only convert calls this
    // function.
    std::string cfmt = std::string("%") + (spec.alt ? "#" : "") + ".*" + spec.conv;
    // Precision defaults to 6, and larger requests are capped at 10000 digits.
    int prec = spec.prec < 0 ? 6 : static_cast<int>(std::min<long>(spec.prec, 10000));
    double magnitude = std::fabs(v);
    // The first call only measures; the second writes into a buffer with room for the terminator,
    // which resize then drops.
    int size = std::snprintf(nullptr, 0, cfmt.c_str(), prec, magnitude);
    std::string body(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(body.data(), body.size(), cfmt.c_str(), prec, magnitude);
    body.resize(static_cast<std::size_t>(size));
    return pad_number(spec, negative, "", body);
}

// An integer or boolean is a code point and is encoded as UTF-8; a string must be exactly one code
// point long.
std::string format_char(const Spec& spec, const Json& value) {
    std::string text;
    if (value.is_number_integer() || value.is_boolean()) {
        std::int64_t code = value.is_boolean() ? value.get<bool>() : value.get<std::int64_t>();
        if (code < 0 || code > 0x10FFFF) throw py::OverflowError("%c arg not in range(0x110000)");
        py::append_utf8(text, static_cast<char32_t>(code));
    } else if (value.is_string() && code_points(value.get_ref<const std::string&>()) == 1) {
        text = value.get<std::string>();
    } else {
        throw py::TypeError("%c requires int or char");
    }
    // Precision is ignored for %c: only width and '-' apply.
    Spec plain = spec;
    plain.prec = -1;
    return pad_text(plain, text);
}

// Reads a template from a position: the pieces of one conversion after its '%'.
struct Cursor {
    std::string_view fmt;
    std::size_t pos = 0;

    bool at_end() const { return pos >= fmt.size(); }
    [[noreturn]] static void incomplete() { throw py::ValueError("incomplete format"); }

    char read() {
        if (at_end()) incomplete();
        return fmt[pos++];
    }

    // Reads a decimal number whose first digit is already consumed; the check before each step
    // rejects any value above INT_MAX before it can overflow, so a width of 2147483648 raises
    // "width too big".
    long number(char first, const char* what) {
        long value = first - '0';
        while (!at_end() && fmt[pos] >= '0' && fmt[pos] <= '9') {
            if (value > (std::numeric_limits<int>::max() - (fmt[pos] - '0')) / 10)
                throw py::ValueError(std::string(what) + " too big");
            value = value * 10 + (fmt[pos++] - '0');
        }
        return value;
    }

    // The name of a "(name)" at the position, nested parentheses included.
    std::string_view key() {
        // Skips the '(' and counts nesting, so "%(a(b))s" yields the key "a(b)", everything before
        // the matching ')'.
        std::size_t start = ++pos;
        int depth = 1;
        while (depth > 0 && pos < fmt.size()) {
            char c = fmt[pos++];
            if (c == ')')
                --depth;
            else if (c == '(')
                ++depth;
        }
        if (depth > 0) throw py::ValueError("incomplete format key");
        return fmt.substr(start, pos - start - 1);
    }

    // Flags, width, precision, length modifier and the conversion character (its position in
    // `conv_at`); `star` gives the number a '*' stands for.
    template <class Star>
    void spec(Spec& spec, std::size_t& conv_at, Star&& star) {
        // Flags may repeat and come in any order; the first character that is not a flag ends
        // them.
        char c = read();
        for (;; c = read()) {
            if (c == '-')
                spec.left = true;
            else if (c == '+')
                spec.sign = true;
            else if (c == ' ')
                spec.blank = true;
            else if (c == '#')
                spec.alt = true;
            else if (c == '0')
                spec.zero = true;
            else
                break;
        }
        if (c == '*') {
            spec.width = star();
            // A negative '*' width means left alignment with the absolute value.
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            c = read();
        } else if (c >= '0' && c <= '9') {
            spec.width = number(c, "width");
            c = read();
        }
        if (c == '.') {
            // A '.' with no digits or '*' means precision zero, so "%.s" prints an empty string.
            spec.prec = 0;
            c = read();
            if (c == '*') {
                spec.prec = star();
                c = read();
            } else if (c >= '0' && c <= '9') {
                spec.prec = number(c, "precision");
                c = read();
            }
        }
        // At most one length modifier is accepted, and it has no effect.
        if (c == 'h' || c == 'l' || c == 'L') c = read();
        // conv_at is the byte offset of the conversion character, which error messages use later.
        conv_at = pos - 1;
        spec.conv = c;
    }
};

// Appends the template's text from the cursor up to its next conversion to `out` ("%%" as "%")
// and moves past that conversion's '%'; false at the end of the template.
bool literal_until_conversion(Cursor& cursor, std::string& out) {
    const std::string_view fmt = cursor.fmt;
    while (cursor.pos < fmt.size()) {
        const auto next = fmt.find('%', cursor.pos);
        if (next == std::string_view::npos) break;
        out.append(fmt.substr(cursor.pos, next - cursor.pos));
        cursor.pos = next + 1;
        // "%%" becomes a single '%' and scanning goes on. Any other '%' stops with the cursor just
        // after it, even at the end of the template, so a trailing '%' reaches Cursor::spec and
        // fails there as "incomplete format".
        if (cursor.pos < fmt.size() && fmt[cursor.pos] == '%') {
            out += '%';
            ++cursor.pos;
            continue;
        }
        return true;
    }
    if (cursor.pos < fmt.size()) out.append(fmt.substr(cursor.pos));
    cursor.pos = fmt.size();
    return false;
}

// One value converted by `spec`; ValueError naming the character at `conv_at` of `fmt` for a
// conversion that does not exist.
std::string convert(const Spec& spec, const Json& value, std::string_view fmt, std::size_t conv_at) {
    switch (spec.conv) {
        case 's':
            return pad_text(spec, py::str(value));
        case 'r':
            return pad_text(spec, py::repr(value));
        case 'a':
            return pad_text(spec, py::ascii(value));
        case 'c':
            return format_char(spec, value);
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            return format_integer(spec, value);
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            return format_float(spec, value);
        default:
            break;
    }
    // Decodes the whole UTF-8 character at conv_at and shows it only when it is printable ASCII.
    // Its index is counted in code points of the template, not in bytes.
    char32_t code = py::decode_utf8(fmt, conv_at).code;
    char shown = code >= 32 && code <= 126 ? static_cast<char>(code) : '?';
    char text[128];
    std::snprintf(text, sizeof text, "unsupported format character '%c' (0x%x) at index %zu", shown,
                  static_cast<unsigned>(code), code_points(fmt.substr(0, conv_at)));
    throw py::ValueError(text);
}

[[noreturn]] void missing_key(std::string_view name) { throw py::KeyError(py::repr(Json(std::string(name)))); }

class PercentFormatter {
public:
    // A non-array argument, a map included, is a single argument; a map is also kept as dict_ for
    // %(key) fields.
    PercentFormatter(std::string_view fmt, const Json* args, const FieldLookup* lookup)
        : cursor_{fmt}, lookup_(lookup) {
        if (args && args->is_array()) {
            tuple_ = args;
            arglen_ = static_cast<long>(args->size());
            argidx_ = 0;
        } else {
            single_ = args;
            // For one argument the index starts at -2 and the length at -1. The first next_arg
            // moves the index to -1, so the value is used once, and an unused value leaves the
            // index below the length for the check in run.
            arglen_ = -1;
            argidx_ = -2;
        }
        if (args && args->is_object()) dict_ = args;
    }

    std::string run() {
        std::string out;
        while (literal_until_conversion(cursor_, out)) out += one();
        // Leftover arguments are an error only without a mapping, so "%(a)s" with a map never
        // complains that the map itself went unused.
        if (argidx_ < arglen_ && !dict_ && !lookup_)
            throw py::TypeError("not all arguments converted during string formatting");
        return out;
    }

private:
    // Tuple arguments are handed out in order and a single argument once. In lookup mode args is
    // null, so any field without a key fails as not enough arguments.
    const Json& next_arg() {
        if (argidx_ < arglen_) {
            long index = argidx_++;
            if (arglen_ < 0) {
                if (!single_) break_not_enough();
                return *single_;
            }
            return (*tuple_)[static_cast<std::size_t>(index)];
        }
        break_not_enough();
    }

    [[noreturn]] static void break_not_enough() { throw py::TypeError("not enough arguments for format string"); }

    long star() {
        const Json& v = next_arg();
        // A '*' takes one argument, which must be an integer within the range of a C int.
        if (!v.is_number_integer()) throw py::TypeError("* wants int");
        auto n = v.get<std::int64_t>();
        if (n > std::numeric_limits<int>::max() || n < -std::numeric_limits<int>::max())
            throw py::OverflowError("Python int too large to convert to C int");
        return static_cast<long>(n);
    }

    // Each %(name) field switches to a single-argument state that holds the found value, so the
    // conversion that follows uses that value and takes nothing from the tuple.
    void key() {
        if (!dict_ && !lookup_) throw py::TypeError("format requires a mapping");
        const std::string_view name = cursor_.key();
        std::optional<Json> found;
        if (dict_) {
            if (const Json* value = py::find_key(dict_, name)) found = *value;
        } else {
            found = (*lookup_)(name);
        }
        if (!found) missing_key(name);
        // The value is copied into holder_ because a lookup returns it by value and it must
        // outlive this call.
        holder_ = std::move(*found);
        single_ = &holder_;
        tuple_ = nullptr;
        arglen_ = -1;
        argidx_ = -2;
    }

    std::string one() {
        Spec spec;
        // A '(' right after the '%' names a mapping key; any '*' arguments are read before the
        // field's own value.
        if (!cursor_.at_end() && cursor_.fmt[cursor_.pos] == '(') key();
        std::size_t conv_at = 0;
        cursor_.spec(spec, conv_at, [this] { return star(); });
        const Json& value = next_arg();
        return convert(spec, value, cursor_.fmt, conv_at);
    }

    Cursor cursor_;
    const FieldLookup* lookup_;
    const Json* tuple_ = nullptr;
    const Json* single_ = nullptr;
    const Json* dict_ = nullptr;
    Json holder_;
    long arglen_;
    long argidx_;
};

} // namespace

std::string percent_format(std::string_view fmt, const Json& args) {
    return PercentFormatter(fmt, &args, nullptr).run();
}

std::string percent_format(std::string_view fmt, const FieldLookup& lookup) {
    return PercentFormatter(fmt, nullptr, &lookup).run();
}

// Each pass takes one %(name) field and the literal text before it. The '*' callback only notes
// that a star appeared, since a lookup cannot supply the number.
PercentTemplate::PercentTemplate(std::string fmt) : fmt_(std::move(fmt)) {
    Cursor cursor{fmt_};
    std::string literal;
    try {
        while (literal_until_conversion(cursor, literal)) {
            // Only "%(name)" fields without '*' are compiled: the others take positional
            // arguments, which a lookup does not have.
            if (cursor.at_end() || fmt_[cursor.pos] != '(') {
                interpret();
                return;
            }
            Piece piece{std::move(literal), std::string(cursor.key()), {}, 0};
            bool star = false;
            cursor.spec(piece.spec, piece.conv_at, [&star] {
                star = true;
                return 0L;
            });
            if (star) {
                interpret();
                return;
            }
            pieces_.push_back(std::move(piece));
            literal.clear();
        }
    } catch (const py::ValueError&) {
        // A template that breaks off fails when it is used, after the fields before the break.
        interpret();
        return;
    }
    tail_ = std::move(literal);
}

// Drops anything already parsed, so format always takes the percent_format path.
void PercentTemplate::interpret() {
    interpreted_ = true;
    pieces_.clear();
    tail_.clear();
}

// Looks up each parsed field by name, in order. A missing name raises KeyError as the uncompiled
// path does, and convert rejects an unsupported conversion character only here, not at
// construction.
std::string PercentTemplate::format(const FieldLookup& lookup) const {
    if (interpreted_) return percent_format(fmt_, lookup);
    std::string out;
    for (const auto& piece : pieces_) {
        out += piece.literal;
        const std::optional<Json> value = lookup(piece.name);
        if (!value) missing_key(piece.name);
        out += convert(piece.spec, *value, fmt_, piece.conv_at);
    }
    out += tail_;
    return out;
}

} // namespace tevik::logging
