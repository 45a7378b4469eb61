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

struct Spec {
    bool left = false, sign = false, blank = false, alt = false, zero = false;
    long width = -1;
    long prec = -1;
    char conv = 0;
};

// Sign, prefix and body, padded the way Python pads numbers.
std::string pad_number(const Spec& spec, bool negative, std::string_view prefix, std::string_view body) {
    std::string head;
    if (negative)
        head = "-";
    else if (spec.sign)
        head = "+";
    else if (spec.blank)
        head = " ";
    head += prefix;
    long len = static_cast<long>(head.size() + body.size());
    std::string pad =
        spec.width > len ? std::string(spec.width - len, spec.left || !spec.zero ? ' ' : '0') : std::string();
    if (spec.left) return head + std::string(body) + pad;
    if (spec.zero) return head + pad + std::string(body);
    return pad + head + std::string(body);
}

std::string pad_text(const Spec& spec, std::string_view text) {
    if (spec.prec >= 0) text = first_code_points(text, static_cast<std::size_t>(spec.prec));
    long len = static_cast<long>(code_points(text));
    std::string pad = spec.width > len ? std::string(spec.width - len, ' ') : std::string();
    return spec.left ? std::string(text) + pad : pad + std::string(text);
}

std::string digits_of(std::uint64_t magnitude, int base, bool upper) {
    if (magnitude == 0) return "0";
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    while (magnitude) {
        out.insert(out.begin(), symbols[magnitude % base]);
        magnitude /= base;
    }
    return out;
}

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
        std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        digits = digits_of(magnitude, 10, false);
    } else if (value.is_number_float() && decimal) {
        double v = value.get<double>();
        if (std::isnan(v)) throw py::ValueError("cannot convert float NaN to integer");
        if (std::isinf(v)) throw py::OverflowError("cannot convert float infinity to integer");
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
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        int base = spec.conv == 'o' ? 8 : 16;
        digits = digits_of(magnitude, base, spec.conv == 'X');
        if (spec.alt) prefix = spec.conv == 'o' ? "0o" : spec.conv == 'X' ? "0X" : "0x";
    }
    if (spec.prec > static_cast<long>(digits.size())) digits.insert(0, spec.prec - digits.size(), '0');
    return pad_number(spec, negative, prefix, digits);
}

std::string format_float(const Spec& spec, const Json& value) {
    double v;
    if (value.is_boolean())
        v = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_number())
        v = value.get<double>();
    else
        throw py::TypeError(std::string("must be real number, not ") + py::type_name(value));
    bool negative = !std::isnan(v) && std::signbit(v);
    std::string cfmt = std::string("%") + (spec.alt ? "#" : "") + ".*" + spec.conv;
    int prec = spec.prec < 0 ? 6 : static_cast<int>(std::min<long>(spec.prec, 10000));
    double magnitude = std::fabs(v);
    int size = std::snprintf(nullptr, 0, cfmt.c_str(), prec, magnitude);
    std::string body(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(body.data(), body.size(), cfmt.c_str(), prec, magnitude);
    body.resize(static_cast<std::size_t>(size));
    return pad_number(spec, negative, "", body);
}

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
    Spec plain = spec;
    plain.prec = -1;
    return pad_text(plain, text);
}

class PercentFormatter {
public:
    PercentFormatter(std::string_view fmt, const Json* args, const FieldLookup* lookup) : fmt_(fmt), lookup_(lookup) {
        if (args && args->is_array()) {
            tuple_ = args;
            arglen_ = static_cast<long>(args->size());
            argidx_ = 0;
        } else {
            single_ = args;
            arglen_ = -1;
            argidx_ = -2;
        }
        if (args && args->is_object()) dict_ = args;
    }

    std::string run() {
        std::string out;
        while (pos_ < fmt_.size()) {
            auto next = fmt_.find('%', pos_);
            if (next == std::string_view::npos) {
                out.append(fmt_.substr(pos_));
                break;
            }
            out.append(fmt_.substr(pos_, next - pos_));
            pos_ = next + 1;
            if (pos_ < fmt_.size() && fmt_[pos_] == '%') {
                out += '%';
                ++pos_;
                continue;
            }
            out += one();
        }
        if (argidx_ < arglen_ && !dict_ && !lookup_)
            throw py::TypeError("not all arguments converted during string formatting");
        return out;
    }

private:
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

    bool at_end() const { return pos_ >= fmt_.size(); }
    [[noreturn]] static void incomplete() { throw py::ValueError("incomplete format"); }

    char read() {
        if (at_end()) incomplete();
        return fmt_[pos_++];
    }

    long star() {
        const Json& v = next_arg();
        if (!v.is_number_integer()) throw py::TypeError("* wants int");
        auto n = v.get<std::int64_t>();
        if (n > std::numeric_limits<int>::max() || n < -std::numeric_limits<int>::max())
            throw py::OverflowError("Python int too large to convert to C int");
        return static_cast<long>(n);
    }

    long number(char first, const char* what) {
        long value = first - '0';
        while (!at_end() && fmt_[pos_] >= '0' && fmt_[pos_] <= '9') {
            if (value > (std::numeric_limits<int>::max() - (fmt_[pos_] - '0')) / 10)
                throw py::ValueError(std::string(what) + " too big");
            value = value * 10 + (fmt_[pos_++] - '0');
        }
        return value;
    }

    void key() {
        if (!dict_ && !lookup_) throw py::TypeError("format requires a mapping");
        std::size_t start = ++pos_;
        int depth = 1;
        while (depth > 0 && pos_ < fmt_.size()) {
            char c = fmt_[pos_++];
            if (c == ')')
                --depth;
            else if (c == '(')
                ++depth;
        }
        if (depth > 0) throw py::ValueError("incomplete format key");
        std::string_view name = fmt_.substr(start, pos_ - start - 1);
        std::optional<Json> found;
        if (dict_) {
            if (const Json* value = py::find_key(dict_, name)) found = *value;
        } else {
            found = (*lookup_)(name);
        }
        if (!found) throw py::KeyError(py::repr(Json(std::string(name))));
        holder_ = std::move(*found);
        single_ = &holder_;
        tuple_ = nullptr;
        arglen_ = -1;
        argidx_ = -2;
    }

    std::string one() {
        Spec spec;
        if (!at_end() && fmt_[pos_] == '(') key();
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
        if (c == 'h' || c == 'l' || c == 'L') c = read();
        std::size_t conv_at = pos_ - 1;
        const Json& value = next_arg();
        spec.conv = c;
        switch (c) {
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
        char32_t code = py::decode_utf8(fmt_, conv_at).code;
        char shown = code >= 32 && code <= 126 ? static_cast<char>(code) : '?';
        char text[128];
        std::snprintf(text, sizeof text, "unsupported format character '%c' (0x%x) at index %zu", shown,
                      static_cast<unsigned>(code), code_points(fmt_.substr(0, conv_at)));
        throw py::ValueError(text);
    }

    std::string_view fmt_;
    std::size_t pos_ = 0;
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

} // namespace tevik::logging
