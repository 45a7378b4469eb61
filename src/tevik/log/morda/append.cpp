/*
 * Streams a source file into a log stream in pieces cut at the last line end read so far, and
 * compares files by device and inode. copy_lines keeps the unwritten tail in `pending` between
 * reads and writes what is left once the source ends. The same_file overloads stat both sides and
 * compare the resulting identities.
 */
#include "tevik/log/morda/append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log::append {

namespace {

// Bytes asked of each read; the buffer is allocated once per copy at this size.
constexpr std::size_t kRead = 64 * 1024;
// A block waits for its line end up to this size.
constexpr std::size_t kLongestBlock = 1024 * 1024;

bool same(const struct stat& a, const struct stat& b) { return os::FileId::of(a) == os::FileId::of(b); }

} // namespace

void copy_lines(const std::string& source, logging::Stream& destination) {
    const os::UniqueFd fd = os::open_or_raise(source, O_RDONLY | O_CLOEXEC);
    std::string pending;
    auto buffer = std::make_unique<char[]>(kRead);
    for (;;) {
        const ssize_t n = os::read_some(fd.get(), buffer.get(), kRead);
        if (n < 0) py::raise_os_error(errno, source);
        if (n == 0) break;
        pending.append(buffer.get(), static_cast<std::size_t>(n));
        // Only the last newline counts: with pending "a\nb\nc", end is 3, "a\nb\n" goes out in one
        // write and "c" waits for more input.
        auto end = pending.rfind('\n');
        if (end != std::string::npos) {
            destination.write(std::string_view(pending).substr(0, end + 1));
            pending.erase(0, end + 1);
        }
        while (pending.size() >= kLongestBlock) {
            destination.write(std::string_view(pending).substr(0, kLongestBlock));
            pending.erase(0, kLongestBlock);
        }
    }
    if (!pending.empty()) destination.write(pending);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same(sa, sb);
}

bool same_file(const std::string& path, const logging::Stream& stream) {
    struct stat sp {
    }, ss{};
    if (::stat(path.c_str(), &sp) != 0) return false;
    // An open descriptor is examined directly, so a renamed file still matches; a negative
    // descriptor falls back to the stream's name.
    if (auto* file = dynamic_cast<const logging::UnbufferedFileStream*>(&stream); file && file->fd() >= 0)
        return ::fstat(file->fd(), &ss) == 0 && same(sp, ss);
    auto name = stream.name();
    return name && ::stat(name->c_str(), &ss) == 0 && same(sp, ss);
}

} // namespace tevik::log::append
