#pragma once
// Python's str methods on UTF-8 text. Bad bytes never fail: each one is a single
// non-space unit (U+DC80..U+DCFF, as Python's surrogateescape decodes it) and is
// written back as the same byte.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevik::py {

// One code point decoded at `pos` (which must be < text.size()) and its length in bytes.
struct CodePoint {
    char32_t code;
    std::size_t size;
};
CodePoint decode_utf8(std::string_view text, std::size_t pos);
// Appends `code` as UTF-8; an escaped bad byte (U+DC80..U+DCFF) is written back as that byte.
void append_utf8(std::string& out, char32_t code);

// len(text): its code points, a bad byte counting as one (as decode_utf8 reads it).
// code_points("a€") == 2.
std::size_t code_points(std::string_view text);
// text[:n]: the first `n` code points (all of them when there are fewer).
std::string_view first_code_points(std::string_view text, std::size_t n);

// str.isspace() for one code point.
bool is_space(char32_t code);

// str.split(): runs of white space separate, none at either end; at most `maxsplit` splits
// when it is not negative.
std::vector<std::string> split(std::string_view text, std::int64_t maxsplit = -1);
// str.split(sep): every occurrence separates. An empty `sep` raises ValueError.
std::vector<std::string> split(std::string_view text, std::string_view sep, std::int64_t maxsplit = -1);
// split(s, ',') would read the char as maxsplit: pass the separator as text.
std::vector<std::string> split(std::string_view text, char sep) = delete;

// str.strip() and friends: without `chars`, white space; with it, any of its code points.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
std::string strip(std::string_view text, std::string_view chars);
std::string lstrip(std::string_view text, std::string_view chars);
std::string rstrip(std::string_view text, std::string_view chars);

// text.format(*values) for positional fields only: each "{}" in turn takes the next value
// (never searched for in a value already put in); fields beyond the values stay as they are.
// str_format("Result {} could not be parsed", {name}).
std::string str_format(std::string_view text, std::initializer_list<std::string_view> values);

// str.splitlines(): \n \r \r\n \v \f \x1c \x1d \x1e \x85 U+2028 U+2029 end a line.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);

// str.lower() / str.upper(): Unicode full case mapping ("ß" -> "SS"), no locale.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

bool startswith(std::string_view text, std::string_view prefix);
bool endswith(std::string_view text, std::string_view suffix);

// seq[start:stop] for a sequence of `length` items: negative indices count from the end,
// both are clamped, and an empty result has begin == end.
struct SliceBounds {
    std::size_t begin, end;
};
SliceBounds slice_bounds(std::size_t length, std::optional<std::int64_t> start, std::optional<std::int64_t> stop);

template <class T>
std::vector<T> slice(const std::vector<T>& items, std::optional<std::int64_t> start, std::optional<std::int64_t> stop) {
    auto [begin, end] = slice_bounds(items.size(), start, stop);
    return std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(begin),
                          items.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace tevik::py
