/*
 * Tests shlex::split for POSIX-shell word splitting. Blanks separate words, and adjacent quoted
 * and unquoted pieces join into one word. Empty quotes give an empty word. A backslash escapes any
 * character outside quotes and nothing inside single quotes. Unclosed quotes and a trailing
 * backslash raise ValueError with Python's messages.
 */
#include "tevik/py/shlex.hpp"

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::py {
namespace {

using Words = std::vector<std::string>;

// Tabs and new lines count as blanks, and an empty or blank text gives no words at all.
TEST(ShlexSplit, FollowsPosixShellQuoting) {
    const struct {
        std::string text;
        Words words;
    } cases[] = {
        {"firefox --new-window", {"firefox", "--new-window"}},
        {"  a \t b\nc  ", {"a", "b", "c"}},
        {"", {}},
        {"   ", {}},
        {"'a b' c", {"a b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"''", {""}},
        {"x \"\"", {"x", ""}},
        {"a\\ b", {"a b"}},
        {"\\\\", {"\\"}},
        // In double quotes only '"' and '\' are escaped; the backslash stays before anything else.
        {"\"x\\\"y\"", {"x\"y"}},
        {"\"x\\$y\"", {"x\\$y"}},
        {"\"x\\\\y\"", {"x\\y"}},
        // Single quotes keep everything, and nothing is expanded.
        {"'x\\y' $HOME ~ *", {"x\\y", "$HOME", "~", "*"}},
        {"caf\xc3\xa9 'ni\xc3\xb1o'", {"caf\xc3\xa9", "ni\xc3\xb1o"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shlex::split(c.text), c.words) << c.text;
}

// The backslash check applies inside double quotes too.
TEST(ShlexSplit, RefusesUnfinishedQuotesAndEscapes) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"firefox 'abc", "No closing quotation"},
        {"\"abc", "No closing quotation"},
        {"abc\\", "No escaped character"},
        {"\"abc\\", "No escaped character"},
    };
    for (const auto& c : cases) EXPECT_FAILS_WITH(shlex::split(c.text), ValueError, c.error);
}

} // namespace
} // namespace tevik::py
