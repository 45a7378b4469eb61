#pragma once
// Handlers deliver records: each has a level, filters, a formatter and its own re-entrant
// lock, held while it emits. Named handlers can be looked up by name.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tevik/logging/formatter.hpp"
#include "tevik/logging/levels.hpp"
#include "tevik/logging/stream.hpp"

namespace tevik::logging {

class Handler;
namespace detail {
void reinit_locks_after_fork();
}

// When false, handleError reports nothing.
inline std::atomic<bool> raiseExceptions{true};

class Handler : public Filterer, public std::enable_shared_from_this<Handler> {
public:
    explicit Handler(int level = NOTSET);
    ~Handler() override;

    std::string get_name() const;
    // Names the handler; a non-empty name registers it for getHandlerByName.
    void set_name(const std::string& name);

    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    void setLevel(const std::string& level) { level_ = checkLevel(level); }

    std::shared_ptr<Formatter> formatter() const { return formatter_.load(); }
    void setFormatter(std::shared_ptr<Formatter> formatter) { formatter_.store(std::move(formatter)); }

    // Python's lock pair, library API for handlers written elsewhere; the code here uses guard().
    void acquire() { lock_.lock(); }
    void release() { lock_.unlock(); }
    [[nodiscard]] std::unique_lock<std::recursive_mutex> guard() { return std::unique_lock(lock_); }

    // With the handler's formatter, else a plain Formatter().
    virtual std::string format(LogRecord& record);
    virtual void emit(LogRecord& record) = 0;
    // Filters the record and emits it under the lock; false when a filter refused it.
    virtual bool handle(LogRecord& record);
    virtual void flush() {}
    // Unregisters the name; subclasses release their resources too.
    virtual void close();
    // Called from a catch block while emitting: reports the failure on the process's
    // stderr and never throws.
    virtual void handleError(LogRecord& record) noexcept;

    bool closed() const { return closed_; }

private:
    friend void detail::reinit_locks_after_fork();
    std::atomic<int> level_;
    std::atomic<std::shared_ptr<Formatter>> formatter_;
    std::recursive_mutex lock_;
    std::string name_;
    std::atomic<bool> closed_{false};
};

std::shared_ptr<Handler> getHandlerByName(const std::string& name);
// Library API, as in Python; nothing in this repository lists the names.
std::vector<std::string> getHandlerNames();

class StreamHandler : public Handler {
public:
    // No stream: the process's stderr at construction.
    explicit StreamHandler(std::shared_ptr<Stream> stream = nullptr);

    // The stream written to; read at every write and flush.
    virtual std::shared_ptr<Stream> stream() const { return stream_.load(); }
    // Flushes and replaces the stream; returns the old one, or none when it is the same.
    std::shared_ptr<Stream> setStream(std::shared_ptr<Stream> stream);

    // Writes format(record) and the terminator, then flushes.
    void emit(LogRecord& record) override;
    void flush() override;

    std::string terminator = "\n";

protected:
    std::atomic<std::shared_ptr<Stream>> stream_;
};

// Writes to whatever the process's stderr is when it writes: the last-resort handler.
class StderrHandler : public StreamHandler {
public:
    explicit StderrHandler(int level = NOTSET);
    std::shared_ptr<Stream> stream() const override { return stderr_stream(); }
};

// Used when a record finds no handler on its logger chain; none disables it.
std::shared_ptr<Handler> lastResort();
void setLastResort(std::shared_ptr<Handler> handler);

class FileHandler : public StreamHandler {
public:
    // Opens (unless `delay`) the absolute form of `filename`. Text is written as UTF-8; the
    // only encodings accepted are utf-8 spellings.
    explicit FileHandler(const std::string& filename, std::string mode = "a",
                         std::optional<std::string> encoding = "utf-8", bool delay = false);

    // Opens the file on first use when delayed (not again after close in mode "w").
    void emit(LogRecord& record) override;
    void close() override;

    const std::string baseFilename;
    const std::string mode;
    const std::optional<std::string> encoding;
    const bool delay;

protected:
    virtual std::shared_ptr<Stream> _open();
};

class NullHandler : public Handler {
public:
    bool handle(LogRecord&) override { return true; }
    void emit(LogRecord&) override {}
};

namespace detail {
// Every live handler owned by a shared_ptr, oldest first.
std::vector<std::shared_ptr<Handler>> all_handlers();
// In the child of a fork: fresh locks for the framework and every handler, since a thread
// that no longer exists may have held one when the process forked.
void reinit_locks_after_fork();
// Every live handler owned by a shared_ptr, oldest first; the registry forgets them all
// (names included), as configuration does before it closes them.
std::vector<std::shared_ptr<Handler>> take_all_handlers();
} // namespace detail

} // namespace tevik::logging
