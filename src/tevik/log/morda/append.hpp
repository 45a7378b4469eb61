#pragma once
// Copying one log into another, as consolidation needs it: bytes unchanged, in blocks that
// end at a line end, each written with one write call of the destination, never holding
// the whole file in memory.
#include <string>

#include "tevik/logging/stream.hpp"

namespace tevik::log::append {

// Opens `source` for reading (FileNotFoundError, OSError) and copies it into `destination`.
// A line longer than the largest block goes out in pieces of that size.
void copy_lines(const std::string& source, logging::Stream& destination);

// Do both name one file (device and inode)? False when either cannot be examined.
bool same_file(const std::string& a, const std::string& b);
// Is `path` the file that `stream` writes (its descriptor, else its name)?
bool same_file(const std::string& path, const logging::Stream& stream);

} // namespace tevik::log::append
