#pragma once
// Regular expressions with the conventions of Python's `re` on UTF-8 text, on PCRE2.
// Named groups are written "(?P<name>...)". A compiled Regex is immutable and may be
// shared between threads; every call uses its own match state.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevik::py {

namespace detail {
struct RegexCode;
struct MatchBuilder;
}

class Match {
public:
    // Group 0 is the whole match; an unset group is empty. IndexError for an unknown group.
    std::optional<std::string> group(std::size_t index = 0) const;
    std::optional<std::string> group(std::string_view name) const;
    // Every named group, unset ones empty.
    std::map<std::string, std::optional<std::string>> groupdict() const;
    // Byte offsets into the subject; -1 for an unset group.
    std::ptrdiff_t start(std::size_t index = 0) const;
    std::ptrdiff_t end(std::size_t index = 0) const;
    std::pair<std::ptrdiff_t, std::ptrdiff_t> span(std::size_t index = 0) const;

private:
    friend struct detail::MatchBuilder;
    Match() = default;
    std::size_t checked(std::size_t index) const;

    std::shared_ptr<const detail::RegexCode> code_;
    std::vector<std::optional<std::string>> groups_;
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> spans_;
};

class Regex {
public:
    static constexpr unsigned IGNORECASE = 1u << 0;
    static constexpr unsigned MULTILINE = 1u << 1;
    static constexpr unsigned DOTALL = 1u << 2;
    // \d \s \w \b by Unicode properties (Python's str patterns); ASCII classes otherwise.
    static constexpr unsigned UNICODE = 1u << 3;

    // ValueError with the engine's message when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = 0);

    const std::string& pattern() const;
    // Number of capturing groups.
    std::size_t groups() const;

    // Match errors (invalid UTF-8 in the subject, a resource limit) are ValueError.
    std::optional<Match> match(std::string_view subject) const;     // anchored at the start
    std::optional<Match> fullmatch(std::string_view subject) const; // the whole subject
    std::optional<Match> search(std::string_view subject) const;
    // Non-overlapping matches, left to right; an empty match may directly follow a
    // non-empty one, as in Python 3.7 and later.
    std::vector<Match> finditer(std::string_view subject) const;
    // The whole matches for a pattern without groups, else group 1 (unset: ""). A pattern
    // with several groups is a TypeError here: use finditer.
    std::vector<std::string> findall(std::string_view subject) const;
    // Replaces the first `count` matches (0: all). The template takes Python's escapes,
    // \1 .. \99 and \g<name> / \g<1>; an unset group inserts nothing.
    std::string sub(std::string_view repl, std::string_view subject, std::size_t count = 0) const;
    std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                    std::size_t count = 0) const;
    // Pieces between matches with the groups' texts in between (unset: ""); at most
    // `maxsplit` splits when it is not 0.
    std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

private:
    std::shared_ptr<const detail::RegexCode> code_;
};

} // namespace tevik::py
