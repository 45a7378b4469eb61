// Wraps PCRE2 in 8-bit UTF mode behind Python's re interface; the width macro must come before
// pcre2.h. A Regex compiles once into a shared RegexCode, which holds the pcre2_code, the capture
// count and the named groups ordered by number. Every Match keeps a shared pointer to that code,
// so its group names resolve even after the Regex is gone. match, fullmatch and search go through
// match_once; finditer, findall, sub and split go through each_match. Both call exec and turn the
// ovector into a Match with MatchBuilder. The template form of sub parses its template into Pieces
// and then reuses the callback form.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tevik/py/regex.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include <pcre2.h>

#include "tevik/py/errors.hpp"

namespace tevik::py {

namespace detail {

// The compiled pattern, shared by a Regex and every Match it produced. `groups` counts capture
// groups without group 0.
struct RegexCode {
    std::string pattern;
    pcre2_code* code = nullptr;
    std::size_t groups = 0;
    // Named groups in the order of their numbers.
    std::vector<std::pair<std::string, std::size_t>> names;

    RegexCode() = default;
    RegexCode(const RegexCode&) = delete;
    RegexCode& operator=(const RegexCode&) = delete;
    // Copying is deleted, so the pcre2_code is freed exactly once.
    ~RegexCode() { pcre2_code_free(code); }

