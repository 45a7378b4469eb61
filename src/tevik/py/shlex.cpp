/*
 * Splits a command line into words in one left-to-right scan. Each character either ends the
 * current word (a blank) or adds to it: directly, through a backslash escape, or through a single-
 * or double-quoted run. An unclosed quote or a trailing backslash throws ValueError.
 */
#include "tevik/py/shlex.hpp"

#include <optional>

#include "tevik/py/errors.hpp"

namespace tevik::py::shlex {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> words;
    // Set once a word has started, so that '' alone still makes an (empty) word.
    std::optional<std::string> word;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        if (is_blank(c)) {
            if (word) {
                words.push_back(std::move(*word));
                word.reset();
            }
            continue;
        }
        // Any non-blank character, quote or backslash included, opens a word, so `''` yields one
        // empty string and `a''b` stays the single word "ab".
        if (!word) word.emplace();
        if (c == '\\') {
            if (i == text.size()) throw ValueError("No escaped character");
            word->push_back(text[i++]);
        } else if (c == '\'') {
            // Inside single quotes everything up to the next quote is copied as is, backslashes
            // included: 'a\b' gives the three bytes a, backslash, b.
            const auto close = text.find('\'', i);
            if (close == std::string_view::npos) throw ValueError("No closing quotation");
            word->append(text.substr(i, close - i));
            i = close + 1;
        } else if (c == '"') {
            for (;;) {
                if (i == text.size()) throw ValueError("No closing quotation");
                const char q = text[i++];
                if (q == '"') break;
                if (q == '\\') {
                    if (i == text.size()) throw ValueError("No escaped character");
                    const char next = text[i++];
                    // Before any other character the backslash is kept: "a\n" keeps both the
                    // backslash and the n, while \" gives just the quote.
                    if (next != '"' && next != '\\') word->push_back('\\');
                    word->push_back(next);
                } else {
                    word->push_back(q);
                }
            }
        } else {
            word->push_back(c);
        }
    }
    // Flushes the last word when the text ends without a trailing blank.
    if (word) words.push_back(std::move(*word));
    return words;
}

} // namespace tevik::py::shlex
