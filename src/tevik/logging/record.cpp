/*
 * Builds log records and the per-process context they carry: timestamps, process and thread
 * identity, and the replaceable record factory. The constructor fills every derived field when a
 * record is created. It reads a cached pid and thread name, which a fork handler invalidates in
 * the child. field() later reads a record by name, and getMessage applies percent_format to msg
 * only when there are arguments.
 */
#include "tevik/logging/record.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tevik/logging/levels.hpp"
#include "tevik/logging/percent.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

namespace {

std::int64_t now_ns() {
    // Wall-clock time in nanoseconds since the epoch.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Time of the framework's first use; relativeCreated counts from here.
double start_time() {
    static const double start = static_cast<double>(now_ns()) / 1e9;
    return start;
}

// Calling start_time during this file's static initialization fixes the start at program load
// rather than at the first record.
[[maybe_unused]] const double force_start = start_time();

std::shared_ptr<LogRecord> default_factory(std::string name, int level, std::string pathname, int lineno,
                                           std::string msg, Json args, std::exception_ptr exc_info,
                                           std::string funcName, std::optional<std::string> stack_info) {
    return std::make_shared<LogRecord>(std::move(name), level, std::move(pathname), lineno, std::move(msg),
                                       std::move(args), std::move(exc_info), std::move(funcName),
                                       std::move(stack_info));
}

// The slot is allocated with new and never deleted, so no destructor runs for it at exit. Setters
// swap in a whole new shared_ptr, and readers see either the old factory or the new one.
std::atomic<std::shared_ptr<const LogRecordFactory>>& factory_slot() {
    static auto* slot = new std::atomic<std::shared_ptr<const LogRecordFactory>>(
        std::make_shared<const LogRecordFactory>(default_factory));
    return *slot;
}

// Same pattern as the factory: renaming swaps in a new immutable string.
std::atomic<std::shared_ptr<const std::string>>& process_name_slot() {
    static auto* slot =
        new std::atomic<std::shared_ptr<const std::string>>(std::make_shared<const std::string>("MainProcess"));
    return *slot;
}

} // namespace

std::string process_name() { return *process_name_slot().load(); }

void set_process_name(std::string name) {
    process_name_slot().store(std::make_shared<const std::string>(std::move(name)));
}

std::string exception_text(std::exception_ptr error) {
    // A null pointer renders the way Python prints a missing exception; anything not derived from
    // std::exception gets a fixed text.
    if (!error) return "NoneType: None";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return py::describe(e);
    } catch (...) {
        return "Exception: unknown exception";
    }
}

namespace {

// Process and thread identities are asked of the kernel once and kept: a system call costs
// microseconds on some hosts and every record needs them. A fork makes them stale, so the
// child handler of every fork (whoever forks) forgets the process's and starts a new
// generation for the threads'.
std::atomic<pid_t> cached_pid{0};
std::atomic<std::uint64_t> fork_generation{1};

void install_fork_handler() {
    // The static local's initializer runs once, so the child handler is registered a single time,
    // however many threads call this.
    static const bool installed = [] {
        pthread_atfork(nullptr, nullptr, [] {
            cached_pid.store(0, std::memory_order_relaxed);
            fork_generation.fetch_add(1, std::memory_order_relaxed);
        });
        return true;
    }();
    (void)installed;
}

struct ThreadIdentity {
    std::uint64_t generation = 0;
    std::string name;
};

} // namespace

