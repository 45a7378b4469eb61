/*
 * Keeps a process-wide, insertion-ordered list of named logging handlers behind one mutex. load
 * builds it once with the task-log and screen handlers and registers the exit callback;
 * managed_handlers loads on first use. closeManagedHandlers walks a copy of the entries and closes
 * each handler that does not write to standard output or error.
 */
#include "tevik/log/morda.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "tevik/logging/logger.hpp"
#include "tevik/proc/hooks.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::log::morda {

std::shared_ptr<TaskLogHandler> ManagedHandlers::tasklog() const {
    // Gives null when the "tasklog" entry was replaced by a handler of another type; a missing
    // name throws KeyError in at.
    return std::dynamic_pointer_cast<TaskLogHandler>(at("tasklog"));
}

std::shared_ptr<ScreenHandler> ManagedHandlers::screen() const {
    return std::dynamic_pointer_cast<ScreenHandler>(at("screen"));
}

std::shared_ptr<logging::Handler> ManagedHandlers::at(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, handler] : entries_)
        if (key == name) return handler;
    // The KeyError text is the name's repr as a JSON string.
    throw py::KeyError(py::repr(Json(name)));
}

void ManagedHandlers::set(const std::string& name, std::shared_ptr<logging::Handler> handler) {
    std::lock_guard lock(mutex_);
    // A replaced entry keeps its place, so the order of names never changes on replacement.
    for (auto& [key, existing] : entries_) {
        if (key == name) {
            existing = std::move(handler);
            return;
        }
    }
    entries_.emplace_back(name, std::move(handler));
}

std::vector<std::pair<std::string, std::shared_ptr<logging::Handler>>> ManagedHandlers::items() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers iterate without the lock and do not see handlers set later.
    return entries_;
}

namespace {

ManagedHandlers*& instance() {
    // Never deleted, so it stays valid for exit callbacks that run late.
    static ManagedHandlers* handlers = nullptr;
    return handlers;
}

} // namespace

void load() {
    static std::once_flag once;
    std::call_once(once, [] {
        logging::getLogger("tevik.log.morda");
        // Lives until the process ends, once both handlers are made: a handler that cannot be
        // made (no working directory) leaves nothing behind.
        auto handlers = std::make_unique<ManagedHandlers>();
        handlers->set("tasklog", std::make_shared<TaskLogHandler>(std::nullopt));
        handlers->set("screen", std::make_shared<ScreenHandler>());
        // Set only after both handlers were made; if a constructor throws, call_once is not marked
        // done and the next call tries again.
        instance() = handlers.release();
        proc::register_exit_callback(closeManagedHandlers);
    });
}

ManagedHandlers& managed_handlers() {
    load();
    return *instance();
}

void closeManagedHandlers() {
    for (const auto& [name, handler] : managed_handlers().items()) {
        auto* stream_handler = dynamic_cast<logging::StreamHandler*>(handler.get());
        // The throw ends the walk, so handlers after this one stay open.
        if (!stream_handler) throw py::TypeError("'" + name + "' handler has no attribute 'stream'");
        auto stream = stream_handler->stream();
        if (stream == logging::stdout_stream() || stream == logging::stderr_stream()) continue;
        try {
            // A failing close is swallowed so the remaining handlers are still closed.
            handler->close();
        } catch (const std::exception&) {
            // A handler that cannot close at exit has nothing left to tell.
        }
    }
}

} // namespace tevik::log::morda
