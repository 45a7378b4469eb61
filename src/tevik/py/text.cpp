/*
 * Implements Python str methods over raw UTF-8 bytes, with decode_utf8 as the reader that the
 * code-point scans go through. It returns a code point and its byte length, or for an ill-formed
 * lead the unit U+DC00 plus that byte with length 1, which append_utf8 turns back into the byte.
 * Splitting, stripping, line breaking and counting walk the text unit by unit. Byte searches for
 * separators, prefixes and suffixes are checked with at_boundary so that they never cut a code
 * point. Case changes go through ICU only for non-ASCII text, in valid runs between bad bytes.
 */
#include "tevik/py/text.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tevik/py/errors.hpp"

namespace tevik::py {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether `pos` starts a unit: a separator found by byte search must not cut a code point.
bool at_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos >= text.size() || !is_continuation(static_cast<unsigned char>(text[pos]))) return true;
    // A continuation byte lies inside a unit only if the nearest lead within three bytes back
    // decodes to a unit reaching past pos. Example: in E2 82 AC, pos 1 finds the lead at 0 with
    // size 3, 0 + 3 > 1, so false.
    for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
        std::size_t lead = pos - back;
        if (!is_continuation(static_cast<unsigned char>(text[lead]))) return lead + decode_utf8(text, lead).size <= pos;
    }
    // No lead within three bytes back: the continuation is a bad byte of its own, so pos starts a
    // unit.
    return true;
}

bool is_line_break(char32_t code) {
    switch (code) {
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// Decodes the whole text into a vector for in_set; the public overload of the same name only
// counts.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        auto unit = decode_utf8(text, pos);
        out.push_back(unit.code);
        pos += unit.size;
    }
    return out;
}

// The byte range left after stripping units for which `strip_it` holds.
template <class Pred>
std::string strip_with(std::string_view text, bool left, bool right, Pred strip_it) {
    std::size_t begin = 0;
    if (left) {
        while (begin < text.size()) {
            auto unit = decode_utf8(text, begin);
            if (!strip_it(unit.code)) break;
            begin += unit.size;
        }
    }
    std::size_t end = text.size();
    if (right) {
        // From the end, so a long line costs only its trailing white space. Every
        // non-continuation byte starts a unit, as in a forward decode; a continuation byte
        // that no lead before it claims is a bad unit of its own.
        while (end > begin) {
            // Steps back over at most three continuation bytes to a candidate lead, never past
            // begin.
            std::size_t start = end - 1;
            while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                --start;
            auto unit = decode_utf8(text, start);
            // When the candidate's unit does not end exactly at `end` (a bad lead, or a unit of
            // another length), the last byte alone is taken as a bad unit.
            if (start + unit.size != end) {
                start = end - 1;
                unit = decode_utf8(text, start);
            }
            if (!strip_it(unit.code)) break;
            end = start;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

auto in_set(std::string_view chars) {
    // `chars` is decoded once; each test is a linear search through the set.
    return [set = code_points(chars)](char32_t code) { return std::find(set.begin(), set.end(), code) != set.end(); };
}

enum class Case { lower, upper };

void map_case(std::string& out, std::string_view run, Case which) {
    // ICU counts in int32_t: hand it huge runs in pieces cut between code points.
    constexpr std::size_t max_piece = std::size_t{1} << 26;
    while (run.size() > max_piece) {
        std::size_t cut = max_piece;
        while (!at_boundary(run, cut)) --cut;
        map_case(out, run.substr(0, cut), which);
        run.remove_prefix(cut);
    }
    if (run.empty()) return;
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    // Valid UTF-8 never needs more UTF-16 units than it has bytes, so run.size() units suffice;
    // `length` receives the real count.
    std::u16string source(run.size(), u'\0');
    u_strFromUTF8(source.data(), static_cast<int32_t>(source.size()), &length, run.data(),
                  static_cast<int32_t>(run.size()), &error);
    source.resize(static_cast<std::size_t>(length));

    // Full case mapping can grow the text ("ß" -> "SS"); ask ICU for the size when it does.
    std::u16string mapped(source.size() + 16, u'\0');
    // The first call guesses 16 spare units. On U_BUFFER_OVERFLOW_ERROR, ICU has returned the
    // needed length, so the buffer is sized to it and the call is made once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        error = U_ZERO_ERROR;
        auto call = which == Case::lower ? u_strToLower : u_strToUpper;
        length = call(mapped.data(), static_cast<int32_t>(mapped.size()), source.data(),
                      static_cast<int32_t>(source.size()), "", &error);
        if (error != U_BUFFER_OVERFLOW_ERROR) break;
        mapped.assign(static_cast<std::size_t>(length), u'\0');
    }
    // On any other ICU failure the run is copied unchanged, so no text is dropped.
    if (U_FAILURE(error)) {
        out.append(run);
        return;
    }
    mapped.resize(static_cast<std::size_t>(length));

    error = U_ZERO_ERROR;
    // Each UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair of two units needs
    // four, so three bytes per unit always suffice.
    std::string utf8(mapped.size() * 3, '\0');
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &length, mapped.data(),
                static_cast<int32_t>(mapped.size()), &error);
    if (U_FAILURE(error)) {
        out.append(run);
        return;
    }
    out.append(utf8.data(), static_cast<std::size_t>(length));
}

// Maps the valid runs through ICU and copies bad bytes unchanged (they have no case).
std::string change_case(std::string_view text, Case which) {
    std::string out;
    out.reserve(text.size());
    // ASCII maps to ASCII alone, one character each: no need for the full mapping.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) {
            if (which == Case::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (which == Case::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out += c;
        }
        return out;
    }
    std::size_t run_start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto unit = decode_utf8(text, pos);
        // A unit in U+DC80..U+DCFF can only be a bad byte here, since decode_utf8 never yields a
        // surrogate from valid input. The run before it is mapped, the byte is copied as is, and
        // the next run starts after it.
        if (unit.code >= 0xDC80 && unit.code <= 0xDCFF) {
            map_case(out, text.substr(run_start, pos - run_start), which);
            out += text[pos];
            run_start = pos + 1;
        }
        pos += unit.size;
    }
    map_case(out, text.substr(run_start), which);
    return out;
}

} // namespace

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    // The header's ++count counts the one unit stepped over at the bottom. The break skips it, so
    // an ASCII block that finishes the text is not counted again. Example: "a€" counts 'a', then
    // the 3-byte '€', giving 2.
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        // Runs of ASCII, eight bytes at a time.
        std::uint64_t word;
        while (text.size() - pos >= 8 &&
               (std::memcpy(&word, text.data() + pos, 8), (word & 0x8080808080808080ULL) == 0)) {
            pos += 8;
            count += 8;
        }
        if (pos == text.size()) break;
        pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).size;
    }
    return count;
}

