#include "tevik/py/textfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "tevik/py/errors.hpp"

namespace tevik::py {
namespace {

// Bytes read per system call; never a size taken from a caller.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// Incremental strict UTF-8 decoder that only validates and counts code points, so a
// sequence split across two chunks decodes the same as in one piece.
struct Utf8Decoder {
    int need = 0;                       // continuation bytes still expected
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the next continuation byte
    unsigned char lead = 0;             // lead byte of the pending sequence
    std::int64_t lead_pos = 0;          // its absolute position
    std::int64_t chars = 0;
    const char* error = nullptr; // reason of the first failure
    unsigned char bad_byte = 0;
    std::int64_t bad_pos = 0;

    // Feeds data[0..n) found at absolute position `at`, stopping once `limit` code points
    // are complete. Returns the bytes consumed; on a failure `error` is set.
    std::size_t feed(const unsigned char* data, std::size_t n, std::int64_t at, std::int64_t limit = kNoLimit) {
        std::size_t i = 0;
        while (i < n) {
            if (need == 0) {
                if (chars >= limit) break;
                // Runs of ASCII dominate logs: check eight bytes at a time.
                while (n - i >= 8 && limit - chars >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, data + i, 8);
                    if (word & 0x8080808080808080ULL) break;
                    i += 8;
                    chars += 8;
                }
                if (i >= n || chars >= limit) break;
                const unsigned char b = data[i];
                if (b < 0x80) {
                    ++chars;
                    ++i;
                    continue;
                }
                lead = b;
                lead_pos = at + static_cast<std::int64_t>(i);
                lo = 0x80;
                hi = 0xBF;
                if (b >= 0xC2 && b <= 0xDF) {
                    need = 1;
                } else if (b == 0xE0) {
                    need = 2;
                    lo = 0xA0; // no overlongs
                } else if (b == 0xED) {
                    need = 2;
                    hi = 0x9F; // no surrogates
                } else if (b >= 0xE1 && b <= 0xEF) {
                    need = 2;
                } else if (b == 0xF0) {
                    need = 3;
                    lo = 0x90; // no overlongs
                } else if (b >= 0xF1 && b <= 0xF3) {
                    need = 3;
                } else if (b == 0xF4) {
                    need = 3;
                    hi = 0x8F; // nothing above U+10FFFF
                } else {
                    fail("invalid start byte");
                    return i;
                }
                ++i;
            } else {
                const unsigned char b = data[i];
                if (b < lo || b > hi) {
                    fail("invalid continuation byte");
                    return i;
                }
                lo = 0x80;
                hi = 0xBF;
                ++i;
                if (--need == 0) ++chars;
            }
        }
        return i;
    }

    // End of the data: a pending sequence is truncated.
    void finish() {
        if (need != 0 && error == nullptr) fail("unexpected end of data");
    }

    void fail(const char* reason) {
        error = reason;
        bad_byte = lead;
        bad_pos = lead_pos;
    }

    [[noreturn]] void raise() const {
        char text[128];
        std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %lld: %s",
                      static_cast<unsigned>(bad_byte), static_cast<long long>(bad_pos), error);
        throw ValueError(text);
    }
};

} // namespace

std::size_t utf8_length(std::string_view text) {
    Utf8Decoder d;
    d.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0);
    d.finish();
    if (d.error) d.raise();
    return static_cast<std::size_t>(d.chars);
}

struct IncrementalTextDecoder::State {
    Utf8Decoder utf8;
    std::int64_t position = 0; // bytes fed so far
    std::string held;          // the start of a sequence that the next piece completes
    bool carriage_return = false;
};

IncrementalTextDecoder::IncrementalTextDecoder() : state_(std::make_unique<State>()) {}
IncrementalTextDecoder::~IncrementalTextDecoder() = default;

