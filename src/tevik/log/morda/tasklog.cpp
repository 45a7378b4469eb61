/*
 * Runs the task log handler's file lifecycle: opening, switching, appending other logs and
 * closing. The stream is held in an atomic pointer and is replaced under the handler's guard.
 * changeFile flushes and closes the old stream before opening the new one. If that open fails, the
 * handler drops records until a later changeFile succeeds. An empty log name writes to /dev/null.
 */
#include "tevik/log/morda/tasklog.hpp"

#include <unistd.h>

#include <cstdio>

#include "tevik/log/morda/append.hpp"
#include "tevik/log/morda/formatters.hpp"
#include "tevik/logging/stream.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"

namespace tevik::log {

namespace posixpath = py::posixpath;

namespace {

// Example: "~/x.log" becomes an absolute path under the home directory; other relative names
// resolve against the current directory.
std::string resolved(const std::string& name) { return posixpath::abspath(posixpath::expanduser(name)); }

} // namespace

TaskLogHandler::TaskLogHandler(std::optional<std::string> logfile_, std::string mode_,
                               std::optional<std::string> encoding_, bool coloured_)
    : mode(std::move(mode_)), encoding(std::move(encoding_)) {
    if (!logfile_ || logfile_->empty()) {
        logfile.clear();
        // Without a file, logdir is the current directory, which becomes the base for later
        // relative names.
        logdir = posixpath::abspath("");
    } else {
        logfile = resolved(*logfile_);
        // logdir comes from the name as given rather than the resolved path, so a relative name
        // yields a relative directory.
        logdir = posixpath::dirname(*logfile_);
    }
    // The first history entry is the resolved name, or empty without a file; changeFile appends
    // names as they were passed.
    history.emplace_back(logfile);
    stream_.store(_open());
    set_name("TaskLog-" + logfile);
    coloured(coloured_);
}

void TaskLogHandler::coloured(bool value) {
    _coloured = value;
    if (value)
        setFormatter(std::make_shared<ColouredTaskLogFormatter>());
    else
        setFormatter(std::make_shared<TaskLogFormatter>());
}

std::shared_ptr<logging::Stream> TaskLogHandler::_open() {
    logging::check_encoding(encoding);
    // An empty name opens /dev/null, so the handler still has a stream to write to.
    return std::make_shared<logging::UnbufferedFileStream>(logfile.empty() ? "/dev/null" : logfile, mode);
}

void TaskLogHandler::changeFile(const std::optional<std::string>& logfile_) {
    auto hold = guard();
    if (auto old = stream_.load()) {
        old->flush();
        old->close();
    }
    if (!logfile_ || logfile_->empty()) {
        logfile.clear();
    } else if (posixpath::isabs(*logfile_)) {
        logfile = resolved(*logfile_);
        logdir = posixpath::dirname(*logfile_);
    } else {
        // Relative names are joined to the current logdir and leave logdir unchanged: with logdir
        // "/var/log/t", "child.log" becomes "/var/log/t/child.log".
        logfile = posixpath::join(logdir, *logfile_);
    }
    history.push_back(logfile_);
    try {
        stream_.store(_open());
    } catch (const std::exception& e) {
        // Without a file the records have nowhere to go: drop them rather than report a
        // logging error for each, and say so once.
        stream_.store(nullptr);
        // emit checks this flag first and returns, so records are skipped instead of reaching a
        // null stream.
        dropping_ = true;
        try {
            logging::stderr_stream()->write(get_name() + ": cannot open the task log: " + py::describe(e) +
                                            "; its records are dropped until changeFile succeeds\n");
        } catch (...) {}
        // The open error still reaches the caller after the note on standard error.
        throw;
    }
    dropping_ = false;
    set_name("TaskLog-" + logfile);
}

void TaskLogHandler::emit(logging::LogRecord& record) {
    if (dropping_) return;
    StreamHandler::emit(record);
}

void TaskLogHandler::concatenateLog(const std::string& logfile_, bool delete_) {
    auto hold = guard();
    auto s = stream_.load();
    if (!s) throw py::TypeError("'NoneType' object has no attribute 'write'");
    // Copying the handler's own file into itself would never end well; removing it after
    // would lose the task log.
    if (append::same_file(logfile_, *s)) return;
    append::copy_lines(logfile_, *s);
    // A child forked before the next record must not find the copied text still buffered.
    s->flush();
    // unlink runs only after the copy and flush have returned, so a copy that raises leaves the
    // source file in place.
    if (delete_ && ::unlink(logfile_.c_str()) != 0) py::raise_os_error(errno, logfile_);
}

void TaskLogHandler::close() {
    auto hold = guard();
    if (auto s = stream_.load()) {
        s->flush();
        s->close();
        // Clearing the pointer makes a later concatenateLog raise TypeError and lets changeFile
        // skip the stream that is already closed.
        stream_.store(nullptr);
    }
    StreamHandler::close();
}

} // namespace tevik::log