    // Linear search of the names; nullopt when the pattern has no group of that name.
    std::optional<std::size_t> index_of(std::string_view name) const {
        for (const auto& [n, i] : names)
            if (n == name) return i;
        return std::nullopt;
    }
};

} // namespace detail

namespace {

using detail::RegexCode;

std::string error_text(int code) {
    PCRE2_UCHAR text[256];
    // If PCRE2 has no message for the code, the number is reported instead.
    if (pcre2_get_error_message(code, text, sizeof text) < 0) return "regular expression error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

// Python's \Z is the very end of the text; PCRE2 spells that \z (its \Z also matches
// before a final newline).
std::string translate(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            out += '\\';
            out += pattern[i + 1] == 'Z' ? 'z' : pattern[i + 1];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

struct MatchData {
    pcre2_match_data* data;
    // Sized from the pattern, so the ovector has a pair for every group.
    explicit MatchData(const RegexCode& re) : data(pcre2_match_data_create_from_pattern(re.code, nullptr)) {
        if (!data) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

// One pcre2_match call; false when there is no match.
bool exec(const RegexCode& re, MatchData& md, std::string_view subject, std::size_t offset, std::uint32_t options) {
    // Gives PCRE2 a valid pointer even for an empty view, whose data may be null.
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
    const int rc = pcre2_match(re.code, text, subject.size(), offset, options, md.data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
        std::string what = error_text(rc);
        // The UTF-8 error codes run from ERR21 up to ERR1. For these, pcre2_get_startchar gives
        // the offset of the bad byte sequence.
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
            what += " at offset " + std::to_string(pcre2_get_startchar(md.data));
        throw ValueError(what);
    }
    return true;
}

// Only values below 0x800 are handled, which covers every value the template parser produces (at
// most 0377). Values from 0x80 take two bytes.
void append_code_point(std::string& out, unsigned value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A replacement template: literal text and group references, in order.
struct Piece {
    std::string text;
    std::size_t group = 0;
    bool is_group = false;
};

// Group numbers are checked against the pattern here, so a bad template fails before any matching
// starts. Literal characters build up in `literal`, which is flushed as a piece whenever a group
// reference arrives and at the end.
std::vector<Piece> parse_template(std::string_view repl, const RegexCode& re) {
    std::vector<Piece> pieces;
    std::string literal;
    auto add_group = [&](std::size_t index) {
        if (index > re.groups) throw ValueError("invalid group reference " + std::to_string(index));
        // A moved-from string is valid but unspecified, so the clear that follows makes it empty
        // again.
        if (!literal.empty()) pieces.push_back({std::move(literal), 0, false});
        literal.clear();
        pieces.push_back({{}, index, true});
    };
    for (std::size_t i = 0; i < repl.size(); ++i) {
        const char c = repl[i];
        if (c != '\\') {
            literal += c;
            continue;
        }
        // A backslash at the very end of the template is an error.
        if (++i == repl.size()) throw ValueError("bad escape (end of pattern)");
        const char e = repl[i];
        if (e == 'g') {
            if (i + 1 >= repl.size() || repl[i + 1] != '<') throw ValueError("missing <");
            const std::size_t close = repl.find('>', i + 2);
            if (close == std::string_view::npos) throw ValueError("missing >, unterminated name");
            const std::string_view name = repl.substr(i + 2, close - i - 2);
            if (name.empty()) throw ValueError("missing group name");
            bool digits = true;
            for (char ch : name) digits = digits && is_digit(ch);
            if (digits) {
                std::size_t index = 0;
                for (char ch : name) {
                    // Accumulation stops as soon as the index passes the group count, so a long
                    // digit run cannot overflow; add_group then rejects it. "\g<007>" gives 7, and
                    // "\g<0>" is the whole match.
                    index = index * 10 + static_cast<std::size_t>(ch - '0');
                    if (index > re.groups) break;
                }
                add_group(index);
            } else if (auto index = re.index_of(name)) {
                add_group(*index);
            } else {
                throw IndexError("unknown group name '" + std::string(name) + "'");
            }
            // `i` lands on '>' and the loop increment steps past it.
            i = close;
        } else if (e == '0') {
            // "\0" takes up to two more octal digits: "\012" is 10, a newline; "\0" alone is NUL.
            unsigned value = 0;
            for (int k = 0; k < 2 && i + 1 < repl.size() && is_octal(repl[i + 1]); ++k)
                value = value * 8 + static_cast<unsigned>(repl[++i] - '0');
            append_code_point(literal, value);
        } else if (is_digit(e)) {
            // Three octal digits are a character; otherwise one or two digits are a group.
            if (i + 1 < repl.size() && is_digit(repl[i + 1])) {
                // "\123" is 1*64 + 2*8 + 3 = 83, one character. "\400" is 256, above 0377, and is
                // refused. "\12x" has no third octal digit, so it refers to group 12.
                if (is_octal(e) && is_octal(repl[i + 1]) && i + 2 < repl.size() && is_octal(repl[i + 2])) {
                    const unsigned value =
                        static_cast<unsigned>((e - '0') * 64 + (repl[i + 1] - '0') * 8 + (repl[i + 2] - '0'));
                    if (value > 0377)
                        throw ValueError("octal escape value \\" + std::string(repl.substr(i, 3)) +
                                         " outside of range 0-0o377");
                    append_code_point(literal, value);
                    i += 2;
                } else {
                    add_group(static_cast<std::size_t>((e - '0') * 10 + (repl[i + 1] - '0')));
                    ++i;
                }
            } else {
                // A single digit is a group reference: "\1" is group 1.
                add_group(static_cast<std::size_t>(e - '0'));
            }
        } else {
            switch (e) {
                case 'a':
                    literal += '\a';
                    break;
                case 'b':
                    literal += '\b';
                    break;
                case 'f':
                    literal += '\f';
                    break;
                case 'n':
                    literal += '\n';
                    break;
                case 'r':
                    literal += '\r';
                    break;
                case 't':
                    literal += '\t';
                    break;
                case 'v':
                    literal += '\v';
                    break;
                case '\\':
                    literal += '\\';
                    break;
                default:
                    // Unknown ASCII letters are errors, as in Python.
                    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))
                        throw ValueError(std::string("bad escape \\") + e);
                    // Other escapes stay as written.
                    literal += '\\';
                    // A punctuation escape such as "\-" is copied with its backslash.
                    literal += e;
            }
        }
    }
    if (!literal.empty()) pieces.push_back({std::move(literal), 0, false});
    return pieces;
}

} // namespace

// ---- Match -------------------------------------------------------------------------

std::size_t Match::checked(std::size_t index) const {
    // Group 0 is the whole match; valid indexes run from 0 to the pattern's group count.
    if (index >= groups_.size()) throw IndexError("no such group");
    return index;
}

std::optional<std::string> Match::group(std::size_t index) const { return groups_[checked(index)]; }

std::optional<std::string> Match::group(std::string_view name) const {
    // Indexes from the name table never exceed the group count, so no bounds check is needed.
    const auto index = code_->index_of(name);
    if (!index) throw IndexError("no such group");
    return groups_[*index];
}

// The map orders entries by name. A group that took no part maps to nullopt.
std::map<std::string, std::optional<std::string>> Match::groupdict() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [name, index] : code_->names) out.emplace(name, groups_[index]);
    return out;
}

// A group that took no part has start and end -1.
std::ptrdiff_t Match::start(std::size_t index) const { return spans_[checked(index)].first; }
std::ptrdiff_t Match::end(std::size_t index) const { return spans_[checked(index)].second; }
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span(std::size_t index) const { return spans_[checked(index)]; }

// ---- Regex -------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) {
    auto code = std::make_shared<RegexCode>();
    code->pattern = std::string(pattern);

