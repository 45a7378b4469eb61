#pragma once
// A UTF-8 text file read the way task logs are read: positions count bytes, read sizes
// count characters, "\n" is the only line end and a bad byte sequence fails the read.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/os/fd.hpp"

namespace tevik::py {

// Number of code points; ValueError when the text is not valid UTF-8.
std::size_t utf8_length(std::string_view text);
// The start of valid UTF-8 cut anywhere (`text`): the length of it that ends at a character
// boundary, leaving out a character begun at the cut.
std::size_t utf8_cut(std::string_view text);
// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF, nothing truncated.
bool is_valid_utf8(std::string_view text);

// Text of a byte stream as it arrives (a pipe), as Python's incremental UTF-8 decoder with
// universal newlines gives it: strict UTF-8, a sequence split across pieces completed by the
// next piece, and "\r\n" or a lone "\r" turned into "\n" (a "\r" that ends a piece waits
// for the next one, which tells the two apart).
//     decoder.decode("ab\xc3") == "ab";  decoder.decode("\xa9\r") == "\u00e9";
//     decoder.decode("\ncd") == "\ncd"
class IncrementalTextDecoder {
public:
    IncrementalTextDecoder();
    ~IncrementalTextDecoder();
    IncrementalTextDecoder(const IncrementalTextDecoder&) = delete;
    IncrementalTextDecoder& operator=(const IncrementalTextDecoder&) = delete;

    // The text that `bytes` completes. ValueError ("'utf-8' codec can't decode byte 0xff in
    // position 3: invalid start byte", positions counted from the stream's start) for a
    // sequence that is not UTF-8; the decoder is of no further use then.
    std::string decode(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What TextFile::read_line_capped read of one line.
struct LineRead {
    std::int64_t chars = 0; // characters of the whole line
    std::int64_t bytes = 0; // bytes of the whole line; 0 at the end of the file
    bool cut = false;       // only the start of it was kept
    bool ended = false;     // it ends with "\n"
};

class TextFile {
public:
    // Opens a regular file for reading; FileNotFoundError when the path does not exist,
    // OSError otherwise: EISDIR for a directory, EINVAL for a FIFO or a device (refused at
    // once, never waited on).
    explicit TextFile(const std::string& path);
    TextFile(TextFile&& other) noexcept = default;
    TextFile& operator=(TextFile&& other) noexcept = default;
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    const std::string& path() const { return path_; }

    // Absolute byte position; a negative one is a ValueError. Beyond the end reads nothing.
    void seek(std::int64_t byte_offset);
    std::int64_t tell() const;

    // Up to n characters; n < 0 reads to the end of the file.
    std::string read(std::int64_t n = -1);
    // Up to n characters and at most `max_bytes` bytes: a read that the bytes stop ends at a
    // character boundary, and `cut` tells that it stopped before n characters or the end.
    std::string read(std::int64_t n, std::size_t max_bytes, bool& cut);
    // The next line with its "\n"; the last line may lack it; "" at the end of the file.
    std::string readline();
    // Whole lines until their total length in characters exceeds the hint (the line that
    // crosses it included); a hint of 0 or less reads every line.
    std::vector<std::string> readlines(std::int64_t hint = -1);
    // The next line, of which at most `max_bytes` bytes go to `out` (a longer line is cut at a
    // character boundary, without its "\n"); the rest of it is decoded and skipped, never held.
    // A bad byte anywhere in the line fails the read, which consumes nothing then.
    LineRead read_line_capped(std::string& out, std::size_t max_bytes);
    // Line iteration: empty at the end of the file.
    std::optional<std::string> next_line();
    // Whole lines in bulk, for scans that look closely at few of them: appends to `out` the
    // lines that begin within the next `max_bytes` bytes (at least one line, however long),
    // decoded as readline decodes them, and returns their characters; 0 at the end of the
    // file. A first line longer than `longest` bytes is left unread: -1 then. A bad byte
    // anywhere in the lines fails the read, which consumes nothing then.
    std::int64_t read_line_block(std::string& out, std::size_t max_bytes,
                                 std::size_t longest = std::numeric_limits<std::size_t>::max());

    // Further reads fail with ValueError; the destructor closes too.
    void close();

private:
    bool fill();
    std::size_t available() const { return end_ - pos_; }
    void check_open() const;
    // Appends the next line to out (nothing at the end of the file); returns its characters.
    std::int64_t read_line_into(std::string& out);

    std::string path_;
    os::UniqueFd fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;      // next unread byte in buf_
    std::size_t end_ = 0;      // bytes held in buf_
    std::int64_t buf_off_ = 0; // file offset of buf_[0]
};

} // namespace tevik::py
