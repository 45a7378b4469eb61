#pragma once
// The source-line cache: lines of text files by name, read once and kept.
#include <cstdint>
#include <string>

namespace tevik::py::linecache {

// Line `lineno` (from 1) of the file with its "\n" (added to a last line without one), or
// the empty text when the file cannot be read as UTF-8 or has no such line. A file that
// could not be read is not remembered.
std::string getline(const std::string& filename, std::int64_t lineno);

// Forgets every file read so far.
void clearcache();

} // namespace tevik::py::linecache
