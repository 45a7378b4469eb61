#pragma once
// The logging library of a job: structured records, the screen and task-log formatters
// and handlers, forked child task logs, and the process-wide managed handlers.
//
//   auto& handlers = log::morda::managed_handlers();  // loads the module once
//   handlers.tasklog()->changeFile("/run/TaskLog.Task-1");
//   logging::getLogger("tevik")->addHandler(handlers.tasklog());
//   logging::getLogger("tevik")->addHandler(handlers.screen());
//
// Loading builds the two handlers (whose formatters make every record of the process a
// MordaLogRecord) and registers closeManagedHandlers as an exit callback.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tevik/log/morda/formatters.hpp"
#include "tevik/log/morda/record.hpp"
#include "tevik/log/morda/screen.hpp"
#include "tevik/log/morda/tasklog.hpp"

namespace tevik::log::morda {

// Named handlers in the order given: "tasklog" and "screen" first, then any that the job
// runner adds.
class ManagedHandlers {
public:
    std::shared_ptr<TaskLogHandler> tasklog() const;
    std::shared_ptr<ScreenHandler> screen() const;
    // KeyError for a name that is not there.
    std::shared_ptr<logging::Handler> at(const std::string& name) const;
    // Replaces the entry of that name, or adds one at the end.
    void set(const std::string& name, std::shared_ptr<logging::Handler> handler);
    std::vector<std::pair<std::string, std::shared_ptr<logging::Handler>>> items() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<logging::Handler>>> entries_;
};

// Loads the module once: the task-log handler without a file, the coloured screen handler
// on standard output, and the exit callback.
void load();

ManagedHandlers& managed_handlers();

// Closes every managed handler whose stream is not the process's standard output or error
// as they are now; a failing close is ignored. A handler without a stream ends it (TypeError).
void closeManagedHandlers();

} // namespace tevik::log::morda
