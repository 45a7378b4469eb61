/*
 * Swaps os::system_calls for static hooks that pass each read, pread and write on through the
 * saved table, except the calls on the scratch file that are due to fail. The file is known by
 * device and inode, so descriptors the code under test opens by path count too. One global pointer
 * holds the instance in force: the constructor claims it and installs the hooks, and the
 * destructor restores the table before letting it go.
 */
#include "support/failing_fd.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "support/files.hpp"

namespace tevik::testing {
namespace {

std::atomic<FailingFd*> active{nullptr};

} // namespace

FailingFd::FailingFd(int fail_at_call, int error, std::string_view content, int times)
    : fail_at_(fail_at_call), error_(error), times_(times) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tevik-failing-XXXXXX").string();
    fd_.reset(::mkstemp(pattern.data()));
    if (!fd_) throw std::runtime_error("mkstemp failed for " + pattern);
    path_ = pattern;
    write_file(path_, content);
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) throw std::runtime_error("fstat failed for " + path_);
    dev_ = status.st_dev;
    ino_ = status.st_ino;
    FailingFd* none = nullptr;
    // Claimed only after the file exists, so a second instance throws instead of stacking hooks.
    if (!active.compare_exchange_strong(none, this)) throw std::logic_error("one FailingFd at a time");
    saved_ = os::system_calls;
    os::system_calls = {&FailingFd::read, &FailingFd::pread, &FailingFd::write};
}

FailingFd::~FailingFd() {
    os::system_calls = saved_;
    active.store(nullptr);
    ::unlink(path_.c_str());
}

std::string FailingFd::content() const { return read_file(path_); }

bool FailingFd::fails(int fd) {
    struct stat status {};
    // Descriptors on other files are neither counted nor failed.
    if (::fstat(fd, &status) != 0 || status.st_dev != dev_ || status.st_ino != ino_) return false;
    const int call = ++calls_;
    // With fail_at 2 and times 1, call 2 fails (2 is not below 2 nor at least 3), while call 3
    // passes.
    if (call < fail_at_ || call >= fail_at_ + times_) return false;
    errno = error_;
    return true;
}

ssize_t FailingFd::read(int fd, void* into, std::size_t size) {
    FailingFd* self = active.load();
    if (self != nullptr && self->fails(fd)) return -1;
    // Forwards through the saved table, so hooks installed before this one still apply.
    return self != nullptr ? self->saved_.read(fd, into, size) : ::read(fd, into, size);
}

ssize_t FailingFd::pread(int fd, void* into, std::size_t size, off_t offset) {
    FailingFd* self = active.load();
    if (self != nullptr && self->fails(fd)) return -1;
    return self != nullptr ? self->saved_.pread(fd, into, size, offset) : ::pread(fd, into, size, offset);
}

ssize_t FailingFd::write(int fd, const void* from, std::size_t size) {
    FailingFd* self = active.load();
    if (self != nullptr && self->fails(fd)) return -1;
    return self != nullptr ? self->saved_.write(fd, from, size) : ::write(fd, from, size);
}

} // namespace tevik::testing
