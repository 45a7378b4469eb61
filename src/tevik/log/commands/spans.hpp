#pragma once
// The span readers: the lines of a span of a text file, from the file's current position, one
// at a time (SpanLines) or in blocks of whole lines (SpanBlocks); and the text of a window they
// fill, kept within WINDOW_BYTES. Blocking code: run it on the pool. The windows, the line index
// and the execution split read through them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tevik/py/textfile.hpp"

namespace tevik::log::commands {

// The most bytes of text that one window holds: a window that would hold more stops there, at
// a character boundary, and says so. Line scans keep no more of one line either, so no reply
// and no read holds more than a small multiple of it, however long a file's lines are.
inline constexpr std::size_t WINDOW_BYTES = std::size_t{4} << 20;

// The text of a window, kept within WINDOW_BYTES: the first piece that does not fit is cut at a
// character boundary and nothing more is taken.
struct WindowText {
    std::string text;
    bool cut = false;

    std::size_t room() const { return cut ? 0 : WINDOW_BYTES - text.size(); }
};

// The lines of a span, one at a time, from the file's current position: whole lines until
// their total length in characters exceeds `log_size`, or every line when it is <= 0.
class SpanLines {
public:
    SpanLines(py::TextFile& file, std::int64_t log_size) : file_(file), hint_(log_size) {}
    // Appends at most `room` bytes of the next line to `out` (the rest of a longer line is
    // skipped, never held); what it read, no bytes at the end of the span.
    py::LineRead next(std::string& out, std::size_t room);
    // The next line into `window`, as much as fits; false at the end of the span.
    bool next(WindowText& window);

private:
    py::TextFile& file_;
    std::int64_t hint_;
    std::int64_t total_ = 0;
    bool done_ = false;
};

// The lines that SpanLines gives, handed out in blocks of whole lines joined (the last line of
// the file may lack its "\n"), for scans that look closely at few of them: the same lines, the
// same end of the span and the same failures. The default block is big enough to leave the
// per-line tests far behind and small enough to stay in the cache.
class SpanBlocks {
public:
    // Blocks of about `block_bytes`. A line longer than `longest` (no less than `block_bytes`)
    // comes alone, cut to its first `longest` bytes at most (at a character boundary, its "\n"
    // kept): no block holds much more than both.
    SpanBlocks(py::TextFile& file, std::int64_t log_size, std::size_t block_bytes = 1 << 20,
               std::size_t longest = WINDOW_BYTES)
        : file_(file), hint_(log_size), block_bytes_(block_bytes), longest_(longest) {}
    // Empty at the end of the span.
    std::string_view next();
    // Where in the file the last block's first line starts.
    std::int64_t start() const { return start_; }

private:
    // The next line alone into the block, cut when it is longer than `longest_`; its characters.
    std::int64_t read_one();
    // Cuts the block after the line with which the span's characters exceed the hint.
    void stop_at_hint();

    py::TextFile& file_;
    std::int64_t hint_;
    std::size_t block_bytes_;
    std::size_t longest_;
    std::int64_t total_ = 0;
    std::int64_t start_ = 0;
    bool done_ = false;
    // After a bad byte in a block: lines one at a time up to here, so the failure (or the
    // end of the span before it) comes where SpanLines has it.
    std::int64_t single_until_ = -1;
    std::string block_;
};

} // namespace tevik::log::commands
