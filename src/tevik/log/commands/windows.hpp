#pragma once
// Windows of text files: a span of a task log read in characters or in lines, with the path
// first confined to its base directory. Blocking code: the file handler runs it on the pool.
// The lines of a span come from the span readers of spans.hpp, which also bound a window.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/log/commands/spans.hpp"
#include "tevik/py/json.hpp"

namespace tevik::log::commands {

struct LineIndex;

// OSError when `path` leads outside `base`: not below it by name, a ".." part, or out
// through a symbolic link. An empty path passes (opening it fails as a missing file).
void confine_path(const std::string& base, const std::string& path);

// A FileWindowRecord: {count, file_content}, and "truncated": true after them when the text
// was cut at WINDOW_BYTES.
Json window_record(std::int64_t count, Json content, bool truncated = false);

// The character window of FileHandler::read_bytes over `logfile`, confined to `base`.
Json read_bytes_window(const std::string& base, const std::string& logfile, std::int64_t log_start,
                       std::int64_t log_size, std::int64_t offset, std::int64_t limit);

// Takes a span's text a piece at a time, on the thread that reads it.
using TextSink = std::function<void(std::string_view piece)>;

// The whole span as read_bytes_window(base, logfile, log_start, log_size, 0, 0) reads it, but
// never cut at WINDOW_BYTES nor held whole: handed to `sink` in pieces of at most
// `piece_bytes` (at character boundaries). False, with nothing handed, where that window is
// null (an empty span). Fails as the window does; a bad byte fails once the pieces before it
// were handed.
bool copy_span_text(const std::string& base, const std::string& logfile, std::int64_t log_start, std::int64_t log_size,
                    const TextSink& sink, std::size_t piece_bytes = std::size_t{1} << 20);

// A span's copy_span_text with all but the sink bound: a job for the worker pool.
using SpanCopy = std::function<bool(const TextSink& sink)>;

// The line window of FileHandler::read_lines over `logfile`, confined to `base`. A window of
// lines [offset, offset + limit) goes through the span's line index (`index`, or one made here
// when null): only the lines near the window are read again.
Json read_lines_window(const std::string& base, const std::string& logfile, std::optional<std::int64_t> offset,
                       std::optional<std::int64_t> limit, std::int64_t log_start, std::int64_t log_size,
                       std::shared_ptr<const LineIndex> index = nullptr);

} // namespace tevik::log::commands
