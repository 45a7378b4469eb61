#include "tevik/log/commands/lineindex.hpp"

#include <cstring>

#include "tevik/log/commands/archive.hpp"

namespace tevik::log::commands {

LineIndex index_span(py::TextFile& file, std::int64_t log_size) {
    LineIndex index;
    std::int64_t position = file.tell();
    SpanBlocks blocks(file, log_size);
    for (auto lines = blocks.next(); !lines.empty(); lines = blocks.next()) {
        const char* at = lines.data();
        const char* const end = lines.data() + lines.size();
        while (at < end) {
            if (index.count % LineIndex::step == 0) index.starts.push_back(position + (at - lines.data()));
            ++index.count;
            const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            at = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
        }
        position += static_cast<std::int64_t>(lines.size());
    }
    return index;
}

std::string read_indexed(py::TextFile& file, const LineIndex& index, std::int64_t begin, std::int64_t end) {
    std::string content;
    if (begin >= end) return content;
    const std::int64_t mark = begin / LineIndex::step;
    file.seek(index.starts[static_cast<std::size_t>(mark)]);
    for (std::int64_t line = mark * LineIndex::step; line < end; ++line) {
        std::string text = file.readline();
        if (text.empty()) break; // the file was cut short since it was indexed
        if (line >= begin) content += text;
    }
    return content;
}

} // namespace tevik::log::commands
