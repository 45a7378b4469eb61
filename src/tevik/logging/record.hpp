#pragma once
// The log record: one log call's data. Subclasses add fields (override field() and clone())
// and are made for every call once installed with setLogRecordFactory.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"

namespace tevik::logging {

class LogRecord {
public:
    // `args` is the tuple of %-arguments (an array); a tuple holding only a non-empty map
    // becomes that map, for %(key)s messages.
    LogRecord(std::string name, int level, std::string pathname, int lineno, std::string msg, Json args,
              std::exception_ptr exc_info, std::string funcName = {},
              std::optional<std::string> stack_info = std::nullopt);
    virtual ~LogRecord() = default;
    LogRecord(const LogRecord&) = default;
    LogRecord& operator=(const LogRecord&) = default;

    // A copy of the same class.
    virtual std::shared_ptr<LogRecord> clone() const;

    // msg, or msg % args when there are arguments.
    virtual std::string getMessage() const;

    // A field by name, as a line template reads it: the typed fields, `message` and `asctime`
    // once set, then the dynamic ones in `extra`. None when the record has no such field.
    virtual std::optional<Json> field(std::string_view key) const;

    std::string name;
    std::string msg;
    Json args;
    int levelno;
    std::string levelname;
    std::string pathname;
    std::string filename;
    std::string module;
    int lineno;
    std::string funcName;
    double created;         // epoch seconds
    double msecs;           // millisecond part of `created`
    double relativeCreated; // milliseconds since the framework was first used
    std::int64_t process;
    std::string processName;
    std::uint64_t thread;
    std::string threadName;
    std::exception_ptr exc_info;
    std::optional<std::string> exc_text;
    std::optional<std::string> stack_info;
    // Set by Formatter::format.
    std::optional<std::string> message;
    std::optional<std::string> asctime;
    // Dynamic fields: a log call's extra fields and those set by formatters.
    Json extra = Json::object();
};

using LogRecordFactory = std::function<std::shared_ptr<LogRecord>(
    std::string name, int level, std::string pathname, int lineno, std::string msg, Json args,
    std::exception_ptr exc_info, std::string funcName, std::optional<std::string> stack_info)>;

// The factory that makes every logger's records, for the whole process. An empty factory
// puts the plain LogRecord back.
void setLogRecordFactory(LogRecordFactory factory);
LogRecordFactory getLogRecordFactory();

// "Kind: text" of an exception (the type and the text are all a record keeps of it).
std::string exception_text(std::exception_ptr error);

// The name of this process in records' processName: "MainProcess" until the process
// facility names a child it started.
std::string process_name();
void set_process_name(std::string name);

// getpid(), asked once per process (a fork asks again).
std::int64_t current_pid();

// The name of the calling thread: "MainThread" for the process's first thread.
std::string current_thread_name();

} // namespace tevik::logging
