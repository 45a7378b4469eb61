/*
 * Lays out help text in columns counted in code points: the width to format for, greedy word
 * wrapping, a usage line that breaks onto a hanging indent, and titled two-column entry lists.
 * entry_sections finds one help column shared by all its sections and wraps each help text with
 * wrap. The functions keep no state between calls.
 */
#include "tevik/cli/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "tevik/py/text.hpp"

namespace tevik::cli {

namespace {

// Help columns are counted in code points, not bytes.
int columns(std::string_view text) { return static_cast<int>(py::code_points(text)); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where help texts begin, as a well-known argument parser lays them out.
constexpr int kMaxHelpPosition = 24;
constexpr int kIndent = 2;

} // namespace

// COLUMNS counts only when the whole value parses as a positive integer; "120x" or "0" fall
// through to the terminal check.
int terminal_width() {
    if (const char* env = std::getenv("COLUMNS")) {
        std::string_view text(env);
        int value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
    }
    winsize size{};
    // The terminal is asked only when standard output is one; output sent to a pipe or file gets
    // 80.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::vector<std::string> wrap(std::string_view text, int width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !is_blank(text[end])) ++end;
        // Only trailing blanks leave no word; this ends the loop.
        if (end == pos) break;
        std::string_view word = text.substr(pos, end - pos);
        pos = end;
        // Greedy fill: a word starts a new line only when the current line already has text, so a
        // word wider than `width` sits alone instead of being cut.
        if (!line.empty() && columns(line) + 1 + columns(word) > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string usage_line(std::string_view head, const std::vector<std::string>& items, int width) {
    std::string out = "usage: ";
    out += head;
    // `indent` is the column just after "usage: " and the head, where the first item starts.
    const int indent = columns(out) + 1;
    int used = indent - 1;
    // When the head takes most of the line, continue under "usage: " instead.
    const int hang = (indent - 1) * 4 <= width * 3 ? indent : 7;
    for (const auto& item : items) {
        const int size = columns(item);
        // The `used > hang` test keeps an item that is too wide on the line when the line holds
        // only the indent, so wrapping cannot loop on empty lines.
        if (used + 1 + size > width && used > hang) {
            out += '\n';
            out.append(static_cast<std::size_t>(hang), ' ');
            used = hang;
        } else {
            out += ' ';
            ++used;
        }
        out += item;
        used += size;
    }
    out += '\n';
    return out;
}

std::string entry_sections(const std::vector<EntrySection>& sections, int width) {
    int longest = 0;
    for (const auto& section : sections) {
        for (const auto& entry : section.entries) longest = std::max(longest, columns(entry.first) + kIndent);
    }
    // Example: "-h, --help" is 10 columns, plus the 2-column indent gives 12, so help starts at
    // 14; longer names can push it no further than 24.
    const int help_position = std::min(longest + 2, kMaxHelpPosition);
    // At least 11 columns are left for help text, even on very narrow terminals.
    const int help_width = std::max(width - help_position, 11);
    // A name shares its row with its help only if at least two spaces remain before the help
    // column; otherwise the help starts on the next line.
    const int name_width = help_position - kIndent - 2;

    std::string out;
    for (const auto& section : sections) {
        if (section.entries.empty()) continue;
        out += "\n" + section.title + ":\n";
        for (const auto& [name, help] : section.entries) {
            std::string row(kIndent, ' ');
            row += name;
            auto lines = wrap(help, help_width);
            // An entry with empty help prints just the indented name.
            if (lines.empty()) {
                out += row + "\n";
                continue;
            }
            if (columns(name) <= name_width) {
                row.append(static_cast<std::size_t>(help_position - columns(row)), ' ');
            } else {
                row += '\n';
                row.append(static_cast<std::size_t>(help_position), ' ');
            }
            out += row + lines.front() + "\n";
            for (std::size_t i = 1; i < lines.size(); ++i)
                out += std::string(static_cast<std::size_t>(help_position), ' ') + lines[i] + "\n";
        }
    }
    return out;
}

} // namespace tevik::cli
