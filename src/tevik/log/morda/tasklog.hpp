#pragma once
// The task-log handler: task-log lines into a file that it opens itself (the null device
// while it has none), can switch (changeFile) and can copy other logs into
// (concatenateLog); and per-child task logs for children that the process facility
// forks, appended to the parent's task log when they end if consolidation is on.
//
//   auto tasklog = morda::managed_handlers().tasklog();
//   tasklog->changeFile(run_dir + "/TaskLog.Task-1");
//   tasklog->enableForked(/*consolidate=*/true);   // children write "<file>:pid-<pid>"
//   {
//       auto scope = tasklog->next_fork_logfile("worker.log");  // children started here
//       proc::Process(work).start();
//   }
//
// Every record and every copied block goes to the file with one write(2) on a descriptor
// opened for appending, so lines of processes sharing a file never mix within a line.
// The handler must be owned by a shared_ptr to enable forked support.
#include <optional>
#include <string>
#include <vector>

#include "tevik/logging/handler.hpp"

namespace tevik::log {

class TaskLogHandler;

// The scope of next_fork_logfile: children forked while it lives take its file name and
// consolidation choice. Leaving it, also by a failure, clears the name, restores the
// previous choice and turns forked support off again if the scope turned it on.
class ForkLogfileScope {
public:
    ForkLogfileScope(TaskLogHandler& handler, std::optional<std::string> logfile, std::optional<bool> consolidate);
    ~ForkLogfileScope();
    ForkLogfileScope(const ForkLogfileScope&) = delete;
    ForkLogfileScope& operator=(const ForkLogfileScope&) = delete;

private:
    TaskLogHandler& handler_;
    bool previous_consolidate_;
    bool was_registered_;
};

class TaskLogHandler : public logging::StreamHandler {
public:
    // No file (none or empty): the null device, `logdir` the working directory. Otherwise
    // the name with ~ expanded, made absolute and normalised; `logdir` is the directory
    // part as given. Fails like the file's opening does.
    explicit TaskLogHandler(std::optional<std::string> logfile, std::string mode = "a",
                            std::optional<std::string> encoding = std::nullopt, bool coloured = false);

    bool coloured() const { return _coloured; }
    // Installs a new ColouredTaskLogFormatter (true) or TaskLogFormatter (false), every time.
    void coloured(bool value);

    // Closes the current file and opens another: none or empty is the null device; an
    // absolute name is treated as by the constructor; any other is joined to `logdir` as
    // it stands. When the opening fails the failure propagates and the handler drops its
    // records (said once on standard error) until a changeFile succeeds.
    void changeFile(const std::optional<std::string>& logfile);

    // Forked support: registers the handler in the after-fork registry (once) and sets the
    // consolidation choice.
    void enableForked(bool consolidate = false);
    // Removes the first registry entry that holds this handler.
    void disableForked();
    bool forkRegistered() const;
    // Children forked while the scope lives take `logfile` (with consolidation on, each
    // takes "{logfile}:pid-{pid}", so that no two children share one file), and are
    // consolidated when `consolidate` is true or consolidation was on already.
    [[nodiscard]] ForkLogfileScope next_fork_logfile(std::optional<std::string> logfile,
                                                     std::optional<bool> consolidate = std::nullopt);
    [[nodiscard]] ForkLogfileScope consolidate_next_forked_logfile();

    // Copies the bytes of the named file (as given: relative to the working directory)
    // into the current stream, unchanged and in blocks ending at a line end, then removes
    // it when `delete_` is true, and flushes. A file that is the handler's own current file
    // is neither copied nor removed.
    void concatenateLog(const std::string& logfile, bool delete_ = true);

    // Flushes and closes the stream (none afterwards), then the base close.
    void close() override;
    // A new stream on `logfile` (the null device when empty) with `mode`.
    std::shared_ptr<logging::Stream> _open();

    // The after-fork callback: switches a forked child to its own file.
    static void forked(TaskLogHandler& instance);
    // The exit finaliser of a consolidating child: the end line, close, append the child's
    // file to `parent_logfile`, remove it. Nothing is copied or removed when both names
    // are one file.
    void forked_finalizer(const std::string& parent_logfile, bool delete_ = true);

    void emit(logging::LogRecord& record) override;

    std::string logfile;
    std::string logdir;
    std::vector<std::optional<std::string>> history;
    std::string mode;
    std::optional<std::string> encoding;
    std::string forked_log_pattern = "{parent}:pid-{pid}";
    std::optional<std::string> _on_fork_logfile;
    bool _consolidate_forked_logs = false;

private:
    // The file name that a forked child of process `pid` takes.
    std::string child_logfile(long pid) const;

    std::atomic<bool> _coloured{false};
    // A changeFile failed to open its file: records are dropped until one succeeds.
    bool dropping_ = false;
};

} // namespace tevik::log
