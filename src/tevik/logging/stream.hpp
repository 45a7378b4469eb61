#pragma once
// Text streams that handlers write to, and the process's replaceable standard streams.
// Handlers compare a stream with stdout_stream()/stderr_stream() by identity (pointer).
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/os/fd.hpp"

namespace tevik::logging {

class Stream {
public:
    virtual ~Stream() = default;
    virtual void write(std::string_view text) = 0;
    virtual void flush() {}
    virtual void close() {}
    virtual bool closed() const { return false; }
    // A file's name; streams without one (in-memory ones) have none.
    virtual std::optional<std::string> name() const { return std::nullopt; }
};

// In-memory stream, for capturing output.
class StringStream : public Stream {
public:
    void write(std::string_view text) override;
    std::string str() const;

private:
    mutable std::mutex mutex_;
    std::string buffer_;
};

// A stdio file. Writing to a closed one fails with ValueError, a failed write with OSError.
class FileStream : public Stream {
public:
    // Opens `path` with a Python open mode ("a", "w", "x", optionally with "+");
    // FileNotFoundError/OSError when it cannot be opened, ValueError for a bad mode.
    FileStream(const std::string& path, const std::string& mode);
    // Wraps a file that stays open when the stream is closed (the process's own streams).
    FileStream(std::FILE* file, std::string name);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    void write(std::string_view text) override;
    void flush() override;
    void close() override;
    bool closed() const override { return closed_; }
    std::optional<std::string> name() const override { return name_; }

private:
    std::FILE* file_;
    std::string name_;
    bool owned_;
    std::atomic<bool> closed_{false};
};

// A file with no buffer of its own: every write is one write(2) (retried only for what a
// signal cut short), so records that several processes append to one file ("a" opens with
// O_APPEND) never interleave within a record. Flushing has nothing to do.
class UnbufferedFileStream : public Stream {
public:
    // Opens `path` with a Python open mode, as FileStream does.
    UnbufferedFileStream(const std::string& path, const std::string& mode);

    void write(std::string_view text) override;
    void flush() override;
    void close() override;
    bool closed() const override { return closed_; }
    std::optional<std::string> name() const override { return name_; }
    // The descriptor, -1 once closed.
    int fd() const { return closed_ ? -1 : fd_.get(); }

private:
    os::UniqueFd fd_;
    std::string name_;
    std::atomic<bool> closed_{false};
};

// Text files are UTF-8: none and the spellings of utf-8 pass, anything else is a ValueError.
void check_encoding(const std::optional<std::string>& encoding);

// The process's standard output and error; tests and hosts may replace them, and none puts
// the process's own stream back.
std::shared_ptr<Stream> stdout_stream();
std::shared_ptr<Stream> stderr_stream();
void set_stdout_stream(std::shared_ptr<Stream> stream);
void set_stderr_stream(std::shared_ptr<Stream> stream);

namespace detail {
// After a fork, in the child (see reinit_locks_after_fork).
void reinit_standard_streams_lock();
} // namespace detail

} // namespace tevik::logging