std::string_view first_code_points(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    // Stops when the text runs out, so an `n` above the count returns the whole text.
    for (std::size_t seen = 0; seen < n && pos < text.size(); ++seen) pos += decode_utf8(text, pos).size;
    return text.substr(0, pos);
}

std::string str_format(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out(text);
    std::size_t from = 0;
    for (const auto value : values) {
        const auto at = out.find("{}", from);
        if (at == std::string::npos) break;
        out.replace(at, 2, value);
        from = at + value.size();
    }
    return out;
}

CodePoint decode_utf8(std::string_view text, std::size_t pos) {
    // Bytes past the end read as 0, which fails every continuation test, so a truncated sequence
    // gives a bad unit instead of a read out of range.
    auto byte = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u; };
    unsigned lead = byte(0);
    // A bad unit consumes only the lead byte; the bytes after it are decoded afresh as units of
    // their own.
    CodePoint bad{static_cast<char32_t>(0xDC00 + lead), 1};
    if (lead < 0x80) return {lead, 1};
    auto cont = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        unsigned b = byte(i);
        return b >= low && b <= high;
    };
    // C0 and C1 would only give overlong two-byte forms, so they fall through to bad.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!cont(1)) return bad;
        return {static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte must be A0..BF after E0 (no overlong forms) and 80..9F after ED (no
        // UTF-16 surrogates). Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        if (!cont(1, low, high) || !cont(2)) return bad;
        return {static_cast<char32_t>((lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 the second byte must be 90..BF, and after F4 it must be 80..8F, so nothing
        // above U+10FFFF decodes; F5..FF are bad.
        unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, low, high) || !cont(2) || !cont(3)) return bad;
        return {static_cast<char32_t>((lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                                      (byte(3) & 0x3F)),
                4};
    }
    return bad;
}

void append_utf8(std::string& out, char32_t code) {
    // Inverts decode_utf8's bad unit: the code minus 0xDC00 is the original byte, 0x80..0xFF.
    if (code >= 0xDC80 && code <= 0xDCFF) {
        out += static_cast<char>(code - 0xDC00);
        return;
    }
    // Other surrogates and values above U+10FFFF are written as U+FFFD.
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_space(char32_t code) {
    switch (code) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return code >= 0x2000 && code <= 0x200A;
    }
}

std::vector<std::string> split(std::string_view text, std::int64_t maxsplit) {
    std::vector<std::string> parts;
    // A negative maxsplit means no limit.
    std::int64_t left = maxsplit < 0 ? std::numeric_limits<std::int64_t>::max() : maxsplit;
    std::size_t pos = 0;
    auto skip_space = [&] {
        while (pos < text.size()) {
            auto unit = decode_utf8(text, pos);
            if (!is_space(unit.code)) break;
            pos += unit.size;
        }
    };
    // Each pass takes one word and spends one split. When the text runs out, pos is at the end and
    // the tail step adds nothing. Example: "a b c" with maxsplit 1 gives "a", then the rest, "b
    // c".
    while (left-- > 0) {
        skip_space();
        if (pos == text.size()) break;
        std::size_t start = pos;
        while (pos < text.size()) {
            auto unit = decode_utf8(text, pos);
            if (is_space(unit.code)) break;
            pos += unit.size;
        }
        parts.emplace_back(text.substr(start, pos - start));
    }
    // The split budget ran out: the rest, less its leading white space, is the last part.
    skip_space();
    if (pos < text.size()) parts.emplace_back(text.substr(pos));
    return parts;
}

std::vector<std::string> split(std::string_view text, std::string_view sep, std::int64_t maxsplit) {
    if (sep.empty()) throw ValueError("empty separator");
    std::vector<std::string> parts;
    std::int64_t left = maxsplit < 0 ? std::numeric_limits<std::int64_t>::max() : maxsplit;
    std::size_t start = 0, from = 0;
    while (left > 0) {
        std::size_t found = text.find(sep, from);
        if (found == std::string_view::npos) break;
        // A match whose start or end falls inside a code point is passed over by moving one byte,
        // not sep.size(), so a later overlapping match on boundaries is still found.
        if (!at_boundary(text, found) || !at_boundary(text, found + sep.size())) {
            from = found + 1;
            continue;
        }
        parts.emplace_back(text.substr(start, found - start));
        start = from = found + sep.size();
        --left;
    }
    // The remainder is always added: text without `sep` gives one part, and a trailing `sep` gives
    // a trailing empty part.
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string strip(std::string_view text) { return strip_with(text, true, true, is_space); }
std::string lstrip(std::string_view text) { return strip_with(text, true, false, is_space); }
std::string rstrip(std::string_view text) { return strip_with(text, false, true, is_space); }
std::string strip(std::string_view text, std::string_view chars) { return strip_with(text, true, true, in_set(chars)); }
std::string lstrip(std::string_view text, std::string_view chars) {
    return strip_with(text, true, false, in_set(chars));
}
std::string rstrip(std::string_view text, std::string_view chars) {
    return strip_with(text, false, true, in_set(chars));
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
    std::vector<std::string> lines;
    std::size_t pos = 0, start = 0;
    // Empty text gives no lines, and a break at the very end adds no empty line after it.
    while (pos < text.size()) {
        // `eol` stays at text.size() for a last line without a break.
        std::size_t eol = text.size();
        while (pos < text.size()) {
            auto unit = decode_utf8(text, pos);
            if (is_line_break(unit.code)) {
                eol = pos;
                pos += unit.size;
                // \r\n counts as one break; with keepends, both bytes stay with the line.
                if (unit.code == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
                break;
            }
            pos += unit.size;
        }
        lines.emplace_back(text.substr(start, (keepends ? pos : eol) - start));
        start = pos;
    }
    return lines;
}

std::string lower(std::string_view text) { return change_case(text, Case::lower); }
std::string upper(std::string_view text) { return change_case(text, Case::upper); }

bool startswith(std::string_view text, std::string_view prefix) {
    // The prefix must also end on a unit boundary, so bytes that are only the start of a longer
    // code point do not count as a prefix.
    return text.starts_with(prefix) && at_boundary(text, prefix.size());
}
bool endswith(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix) && at_boundary(text, text.size() - suffix.size());
}

SliceBounds slice_bounds(std::size_t length, std::optional<std::int64_t> start, std::optional<std::int64_t> stop) {
    // Lengths above INT64_MAX are capped so the index arithmetic stays signed.
    const auto size = static_cast<std::int64_t>(
        std::min<std::size_t>(length, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    auto clamp = [size](std::optional<std::int64_t> index, std::int64_t fallback) {
        if (!index) return fallback;
        std::int64_t at = *index;
        if (at < 0) at = std::max<std::int64_t>(at + size, 0); // at >= INT64_MIN and size >= 0: no overflow
        return std::min(at, size);
    };
    std::int64_t begin = clamp(start, 0), end = clamp(stop, size);
    // A stop before start gives an empty range at begin. Example: length 5, start -2 becomes 3 and
    // stop 1 stays 1, so end becomes 3.
    if (end < begin) end = begin;
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

} // namespace tevik::py