    // PCRE2_UTF makes patterns and subjects UTF-8 and validates them; PCRE2_NEVER_BACKSLASH_C
    // refuses \C.
    std::uint32_t options = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & UNICODE) options |= PCRE2_UCP;

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) throw std::bad_alloc();
    // Only LF counts as a newline for '$', for '^' under MULTILINE, and for '.'.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    const std::string source = translate(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.c_str()), source.size(), options, &error, &offset, context);
    pcre2_compile_context_free(context);
    if (!code->code) throw ValueError(error_text(error) + " at position " + std::to_string(offset));

    std::uint32_t groups = 0, name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    pcre2_pattern_info(code->code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(code->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code->code, PCRE2_INFO_NAMETABLE, &table);
    code->groups = groups;
    for (std::uint32_t i = 0; i < name_count; ++i) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        // Each name-table entry holds the group number in two big-endian bytes, then the
        // zero-terminated name.
        const std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        code->names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
    }
    // The table is sorted by name; Python lists groups in pattern order.
    std::sort(code->names.begin(), code->names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    code_ = std::move(code);
}

const std::string& Regex::pattern() const { return code_->pattern; }
std::size_t Regex::groups() const { return code_->groups; }

namespace detail {

// Copies every group's text out of the ovector, so a Match owns its strings and does not depend on
// `subject` staying alive. A group beyond the ovector's pairs, an unset group, or one with end
// before start becomes nullopt with span (-1, -1).
struct MatchBuilder {
    static Match build(const std::shared_ptr<const RegexCode>& code, const MatchData& md, std::string_view subject) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
        const std::uint32_t pairs = pcre2_get_ovector_count(md.data);
        Match m;
        m.code_ = code;
        // One more than the group count, for group 0.
        m.groups_.reserve(code->groups + 1);
        m.spans_.reserve(code->groups + 1);
        for (std::size_t i = 0; i <= code->groups; ++i) {
            const PCRE2_SIZE start = i < pairs ? ovector[2 * i] : PCRE2_UNSET;
            const PCRE2_SIZE end = i < pairs ? ovector[2 * i + 1] : PCRE2_UNSET;
            if (start == PCRE2_UNSET || end < start) {
                m.groups_.emplace_back();
                m.spans_.emplace_back(-1, -1);
            } else {
                m.groups_.emplace_back(std::string(subject.substr(start, end - start)));
                m.spans_.emplace_back(static_cast<std::ptrdiff_t>(start), static_cast<std::ptrdiff_t>(end));
            }
        }
        return m;
    }
};

} // namespace detail