std::string IncrementalTextDecoder::decode(std::string_view bytes) {
    auto& s = *state_;
    s.utf8.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), s.position);
    if (s.utf8.error) s.utf8.raise();
    s.position += static_cast<std::int64_t>(bytes.size());
    std::string data = std::move(s.held);
    data.append(bytes);
    s.held.clear();
    if (s.utf8.need > 0) {
        const auto keep = static_cast<std::size_t>(s.position - s.utf8.lead_pos);
        s.held = data.substr(data.size() - keep);
        data.resize(data.size() - keep);
    }
    if (std::exchange(s.carriage_return, false)) data.insert(0, 1, '\r');
    if (!data.empty() && data.back() == '\r') {
        s.carriage_return = true;
        data.pop_back();
    }
    // Most text holds no "\r" at all: it goes as it came.
    const std::size_t first = data.find('\r');
    if (first == std::string::npos) return data;
    std::string text;
    text.reserve(data.size());
    text.append(data, 0, first);
    for (std::size_t i = first; i < data.size(); ++i) {
        if (data[i] != '\r') {
            text += data[i];
            continue;
        }
        text += '\n';
        if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    }
    return text;
}

std::size_t utf8_cut(std::string_view text) {
    std::size_t lead = text.size(); // one past the last byte that begins a character
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return 0;
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return lead - 1 + length > text.size() ? lead - 1 : text.size();
}

bool is_valid_utf8(std::string_view text) {
    Utf8Decoder d;
    d.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0);
    d.finish();
    return d.error == nullptr;
}

// Opened without waiting, and only as a regular file: a FIFO without a writer would hold a
// worker of the pool in open() until one came, and a device may block or never end.
TextFile::TextFile(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (!fd_) raise_os_error(errno, path);
    if (const int error = os::not_regular_error(fd_.get())) raise_os_error(error, path);
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) raise_os_error(errno, path);
    buf_ = std::make_unique_for_overwrite<char[]>(kChunk);
}

void TextFile::close() {
    fd_.reset();
    buf_.reset();
    pos_ = end_ = 0;
}

void TextFile::check_open() const {
    if (!fd_) throw ValueError("I/O operation on closed file.");
}

void TextFile::seek(std::int64_t byte_offset) {
    check_open();
    if (byte_offset < 0) throw ValueError("negative seek position " + std::to_string(byte_offset));
    // Inside the buffer: keep what was read already.
    if (byte_offset >= buf_off_ && byte_offset <= buf_off_ + static_cast<std::int64_t>(end_)) {
        pos_ = static_cast<std::size_t>(byte_offset - buf_off_);
        return;
    }
    buf_off_ = byte_offset;
    pos_ = end_ = 0;
}

std::int64_t TextFile::tell() const {
    check_open();
    return buf_off_ + static_cast<std::int64_t>(pos_);
}

// Refills an exhausted buffer with the next chunk; false at the end of the file.
bool TextFile::fill() {
    buf_off_ += static_cast<std::int64_t>(end_);
    pos_ = end_ = 0;
    const ssize_t got = os::pread_some(fd_.get(), buf_.get(), kChunk, static_cast<off_t>(buf_off_));
    if (got < 0) raise_os_error(errno, path_);
    end_ = static_cast<std::size_t>(got);
    return got > 0;
}

std::string TextFile::read(std::int64_t n) {
    bool cut = false;
    return read(n, std::numeric_limits<std::size_t>::max(), cut);
}

std::string TextFile::read(std::int64_t n, std::size_t max_bytes, bool& cut) {
    check_open();
    cut = false;
    const std::int64_t start = tell();
    const std::int64_t limit = n < 0 ? kNoLimit : n;
    std::string out;
    Utf8Decoder d;
    while (d.need != 0 || d.chars < limit) {
        if (available() == 0 && !fill()) {
            d.finish();
            break;
        }
        if (out.size() == max_bytes) {
            // More is there but the bytes are spent: a character begun is left for later.
            const std::size_t begun = d.need == 0 ? 0 : static_cast<std::size_t>(tell() - d.lead_pos);
            out.resize(out.size() - begun);
            seek(tell() - static_cast<std::int64_t>(begun));
            cut = true;
            break;
        }
        const auto* data = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
        const std::size_t take = std::min(available(), max_bytes - out.size());
        const std::size_t used = d.feed(data, take, buf_off_ + static_cast<std::int64_t>(pos_), limit);
        if (d.error) break;
        out.append(buf_.get() + pos_, used);
        pos_ += used;
    }
    if (d.error) {
        // A failed read consumes nothing.
        seek(start);
        d.raise();
    }
    return out;
}

