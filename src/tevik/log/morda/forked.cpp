// Forked child task logs: the after-fork registration of a TaskLogHandler, the switch of a
// forked child to a file of its own, and the consolidation of that file when it ends.
#include <unistd.h>

#include "tevik/log/morda/append.hpp"
#include "tevik/log/morda/tasklog.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/proc/hooks.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log {

namespace {

logging::Logger& logger() {
    static const auto instance = logging::getLogger("tevik.log.morda");
    return *instance;
}

// str.format of a name pattern with the fields parent and pid; "{{" and "}}" are braces.
std::string fill_pattern(const std::string& pattern, const std::string& parent, long pid) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
            out += c;
            ++i;
        } else if (c == '{') {
            auto close = pattern.find('}', i);
            if (close == std::string::npos) throw py::ValueError("Single '{' encountered in format string");
            std::string field = pattern.substr(i + 1, close - i - 1);
            if (field == "parent")
                out += parent;
            else if (field == "pid")
                out += std::to_string(pid);
            else
                throw py::KeyError("'" + field + "'");
            i = close;
        } else if (c == '}') {
            throw py::ValueError("Single '}' encountered in format string");
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

bool TaskLogHandler::forkRegistered() const {
    const void* self = proc::identity(this);
    for (const auto& entry : proc::after_fork_entries())
        if (entry.identity == self) return true;
    return false;
}

void TaskLogHandler::enableForked(bool consolidate) {
    if (!forkRegistered()) {
        auto self = std::static_pointer_cast<TaskLogHandler>(shared_from_this());
        proc::register_after_fork<TaskLogHandler>(self, &TaskLogHandler::forked);
        logger().debug("Enabled forked tasklog generation");
    } else {
        logger().debug("Forked tasklog generation is already enabled");
    }
    _consolidate_forked_logs = consolidate;
}

void TaskLogHandler::disableForked() {
    const void* self = proc::identity(this);
    for (const auto& entry : proc::after_fork_entries()) {
        if (entry.identity == self) {
            proc::remove_after_fork(entry.key);
            logger().debug("Disabled forked tasklog generation");
            return;
        }
    }
    logger().debug("Forked tasklog generation was not enabled.");
}

ForkLogfileScope::ForkLogfileScope(TaskLogHandler& handler, std::optional<std::string> logfile,
                                   std::optional<bool> consolidate)
    : handler_(handler),
      previous_consolidate_(handler._consolidate_forked_logs),
      was_registered_(handler.forkRegistered()) {
    bool choice = consolidate.value_or(false) ? true : previous_consolidate_;
    if (!was_registered_) handler.enableForked();
    handler._on_fork_logfile = std::move(logfile);
    handler._consolidate_forked_logs = choice;
}

ForkLogfileScope::~ForkLogfileScope() {
    // Also when the scope ends by a failure: otherwise every later child would take the
    // pending name.
    handler_._on_fork_logfile.reset();
    handler_._consolidate_forked_logs = previous_consolidate_;
    if (!was_registered_) {
        try {
            handler_.disableForked();
        } catch (...) {
            // Logging never fails its caller; the registry holds no failure of its own.
        }
    }
}

ForkLogfileScope TaskLogHandler::next_fork_logfile(std::optional<std::string> logfile,
                                                   std::optional<bool> consolidate) {
    return ForkLogfileScope(*this, std::move(logfile), consolidate);
}

ForkLogfileScope TaskLogHandler::consolidate_next_forked_logfile() { return next_fork_logfile(std::nullopt, true); }

std::string TaskLogHandler::child_logfile(long pid) const {
    if (_on_fork_logfile && !_on_fork_logfile->empty()) {
        // Consolidating children that shared one file would copy each other's lines and
        // remove the file under the others: each takes its own name below the pending one.
        if (_consolidate_forked_logs) return fill_pattern(forked_log_pattern, *_on_fork_logfile, pid);
        return *_on_fork_logfile;
    }
    return fill_pattern(forked_log_pattern, logfile, pid);
}

void TaskLogHandler::forked(TaskLogHandler& instance) {
    if (instance.logfile.empty()) return;
    std::string parent = instance.logfile;
    long pid = static_cast<long>(::getpid());
    std::string child = instance.child_logfile(pid);
    if (!instance._consolidate_forked_logs)
        logger().info("Forked process " + std::to_string(pid) + " started, log: " + child);
    instance.changeFile(child);
    instance._on_fork_logfile.reset();
    if (instance._consolidate_forked_logs) {
        logger().info(">>>> Begin child log " + child);
        auto self = std::static_pointer_cast<TaskLogHandler>(instance.shared_from_this());
        proc::Finalize(
            self, [handler = self.get(), parent] { handler->forked_finalizer(parent); }, -9999);
    }
}

void TaskLogHandler::forked_finalizer(const std::string& parent_logfile, bool delete_) {
    logger().info("<<<< End child log " + logfile);
    auto hold = guard();
    close();
    // A child file that resolves to the parent's own file holds the parent's task log:
    // copying it into itself and removing it would lose that log.
    if (append::same_file(logfile, parent_logfile)) return;
    {
        logging::UnbufferedFileStream parent(parent_logfile, "a");
        append::copy_lines(logfile, parent);
        parent.close();
    }
    if (delete_ && ::unlink(logfile.c_str()) != 0) py::raise_os_error(errno, logfile);
}

} // namespace tevik::log
