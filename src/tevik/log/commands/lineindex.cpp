#include "tevik/log/commands/lineindex.hpp"

#include <cstring>

#include "tevik/log/commands/spans.hpp"

namespace tevik::log::commands {
namespace {

// The block of the index's scan, and the most of one line that it keeps.
constexpr std::size_t kIndexBlock = std::size_t{1} << 20;

} // namespace

LineIndex index_span(py::TextFile& file, std::int64_t log_size) {
    LineIndex index;
    // Only line ends are looked at: of a long line no more than a block is kept.
    SpanBlocks blocks(file, log_size, kIndexBlock, kIndexBlock);
    for (auto lines = blocks.next(); !lines.empty(); lines = blocks.next()) {
        const char* at = lines.data();
        const char* const end = lines.data() + lines.size();
        while (at < end) {
            if (index.count % LineIndex::step == 0) index.starts.push_back(blocks.start() + (at - lines.data()));
            ++index.count;
            const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            at = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
        }
    }
    return index;
}

WindowText read_indexed(py::TextFile& file, const LineIndex& index, std::int64_t begin, std::int64_t end) {
    WindowText window;
    if (begin >= end) return window;
    const std::int64_t mark = begin / LineIndex::step;
    file.seek(index.starts[static_cast<std::size_t>(mark)]);
    std::string skipped;
    for (std::int64_t line = mark * LineIndex::step; line < end && !window.cut; ++line) {
        const py::LineRead read =
            line >= begin ? file.read_line_capped(window.text, window.room()) : file.read_line_capped(skipped, 0);
        if (read.bytes == 0) break; // the file was cut short since it was indexed
        if (line >= begin) window.cut = read.cut;
    }
    return window;
}

} // namespace tevik::log::commands