namespace {

using detail::MatchBuilder;

// Creates match data for each call. The options decide anchoring, and the search always starts at
// offset 0.
std::optional<Match> match_once(const std::shared_ptr<const RegexCode>& code, std::string_view subject,
                                std::uint32_t options) {
    MatchData md(*code);
    if (!exec(*code, md, subject, 0, options)) return std::nullopt;
    return MatchBuilder::build(code, md, subject);
}

// Visits up to `count` (0: all) successive matches. After an empty match the next one may
// not be empty at the same place, which is how Python steps past it.
template <class Visit>
void each_match(const std::shared_ptr<const RegexCode>& code, std::string_view subject, std::size_t count,
                Visit&& visit) {
    // One match data serves the whole loop; each Match copies its texts out before the next exec
    // overwrites them.
    MatchData md(*code);
    std::size_t offset = 0, found = 0;
    std::uint32_t options = 0;
    // `<=` allows an empty match at the very end. "x*" on "ab" finds empty matches at 0, 1 and 2.
    // Each one bars an empty match at its own offset, so the next search moves on a character.
    while (offset <= subject.size() && (count == 0 || found < count)) {
        if (!exec(*code, md, subject, offset, options)) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
        visit(MatchBuilder::build(code, md, subject));
        ++found;
        const PCRE2_SIZE end = ovector[1];
        // The first call checked the whole subject; later ones start on character boundaries.
        options = PCRE2_NO_UTF_CHECK;
        // Only an empty match sets this. After a nonempty match the next may be empty right at its
        // end: "a*" on "ab" gives "a", then empty matches at 1 and 2.
        if (end == ovector[0]) options |= PCRE2_NOTEMPTY_ATSTART;
        if (end < offset) break; // cannot happen without \K in lookarounds, which is refused
        offset = end;
    }
}

} // namespace

// PCRE2_ANCHORED accepts a match only at position 0.
std::optional<Match> Regex::match(std::string_view subject) const { return match_once(code_, subject, PCRE2_ANCHORED); }

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
    // PCRE2_ENDANCHORED also requires the match to end at the end of the subject.
    return match_once(code_, subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<Match> Regex::search(std::string_view subject) const { return match_once(code_, subject, 0); }

std::vector<Match> Regex::finditer(std::string_view subject) const {
    std::vector<Match> out;
    each_match(code_, subject, 0, [&](Match&& m) { out.push_back(std::move(m)); });
    return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
    // With no groups, index 0 yields the whole match; with one group, index 1 yields it. A group
    // that took no part gives "".
    if (code_->groups > 1) throw TypeError("findall of a pattern with several groups: use finditer");
    std::vector<std::string> out;
    const std::size_t index = code_->groups;
    each_match(code_, subject, 0, [&](Match&& m) { out.push_back(m.group(index).value_or("")); });
    return out;
}

// Text between matches is copied unchanged and each match is replaced by repl's result. A count of
// 0 replaces every match.
std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                       std::size_t count) const {
    std::string out;
    std::size_t last = 0;
    each_match(code_, subject, count, [&](Match&& m) {
        const auto [start, end] = m.span();
        out.append(subject.substr(last, static_cast<std::size_t>(start) - last));
        out += repl(m);
        last = static_cast<std::size_t>(end);
    });
    out.append(subject.substr(last));
    return out;
}

// The template is parsed before any matching, so a bad template fails even when nothing matches. A
// group that took no part adds nothing.
std::string Regex::sub(std::string_view repl, std::string_view subject, std::size_t count) const {
    const std::vector<Piece> pieces = parse_template(repl, *code_);
    return sub(
        [&](const Match& m) {
            std::string text;
            for (const Piece& piece : pieces) {
                if (!piece.is_group) {
                    text += piece.text;
                } else if (auto value = m.group(piece.group)) {
                    text += *value;
                }
            }
            return text;
        },
        subject, count);
}

// The text of every group is inserted between the pieces, "" for one that took no part. A maxsplit
// of 0 means no limit. "(,)" on "a,b" gives {"a", ",", "b"}. Empty matches split too: "x*" on "ab"
// gives {"", "a", "b", ""}.
std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    each_match(code_, subject, maxsplit, [&](Match&& m) {
        const auto [start, end] = m.span();
        out.emplace_back(subject.substr(last, static_cast<std::size_t>(start) - last));
        for (std::size_t i = 1; i <= code_->groups; ++i) out.push_back(m.group(i).value_or(""));
        last = static_cast<std::size_t>(end);
    });
    out.emplace_back(subject.substr(last));
    return out;
}

} // namespace tevik::py
