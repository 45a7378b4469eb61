/*
 * Wraps open, write, read and close so that a failure raises OSError with the errno and, where
 * known, the file name. write_all and read_file loop over the single EINTR-retried calls of fd.hpp
 * until every byte is written or the end of the file is read.
 */
#include "tevik/os/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "tevik/py/errors.hpp"

namespace tevik::os {

UniqueFd open_or_raise(const std::string& path, int flags, mode_t mode) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags, mode); }));
    if (!fd) py::raise_os_error(errno, path);
    return fd;
}

void write_all(int fd, std::string_view bytes, std::optional<std::string_view> filename) {
    while (!bytes.empty()) {
        const ssize_t wrote = write_some(fd, bytes.data(), bytes.size());
        if (wrote < 0) py::raise_os_error(errno, filename);
        // A short write, say 3000 of 8192 bytes, drops only those 3000, and the loop writes the
        // remaining 5192.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

std::string read_file(const std::string& path) {
    const UniqueFd fd = open_or_raise(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) py::raise_os_error(errno, path);
    if (S_ISDIR(st.st_mode)) py::raise_os_error(EISDIR, path);
    // The size is a hint: a file that grows meanwhile is read to its end all the same.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::string bytes;
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size) + kChunk);
    for (;;) {
        const std::size_t have = bytes.size();
        // Grows by one chunk, reads into its tail, then shrinks to what arrived, so the string
        // never keeps unread bytes.
        bytes.resize(have + kChunk);
        const ssize_t got = read_some(fd.get(), bytes.data() + have, kChunk);
        if (got < 0) py::raise_os_error(errno, path);
        bytes.resize(have + static_cast<std::size_t>(got));
        if (got == 0) return bytes;
    }
}

void close_or_raise(UniqueFd& fd, std::optional<std::string_view> filename) {
    if (const int error = fd.close()) py::raise_os_error(error, filename);
}

Pipe::Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) py::raise_os_error(errno);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
}

} // namespace tevik::os