std::int64_t current_pid() {
    install_fork_handler();
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::string current_thread_name() {
    install_fork_handler();
    thread_local ThreadIdentity cached;
    std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (cached.generation != generation) {
        // On Linux the first thread's id equals the process id, which is how MainThread is told
        // apart. After a fork the generation no longer matches, so the name is recomputed, and the
        // forking thread, now the child's only thread, becomes MainThread.
        auto tid = gettid();
        cached = {generation, tid == current_pid() ? std::string("MainThread") : "Thread-" + std::to_string(tid)};
    }
    return cached.name;
}

LogRecord::LogRecord(std::string name_, int level, std::string pathname_, int lineno_, std::string msg_, Json args_,
                     std::exception_ptr exc_info_, std::string funcName_, std::optional<std::string> stack_info_)
    : name(std::move(name_)),
      msg(std::move(msg_)),
      args(std::move(args_)),
      levelno(level),
      levelname(getLevelName(level)),
      pathname(std::move(pathname_)),
      lineno(lineno_),
      funcName(std::move(funcName_)),
      exc_info(std::move(exc_info_)),
      stack_info(std::move(stack_info_)) {
    // A single clock reading feeds created, msecs and relativeCreated, so they agree with one
    // another.
    std::int64_t ns = now_ns();
    // A one-element tuple holding a non-empty map is unwrapped: [{"a":1}] becomes {"a":1}, while
    // [{}] and [{"a":1}, 2] stay arrays.
    if (args.is_array() && args.size() == 1 && args[0].is_object() && !args[0].empty()) {
        Json only = std::move(args[0]);
        args = std::move(only);
    }
    auto slash = pathname.rfind('/');
    filename = slash == std::string::npos ? pathname : pathname.substr(slash + 1);
    auto dot = filename.rfind('.');
    // module drops only the last extension, and a name whose only dot comes first is kept whole.
    // "src/foo.tar.gz" gives filename "foo.tar.gz" and module "foo.tar", and ".hidden" stays
    // ".hidden".
    module = dot == std::string::npos || dot == 0 ? filename : filename.substr(0, dot);
    created = static_cast<double>(ns) / 1e9;
    std::int64_t in_second = ns % 1'000'000'000;
    // Floors toward the earlier second for times before the epoch: ns of -1 gives in_second
    // 999'999'999 and msecs 999.
    if (in_second < 0) in_second += 1'000'000'000;
    // Integer division keeps whole milliseconds only: 123'456'789 ns into the second gives 123.
    msecs = static_cast<double>(in_second / 1'000'000);
    relativeCreated = (created - start_time()) * 1000.0;
    thread = static_cast<std::uint64_t>(pthread_self());
    threadName = current_thread_name();
    process = current_pid();
    processName = process_name();
}

std::shared_ptr<LogRecord> LogRecord::clone() const { return std::make_shared<LogRecord>(*this); }

std::string LogRecord::getMessage() const {
    // Without truthy args, msg is returned untouched, so a '%' in it needs no escaping: "100%"
    // with no args stays "100%".
    if (!py::truthy(args)) return msg;
    return percent_format(msg, args);
}

std::optional<Json> LogRecord::field(std::string_view key) const {
    auto optional_text = [](const std::optional<std::string>& v) -> Json { return v ? Json(*v) : Json(); };
    // Typed fields are checked first, so an extra key with the same name is never reached; message
    // and asctime fall through to extra until they are set.
    if (key == "name") return name;
    if (key == "msg") return msg;
    if (key == "args") return args;
    if (key == "levelno") return levelno;
    if (key == "levelname") return levelname;
    if (key == "pathname") return pathname;
    if (key == "filename") return filename;
    if (key == "module") return module;
    if (key == "lineno") return lineno;
    if (key == "funcName") return funcName;
    if (key == "created") return created;
    if (key == "msecs") return msecs;
    if (key == "relativeCreated") return relativeCreated;
    if (key == "process") return process;
    if (key == "processName") return processName;
    if (key == "thread") return thread;
    if (key == "threadName") return threadName;
    if (key == "exc_info") return exc_info ? Json(exception_text(exc_info)) : Json();
    if (key == "exc_text") return optional_text(exc_text);
    if (key == "stack_info") return optional_text(stack_info);
    if (key == "message" && message) return *message;
    if (key == "asctime" && asctime) return *asctime;
    if (const Json* value = py::find_key(extra, key)) return *value;
    return std::nullopt;
}

void setLogRecordFactory(LogRecordFactory factory) {
    // An empty function puts default_factory back instead of being stored.
    factory_slot().store(
        std::make_shared<const LogRecordFactory>(factory ? std::move(factory) : LogRecordFactory(default_factory)));
}

LogRecordFactory getLogRecordFactory() { return *factory_slot().load(); }

} // namespace tevik::logging
