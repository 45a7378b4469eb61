#pragma once
// Shell-style word splitting in the manner of Python's shlex.split (POSIX mode): blanks
// (space, tab, CR, LF) separate words; single quotes keep everything literally; double quotes
// group, and a backslash in them escapes only '"' and '\'; outside quotes a backslash
// escapes any next character. Nothing is expanded and there are no comments.
#include <string>
#include <string_view>
#include <vector>

namespace tevik::py::shlex {

// ValueError "No closing quotation" for an unclosed quote, "No escaped character" for a
// backslash at the very end.
std::vector<std::string> split(std::string_view text);

} // namespace tevik::py::shlex
