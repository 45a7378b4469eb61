#pragma once
// One owner for a file descriptor, and the one retry policy for system calls that a signal
// interrupts. Header-only and free of other layers, so that every layer (py's text file too)
// uses it.
//
//   os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) py::raise_os_error(errno, path);
//   char buffer[4096];
//   const ssize_t got = os::read_some(fd.get(), buffer, sizeof buffer); // EINTR retried
//   if (got < 0) py::raise_os_error(errno, path);
//
//   const pid_t done = os::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
//
// Writing whole buffers and reading directories, with failures raised as OSError, are in
// io.hpp and directory.hpp.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace tevik::os {

// Owns one descriptor and closes it when it goes. Moves, never copies. -1 is "none".
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (its failure ignored) and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now: 0, or the errno of a failure the system reports only at close (a delayed
    // write error). The descriptor is gone either way. EINTR counts as closed: close is never
    // retried, because on Linux the number may already belong to another open.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

// Calls `call` again while it fails with EINTR (returns -1 with errno EINTR); returns the
// first other result, errno intact.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// The system calls behind read_some, pread_some and write_some. Only tests replace them
// (tests/support/failing_fd.hpp), to reach the retry and failure paths without luck; set
// them before the threads that read through them start.
struct SystemCalls {
    ssize_t (*read)(int fd, void* into, std::size_t size) = ::read;
    ssize_t (*pread)(int fd, void* into, std::size_t size, off_t offset) = ::pread;
    ssize_t (*write)(int fd, const void* from, std::size_t size) = ::write;
};
inline SystemCalls system_calls;

// One read, write or positioned read of at most `size` bytes, EINTR retried: the bytes done
// (0 at the end of a file for the reads), or -1 with errno set.
inline ssize_t read_some(int fd, void* into, std::size_t size) {
    return retry_eintr([&] { return system_calls.read(fd, into, size); });
}
inline ssize_t pread_some(int fd, void* into, std::size_t size, off_t offset) {
    return retry_eintr([&] { return system_calls.pread(fd, into, size, offset); });
}
inline ssize_t write_some(int fd, const void* from, std::size_t size) {
    return retry_eintr([&] { return system_calls.write(fd, from, size); });
}

// Why `fd` may not be read as a file: 0 for a regular file, EISDIR for a directory, EINVAL
// for anything else (a FIFO, a device or a socket may block or never end), or fstat's errno.
// Open such a file with O_NONBLOCK before asking, so that a FIFO is not waited on.
inline int not_regular_error(int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

} // namespace tevik::os
