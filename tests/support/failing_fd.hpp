#pragma once
// A scratch file whose reads and writes fail on cue, for the retry and failure paths of code
// that goes through os's helpers (os::read_some, pread_some, write_some and what uses them).
//
//   FailingFd fd(/*fail_at_call=*/2, EINTR, "one\ntwo\n"); // the second call is interrupted
//   EXPECT_EQ(py::TextFile(fd.path()).read(), "one\ntwo\n");  // and retried
//   EXPECT_EQ(fd.calls(), 3);
//
// Every descriptor open on the file counts, also the ones the code under test opens by path.
// One FailingFd at a time.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>

#include "tevik/os/fd.hpp"

namespace tevik::testing {

class FailingFd {
public:
    // The calls on the file are numbered from 1; the call numbered `fail_at_call` fails with
    // `error` (-1 and errno), and so do the `times - 1` calls after it. The file holds `content`.
    FailingFd(int fail_at_call, int error, std::string_view content = {}, int times = 1);
    ~FailingFd();
    FailingFd(const FailingFd&) = delete;
    FailingFd& operator=(const FailingFd&) = delete;

    const std::string& path() const { return path_; }
    // A descriptor on the file open for reading and writing, at offset 0.
    int get() const { return fd_.get(); }
    // The read, pread and write calls made on the file so far, failed ones included.
    int calls() const { return calls_.load(); }
    // What the file holds now.
    std::string content() const;

private:
    static ssize_t read(int fd, void* into, std::size_t size);
    static ssize_t pread(int fd, void* into, std::size_t size, off_t offset);
    static ssize_t write(int fd, const void* from, std::size_t size);
    // Counts a call on `fd` when it is open on the file; true when this call must fail.
    bool fails(int fd);

    std::string path_;
    os::UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int fail_at_;
    int error_;
    int times_;
    std::atomic<int> calls_{0};
    os::SystemCalls saved_;
};

} // namespace tevik::testing
