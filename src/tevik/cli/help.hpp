#pragma once
// Layout of help texts: the width they wrap to and the two-column entry lists.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevik::cli {

// Columns to format for: $COLUMNS, else the width of the terminal on standard output, else 80.
int terminal_width();

// Words of `text` (white space collapsed) in lines of at most `width` columns; a word longer
// than that stands alone on its line rather than being cut.
std::vector<std::string> wrap(std::string_view text, int width);

// "usage: " + `items` after `head`, wrapped under the first item when too wide.
std::string usage_line(std::string_view head, const std::vector<std::string>& items, int width);

struct EntrySection {
    std::string title;
    std::vector<std::pair<std::string, std::string>> entries; // name, help
};

// Titled sections of "  name   help" rows, each after a blank line; empty sections are left out.
// The help column, shared by all sections, starts at most 24 columns in; a name too long for it
// puts its help on the next line.
std::string entry_sections(const std::vector<EntrySection>& sections, int width);

} // namespace tevik::cli
