/*
 * Tests the Regex wrapper for Python re behaviour. Named groups use the (?P<name>) and (?P=name)
 * spellings. match, search and fullmatch differ in anchoring, and flags and the Match accessors
 * report byte offsets. findall, sub, split and finditer step over empty matches, sub expands
 * templates, and bad patterns, bad UTF-8 subjects and engine limits all fail with ValueError.
 */
#include "tevik/py/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tevik::py::Regex;
using tevik::testing::failure;

// The title group is greedy, so it runs to the last "' +++" and may itself hold quotes.
const Regex command(
    R"(^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(executing|execute|configure)) command '(?P<title>[\s\S]+)' \+\+\+$)");

TEST(Regex, NamedGroupsOfBannerPatterns) {
    auto m = command.match("+++ sw-1: executing command 'show 'ver'' +++");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("device"), "sw-1");
    EXPECT_EQ(m->group("execute_type"), "executing");
    EXPECT_EQ(m->group("title"), "show 'ver'"); // greedy
    // Named and unnamed groups share one numbering: 1 device, 2 execute_type, 3 the inner
    // alternation, 4 title.
    EXPECT_EQ(m->group(2), "executing");
    EXPECT_EQ(m->group(3), "executing"); // the unnamed inner group
    EXPECT_EQ(command.groups(), 4u);

    // These fail in turn on trailing text after "$", a space that \S+ refuses, and a verb outside
    // the alternation.
    for (const char* text : {"+++ sw-1: executing command 'x' +++ tail", "+++ sw 1: execute command 'x' +++",
                             "+++ sw-1: executed command 'x' +++"})
        EXPECT_FALSE(command.match(text)) << text;

    const Regex ping(R"(^Target IP address: (?P<ip>[\d\.]+)$)");
    EXPECT_EQ(ping.fullmatch("Target IP address: 10.0.0.1")->group("ip"), "10.0.0.1");
    // "$" also matches before a final newline, as in Python.
    EXPECT_TRUE(ping.match("Target IP address: 10.0.0.1\n"));
    // Only a single final newline is allowed before "$".
    EXPECT_FALSE(ping.match("Target IP address: 10.0.0.1\n\n"));
}

TEST(Regex, AnchoringOfMatchSearchAndFullmatch) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool match, fullmatch, search;
    } cases[] = {
        {R"(\d{6,})", "build 1234567 of 99", false, false, true},
        {R"(\d{6,})", "1234567", true, true, true},
        {R"(\d{6,})", "1234567x", true, false, true},
        {"a|ab", "ab", true, true, true},           // fullmatch backtracks into the second branch
        {R"(abc\Z)", "abc\n", false, false, false}, // Python's \Z is the very end
        {"abc$", "abc\n", true, false, true},
        {"", "", true, true, true},
    };
    // Each pattern is tried in all three modes on the same subject.
    for (const auto& c : cases) {
        const Regex re(c.pattern);
        EXPECT_EQ(re.match(c.subject).has_value(), c.match) << c.pattern << " / " << c.subject;
        EXPECT_EQ(re.fullmatch(c.subject).has_value(), c.fullmatch) << c.pattern << " / " << c.subject;
        EXPECT_EQ(re.search(c.subject).has_value(), c.search) << c.pattern << " / " << c.subject;
    }
    // search gives the leftmost run long enough: "12345" has five digits, so the match is the
    // ten-digit run.
    EXPECT_EQ(Regex(R"(\d{6,})").search("id 12345 / 1234567890 x")->group(), "1234567890");
}

// Without UNICODE, \d, \s and \w cover only ASCII. IGNORECASE folds É to é, MULTILINE lets ^ match
// after a new line, and DOTALL lets "." match one.
TEST(Regex, Flags) {
    struct Case {
        const char* pattern;
        unsigned flags;
        const char* subject;
        bool found;
    } cases[] = {
        {"élan", 0, "ÉLAN", false},
        {"élan", Regex::IGNORECASE, "ÉLAN", true},
        {"^b", 0, "a\nb", false},
        {"^b", Regex::MULTILINE, "a\nb", true},
        {"a.b", 0, "a\nb", false},
        {"a.b", Regex::DOTALL, "a\nb", true},
        {R"(^\d+$)", 0, "١٢٣", false}, // Arabic-Indic digits
        {R"(^\d+$)", Regex::UNICODE, "١٢٣", true},
        {R"(a\sb)", 0, "a\u00a0b", false},
        {R"(a\sb)", Regex::UNICODE, "a\u00a0b", true},
        {R"(^\w+$)", Regex::UNICODE, "straße", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern, c.flags).search(c.subject).has_value(), c.found) << c.pattern << " " << c.flags;
}

TEST(Regex, MatchObject) {
    // "€" is three bytes and not a word character, so the match is "é=1". It starts at byte 4 (3 +
    // the space) and ends at byte 8 (é is 2 bytes, "=1" is 2).
    const Regex re(R"((?P<key>\w+)(?:=(?P<value>\w+))?(?P=key)?)", Regex::UNICODE);
    auto m = re.search("€ é=1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->span(), std::make_pair(std::ptrdiff_t{4}, std::ptrdiff_t{8})); // byte offsets
    EXPECT_EQ(m->start(1), 4);
    EXPECT_EQ(m->end(2), 8);

    // With no "=", group 2 is unset: its group is nullopt, its span is (-1, -1), and groupdict
    // maps it to nullopt.
    m = re.search("flag");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("value"), std::nullopt);
    EXPECT_EQ(m->span(2), std::make_pair(std::ptrdiff_t{-1}, std::ptrdiff_t{-1}));
    const std::map<std::string, std::optional<std::string>> expected{{"key", "flag"}, {"value", std::nullopt}};
    EXPECT_EQ(m->groupdict(), expected);

    // The pattern has only two groups, since (?:) captures nothing and (?P=key) is a
    // backreference. Group 3, an unknown name and group 9 all raise IndexError.
    EXPECT_THROW(m->group(3), tevik::py::IndexError);
    EXPECT_THROW(m->group("nope"), tevik::py::IndexError);
    EXPECT_THROW(m->start(9), tevik::py::IndexError);

    // Backreference by name, Python's spelling.
    EXPECT_EQ(Regex(R"((?P<q>['"]).*?(?P=q))").search(R"(x "a'b" y)")->group(), R"("a'b")");
}

