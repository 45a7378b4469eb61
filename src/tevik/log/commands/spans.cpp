/*
 * Reads a span of a text file one line at a time or in blocks of whole lines, ending after the
 * line whose characters take the running total past the hint. SpanBlocks gives the same lines and
 * the same end as SpanLines: it trims a crossing block after the crossing line, and after a
 * decoding failure it reads single lines for one block's width.
 */
#include "tevik/log/commands/spans.hpp"

#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"

namespace tevik::log::commands {

py::LineRead SpanLines::next(std::string& out, std::size_t room) {
    if (done_) return {};
    const py::LineRead line = file_.read_line_capped(out, room);
    if (line.bytes == 0) {
        done_ = true;
        return line;
    }
    if (hint_ > 0) {
        total_ += line.chars;
        // The crossing line is still returned; only the next call ends the span.
        if (total_ > hint_) done_ = true;
    }
    return line;
}

bool SpanLines::next(WindowText& window) {
    const py::LineRead line = next(window.text, window.room());
    window.cut = window.cut || line.cut;
    return line.bytes > 0;
}

std::int64_t SpanBlocks::read_one() {
    const py::LineRead line = file_.read_line_capped(block_, longest_);
    // A cut line that had its end keeps its newline, so the block still ends on a whole line.
    if (line.cut && line.ended) block_ += '\n';
    return line.chars;
}

std::string_view SpanBlocks::next() {
    block_.clear();
    if (done_) return {};
    start_ = file_.tell();
    std::int64_t chars = 0;
    bool alone = true; // one line in the block
    if (start_ < single_until_) {
        chars = read_one();
    } else {
        try {
            chars = file_.read_line_block(block_, block_bytes_, longest_);
            if (chars < 0)
                chars = read_one();
            else
                alone = false;
        } catch (const py::ValueError&) {
            // Lines within one block's width are now read singly, so the failure comes from
            // read_one at its own line.
            single_until_ = start_ + static_cast<std::int64_t>(block_bytes_);
            chars = read_one();
        }
    }
    // No text and no movement of the position means the span is over.
    if (block_.empty() && file_.tell() == start_) {
        done_ = true;
        return {};
    }
    // A lone line that crosses the hint is kept whole, as SpanLines keeps it; a joined block is
    // trimmed instead.
    if (hint_ > 0 && total_ + chars > hint_) {
        if (alone)
            done_ = true;
        else
            stop_at_hint();
    } else {
        total_ += chars;
    }
    return block_;
}

void SpanBlocks::stop_at_hint() {
    std::size_t at = 0;
    while (at < block_.size()) {
        std::size_t end = block_.find('\n', at);
        end = end == std::string::npos ? block_.size() : end + 1;
        total_ += static_cast<std::int64_t>(py::code_points(std::string_view(block_).substr(at, end - at)));
        at = end;
        // With hint 10, total 6 and block "abc\ndef\ngh", the first line brings the total to 10
        // (not over) and the second to 14, so the block keeps "abc\ndef\n".
        if (total_ > hint_) break;
    }
    block_.resize(at);
    done_ = true;
}

} // namespace tevik::log::commands
