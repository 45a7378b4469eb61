/*
 * Reads windows of a log span for the HTTP file handler, and every reader first runs confine_path
 * so no path leads outside its base. read_bytes_window gives a character window capped at
 * WINDOW_BYTES. copy_span_text streams the same whole span to a sink in pieces. read_lines_window
 * either counts all lines or, for an offset and limit, goes through a LineIndex. All windows are
 * wrapped by window_record into the same JSON shape.
 */
#include "tevik/log/commands/windows.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "tevik/log/commands/lineindex.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/textfile.hpp"

namespace tevik::log::commands {
namespace {

namespace fs = std::filesystem;
namespace posixpath = py::posixpath;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Marked noreturn, so callers need no return after refusing.
[[noreturn]] void refuse(const std::string& path) {
    throw py::OSError("Refused path outside the directory: '" + path + "'");
}

} // namespace

void confine_path(const std::string& base, const std::string& path) {
    // An empty path skips every check, including the link resolution below.
    if (path.empty()) return;
    // Below base by name: base, a separator, then a relative rest without "..".
    std::string_view rest(path);
    if (!base.empty()) {
        // The prefix test alone would pass "/logsX/a" for base "/logs"; the separator test below
        // refuses it because "X/a" does not start with '/'.
        if (!rest.starts_with(base)) refuse(path);
        rest.remove_prefix(base.size());
        if (!base.ends_with('/')) {
            if (!rest.starts_with('/')) refuse(path);
        }
    } else if (posixpath::isabs(path)) {
        refuse(path);
    }
    // Only a whole ".." part is refused: "a/../b" fails, while a name such as "..x" passes.
    for (const auto& part : py::split(rest, "/"))
        if (part == "..") refuse(path);
    // And by what the name resolves to, links followed.
    std::error_code error;
    // An empty base is resolved as the current directory, so a relative path is compared against
    // where the process runs.
    const fs::path real_base = fs::weakly_canonical(base.empty() ? fs::path(".") : fs::path(base), error);
    if (error) py::raise_os_error(error.value(), base);
    const fs::path real = fs::weakly_canonical(path, error);
    if (error) py::raise_os_error(error.value(), path);
    // The name checks alone miss a link inside base that points out; comparing resolved paths
    // catches it.
    if (!posixpath::is_within(real_base.native(), real.native())) refuse(path);
}

Json window_record(std::int64_t count, Json content, bool truncated) {
    Json record = Json::object();
    record["count"] = count;
    record["file_content"] = std::move(content);
    if (truncated) record["truncated"] = true;
    return record;
}

Json read_bytes_window(const std::string& base, const std::string& logfile, std::int64_t log_start,
                       std::int64_t log_size, std::int64_t offset, std::int64_t limit) {
    confine_path(base, logfile);
    // A size of zero or less means the whole file from its size on disk.
    if (log_size <= 0) log_size = os::file_size(logfile);
    // An offset at or past the end gives null, e.g. size 100 and offset 100.
    if (offset >= log_size) return nullptr;
    py::TextFile file(logfile);
    file.seek(py::checked_add(log_start, offset)); // a negative one fails here
    __int128 n = log_size;
    // Offset and limit both 0 read the whole span; otherwise limit is clipped to the span's end,
    // e.g. size 100, offset 90, limit 50 gives n = 10. The 128-bit sum keeps offset + limit from
    // overflowing.
    if (offset != 0 || limit != 0) {
        n = limit;
        if (static_cast<__int128>(offset) + limit > log_size) n = static_cast<__int128>(log_size) - offset;
        // Keeps the cast to 64 bits below from wrapping.
        if (n > kMax) throw py::OverflowError("read size out of range");
    }
    bool cut = false;
    // The read stops at WINDOW_BYTES and sets cut when that bound stopped it.
    std::string text = file.read(static_cast<std::int64_t>(n), WINDOW_BYTES, cut);
    return window_record(log_size, std::move(text), cut);
}

bool copy_span_text(const std::string& base, const std::string& logfile, std::int64_t log_start, std::int64_t log_size,
                    const TextSink& sink, std::size_t piece_bytes) {
    confine_path(base, logfile);
    if (log_size <= 0) log_size = os::file_size(logfile);
    // A span still empty after taking the file size hands nothing and gives false.
    if (log_size <= 0) return false;
    py::TextFile file(logfile);
    file.seek(log_start);
    // Characters still wanted; a piece cut by its bytes is followed by the next one.
    for (std::int64_t left = log_size; left > 0;) {
        bool cut = false;
        // Reads at most `left` characters within `piece_bytes`; cut tells whether the byte bound,
        // not the span, ended the piece.
        const std::string piece = file.read(left, piece_bytes, cut);
        if (piece.empty()) break;
        sink(piece);
        // An uncut piece means the span or the file ended, so no further read is needed.
        if (!cut) break;
        // Counted in characters, not bytes: with 10 left and a 4-character piece, 6 remain.
        left -= static_cast<std::int64_t>(py::utf8_length(piece));
    }
    return true;
}

Json read_lines_window(const std::string& base, const std::string& logfile, std::optional<std::int64_t> offset,
                       std::optional<std::int64_t> limit, std::int64_t log_start, std::int64_t log_size,
                       std::shared_ptr<const LineIndex> index) {
    confine_path(base, logfile);
    py::TextFile file(logfile);
    file.seek(log_start);

    // With only one of offset and limit given, the whole span is read first so its errors come
    // first, then a TypeError in Python's int + None wording.
    if (offset.has_value() != limit.has_value()) {
        // The window step comes after the span is read, so a bad span fails first.
        SpanLines lines(file, log_size);
        std::string none;
        // A bound of 0 keeps no text; the loop only walks the span until no bytes remain.
        while (lines.next(none, 0).bytes > 0) {}
        if (offset) throw py::TypeError("unsupported operand type(s) for +: 'int' and 'NoneType'");
        throw py::TypeError("unsupported operand type(s) for +: 'NoneType' and 'int'");
    }
    // With neither given, the window text stops at its bound but the count keeps going to the last
    // line.
    if (!offset) {
        // Every line is counted, also those past the bound.
        WindowText window;
        std::int64_t count = 0;
        SpanLines lines(file, log_size);
        while (lines.next(window)) ++count;
        return window_record(count, std::move(window.text), window.cut);
    }
    if (!index) index = std::make_shared<const LineIndex>(index_span(file, log_size));
    // Saturates instead of overflowing when offset + limit passes the 64-bit maximum.
    const std::int64_t stop = py::saturating_add(*offset, *limit);
    const auto [begin, end] = py::slice_bounds(static_cast<std::size_t>(index->count), *offset, stop);
    WindowText window = read_indexed(file, *index, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
    // The count is the span's total line count, not the window's.
    return window_record(index->count, std::move(window.text), window.cut);
}

} // namespace tevik::log::commands