TEST(Regex, IterationStepsOverEmptyMatchesLikePython) {
    // "ab" is matched, then an empty match at 2 before the space, then "c", then an empty match at
    // the end.
    EXPECT_THAT(Regex(R"(\w*)").findall("ab c"), ElementsAre("ab", "", "c", ""));
    EXPECT_THAT(Regex(R"(\d+)").findall("a1b22c333"), ElementsAre("1", "22", "333"));
    // With one group, findall gives that group's text. Two groups would need tuples, so that
    // raises TypeError.
    EXPECT_THAT(Regex(R"((\d)\w)").findall("1a 2b 3"), ElementsAre("1", "2"));
    EXPECT_THROW(Regex(R"((\d)(\w))").findall("1a"), tevik::py::TypeError);

    // An empty match is allowed right after "x" is replaced, which gives the "--" before d.
    EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
    EXPECT_EQ(Regex("").sub("-", "é€"), "-é-€-"); // steps by characters, not bytes
    // The third argument caps replacements at two.
    EXPECT_EQ(Regex("a").sub("b", "aaa", 2), "bba");

    // Each empty match at a word boundary cuts the subject, so the pieces start and end with "".
    EXPECT_THAT(Regex(R"(\b)").split("a b"), ElementsAre("", "a", " ", "b", ""));
    // A captured separator appears among the parts, and an unset group appears as "".
    EXPECT_THAT(Regex("(,)|;").split("a,b;c"), ElementsAre("a", ",", "b", "", "c"));
    EXPECT_THAT(Regex(",").split("a,b,c", 1), ElementsAre("a", "b,c"));
    EXPECT_THAT(Regex(",").split(""), ElementsAre(""));

    // finditer returns every match at once, and start() is a byte offset.
    const auto all = Regex(R"((?P<n>\d))").finditer("x1y2");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].group("n"), "2");
    EXPECT_EQ(all[1].start(), 3);
}

TEST(Regex, SubTemplates) {
    // Groups: 1 is k, 2 the digits, 3 an optional "!", which stays unset for "a=1".
    const Regex re(R"((?P<k>\w+)=(\d+)(!)?)");
    struct Case {
        const char* repl;
        std::string expected;
    } cases[] = {
        {R"(\2:\g<k>\n\g<0>)", "1:a\na=1"},
        {R"([\3])", "[]"}, // unset group inserts nothing
        {R"(\101\0\t)", std::string("A\0\t", 3)},
        {R"(\g<2>0)", "10"},
        {R"(\-\\)", "\\-\\"}, // escapes of non-letters stay
        {R"(\377)", "ÿ"},
    };
    // \101 is octal for 'A', and \0 is a NUL byte. \g<2>0 is group 2 then a literal 0. \377
    // becomes U+00FF written as UTF-8, not a raw byte.
    for (const auto& c : cases) EXPECT_EQ(re.sub(c.repl, "a=1"), c.expected) << c.repl;

    // Each fails as a template: an unknown letter escape, a trailing backslash, groups past 3,
    // malformed \g forms, and an octal value above 0o377.
    for (const char* bad : {R"(\q)", "x\\", R"(\4)", R"(\g<9>)", R"(\g<k)", R"(\gk)", R"(\g<>)", R"(\400)"})
        EXPECT_THROW(re.sub(bad, "a=1"), tevik::py::ValueError) << bad;
    // An unknown group name is an IndexError, not a ValueError.
    EXPECT_THROW(re.sub(R"(\g<nope>)", "a=1"), tevik::py::IndexError);

    // A callable replacement gets each Match and returns its text.
    EXPECT_EQ(re.sub([](const tevik::py::Match& m) { return m.group("k").value() + "!"; }, "a=1 b=2"), "a! b!");
}

TEST(Regex, FailuresAreValueErrors) {
    // The message carries the engine's reason and the position in the pattern.
    EXPECT_THAT(failure<tevik::py::ValueError>([] { Regex("(?P<x>a"); }),
                AllOf(HasSubstr("missing closing parenthesis"), HasSubstr("position")));
    EXPECT_THROW(Regex("\xff"), tevik::py::ValueError);
    EXPECT_THROW(Regex("(?P<x>a)(?P<x>b)"), tevik::py::ValueError);

    const Regex any(".");
    // A stray 0xff byte, an overlong form and an encoded surrogate each make the subject fail to
    // search.
    for (const std::string subject : {"ab\xff", "\xc0\xaf", "\xed\xa0\x80"}) {
        EXPECT_THROW(any.search(subject), tevik::py::ValueError);
        EXPECT_THROW(any.findall(subject), tevik::py::ValueError);
    }
    // Nested + on 30 a's followed by "b" backtracks heavily. The inline limit stops the engine,
    // and that surfaces as a ValueError mentioning the limit.
    EXPECT_THAT(
        failure<tevik::py::ValueError>([] { Regex("(*LIMIT_MATCH=1000)(a+)+$").search(std::string(30, 'a') + "b"); }),
        HasSubstr("limit"));
}

} // namespace