std::int64_t TextFile::read_line_into(std::string& out) {
    return read_line_capped(out, std::numeric_limits<std::size_t>::max()).chars;
}

LineRead TextFile::read_line_capped(std::string& out, std::size_t max_bytes) {
    check_open();
    const std::int64_t start = tell();
    const std::size_t base = out.size();
    LineRead line;
    std::size_t kept = 0;
    Utf8Decoder d;
    for (;;) {
        if (available() == 0 && !fill()) {
            d.finish();
            break;
        }
        const char* begin = buf_.get() + pos_;
        const void* nl = std::memchr(begin, '\n', available());
        const std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : available();
        d.feed(reinterpret_cast<const unsigned char*>(begin), len, buf_off_ + static_cast<std::int64_t>(pos_));
        if (d.error) break;
        const std::size_t keep = std::min(len, max_bytes - kept);
        out.append(begin, keep);
        kept += keep;
        line.bytes += static_cast<std::int64_t>(len);
        pos_ += len;
        if (nl) {
            line.ended = true;
            break;
        }
    }
    if (d.error) {
        out.resize(base);
        seek(start);
        d.raise();
    }
    line.chars = d.chars;
    line.cut = static_cast<std::int64_t>(kept) < line.bytes;
    if (line.cut) out.resize(base + utf8_cut(std::string_view(out).substr(base)));
    return line;
}

std::string TextFile::readline() {
    check_open();
    const std::int64_t start = tell();
    std::string line;
    try {
        read_line_into(line);
    } catch (const ValueError&) {
        seek(start);
        throw;
    }
    return line;
}

std::optional<std::string> TextFile::next_line() {
    std::string line = readline();
    if (line.empty()) return std::nullopt;
    return line;
}

std::int64_t TextFile::read_line_block(std::string& out, std::size_t max_bytes, std::size_t longest) {
    check_open();
    const std::int64_t start = tell();
    const std::size_t base = out.size();
    std::size_t have = 0; // bytes read after `base`
    std::size_t lines_end = 0;
    bool at_end = false;
    // Straight from the file into `out`: the lines are wanted whole, not through the buffer.
    while (!at_end && lines_end == 0) {
        const std::size_t want = std::max<std::size_t>(max_bytes, 1);
        out.resize(base + have + want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = os::pread_some(fd_.get(), out.data() + base + have + got, want - got,
                                             static_cast<off_t>(start + static_cast<std::int64_t>(have + got)));
            if (n < 0) {
                const int error = errno;
                out.resize(base);
                raise_os_error(error, path_);
            }
            if (n == 0) {
                at_end = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        have += got;
        const std::string_view read(out.data() + base, have);
        const std::size_t last = read.rfind('\n');
        lines_end = at_end ? have : last == std::string_view::npos ? 0 : last + 1;
        const std::size_t first = read.find('\n');
        if ((first == std::string_view::npos ? have : first + 1) > longest) {
            out.resize(base);
            return -1;
        }
    }
    out.resize(base + lines_end);
    Utf8Decoder d;
    d.feed(reinterpret_cast<const unsigned char*>(out.data() + base), lines_end, start);
    d.finish();
    if (d.error) {
        out.resize(base);
        d.raise();
    }
    seek(start + static_cast<std::int64_t>(lines_end));
    return d.chars;
}

std::vector<std::string> TextFile::readlines(std::int64_t hint) {
    check_open();
    const std::int64_t start = tell();
    std::vector<std::string> lines;
    std::int64_t total = 0;
    try {
        for (;;) {
            std::string line;
            total += read_line_into(line);
            if (line.empty()) break;
            lines.push_back(std::move(line));
            if (hint > 0 && total > hint) break;
        }
    } catch (const ValueError&) {
        seek(start);
        throw;
    }
    return lines;
}

} // namespace tevik::py
