#pragma once
// Sparse line offsets of one span of a text file: how many lines the span has and where every
// LineIndex::step-th of them starts, so that a line window anywhere in a span of any size
// reads only near the window. Blocking code: run it on the pool.
#include <cstdint>
#include <string>
#include <vector>

#include "tevik/py/textfile.hpp"

namespace tevik::log::commands {

struct WindowText;

struct LineIndex {
    static constexpr std::int64_t step = 1024;
    // Lines of the span, as SpanLines gives them.
    std::int64_t count = 0;
    // Byte position in the file of lines 0, step, 2 * step, ...
    std::vector<std::int64_t> starts;

    std::size_t bytes() const { return sizeof(LineIndex) + starts.size() * sizeof(std::int64_t); }
};

// Reads the span from the file's current position to the end SpanLines finds (the same
// lines and the same failures: the whole span is decoded).
LineIndex index_span(py::TextFile& file, std::int64_t log_size);

// Lines [begin, end) of the indexed span, joined and kept within WINDOW_BYTES; `end` at most
// the index's count.
WindowText read_indexed(py::TextFile& file, const LineIndex& index, std::int64_t begin, std::int64_t end);

} // namespace tevik::log::commands
