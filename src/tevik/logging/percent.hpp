#pragma once
// Python's `text % args`, used for messages and for line templates.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/py/json.hpp"

namespace tevik::logging {

// Looks up a %(key)s field; no value means the key is missing (KeyError).
using FieldLookup = std::function<std::optional<Json>(std::string_view key)>;

// `fmt % args`: an array is a tuple of arguments, an object a mapping for %(key)s forms,
// anything else a single argument. Conversions s r a c d i u o x X e E f F g G and %%,
// with flags "-+ #0", width and precision (also "*"). Fails with TypeError, ValueError,
// KeyError or OverflowError as Python does.
std::string percent_format(std::string_view fmt, const Json& args);

// `fmt % mapping` where the mapping is given by a lookup (a record's fields).
std::string percent_format(std::string_view fmt, const FieldLookup& lookup);

// How one %-style field converts its value: flags, width, precision and conversion character.
struct PercentSpec {
    bool left = false, sign = false, blank = false, alt = false, zero = false;
    long width = -1;
    long prec = -1;
    char conv = 0;
};

// A line template parsed once, when it is made, into literal text and %(name) fields; format()
// then only looks the fields up and converts them. format(lookup) gives what
// percent_format(fmt, lookup) gives, failures included: a template that is not made of
// %(name) fields alone (a positional or '*' field, a broken-off field) is formatted as written
// each time.
class PercentTemplate {
public:
    explicit PercentTemplate(std::string fmt);

    std::string format(const FieldLookup& lookup) const;
    const std::string& text() const { return fmt_; }

private:
    struct Piece {
        std::string literal; // the text before the field
        std::string name;
        PercentSpec spec;
        std::size_t conv_at; // where the conversion character stands in the template
    };
    void interpret();

    std::string fmt_;
    std::vector<Piece> pieces_;
    std::string tail_; // the text after the last field
    bool interpreted_ = false;
};

} // namespace tevik::logging
