/*
 * Keeps a process-wide registry of handlers under module_lock(): each Handler adds itself to a
 * list on construction and leaves it on destruction, and a non-empty name maps to it, so lookups
 * reach handlers they do not own by locking weak_from_this. handle() filters a record, then emits
 * it under the handler's own re-entrant lock. StreamHandler writes the formatted text and the
 * terminator, then flushes, and sends any failure to handleError, which writes a report to stderr.
 * FileHandler opens its file at construction or, when delayed, on the first emit; close() flushes
 * and closes it before unregistering.
 */
#include "tevik/logging/handler.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <new>

#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

namespace {

// `all` is in construction order and holds raw pointers that destructors remove. A `by_name` entry
// is erased only while it still points at the handler doing the erasing.
struct Registry {
    std::map<std::string, Handler*> by_name;
    std::vector<Handler*> all;
};

// Guarded by module_lock(). Never destroyed, like the handlers a process keeps to its end.
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

std::shared_ptr<Formatter> default_formatter() {
    // One shared Formatter, built on first use, for every handler that has none of its own.
    static auto* f = new std::shared_ptr<Formatter>(std::make_shared<Formatter>());
    return *f;
}

// str() of the argument tuple: ('a', 1), (1,), () or the mapping's repr.
std::string args_text(const Json& args) {
    if (!args.is_array()) return py::repr(args);
    std::string out = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += py::repr(args[i]);
    }
    return out + (args.size() == 1 ? ",)" : ")");
}

} // namespace

// The handler registers before any shared_ptr owns it, so weak_from_this() can be empty; every
// lookup here skips such handlers.
Handler::Handler(int level) : level_(level) {
    std::lock_guard lock(module_lock());
    registry().all.push_back(this);
}

// The name entry is erased only if it is still this handler's, because a later handler given the
// same name has taken the entry over.
Handler::~Handler() {
    std::lock_guard lock(module_lock());
    auto& r = registry();
    r.all.erase(std::remove(r.all.begin(), r.all.end(), this), r.all.end());
    auto it = r.by_name.find(name_);
    if (it != r.by_name.end() && it->second == this) r.by_name.erase(it);
}

std::string Handler::get_name() const {
    std::lock_guard lock(module_lock());
    return name_;
}

// A new handler with the same name replaces the earlier one in the map; the earlier one keeps its
// name_ but can no longer be found by it. The empty name only unregisters.
void Handler::set_name(const std::string& name) {
    std::lock_guard lock(module_lock());
    auto& r = registry();
    auto it = r.by_name.find(name_);
    if (it != r.by_name.end() && it->second == this) r.by_name.erase(it);
    name_ = name;
    if (!name.empty()) r.by_name[name] = this;
}

// The formatter is loaded once, so a concurrent setFormatter cannot change it between the test and
// the call.
std::string Handler::format(LogRecord& record) {
    auto f = formatter();
    return (f ? f : default_formatter())->format(record);
}

// Filters run outside the handler lock. The result is true even when emit fails, because emit
// reports its own errors.
bool Handler::handle(LogRecord& record) {
    if (!filter(record)) return false;
    auto hold = guard();
    emit(record);
    return true;
}

// The handler stays in `all`, so all_handlers() still returns it until it is destroyed.
void Handler::close() {
    std::lock_guard lock(module_lock());
    closed_ = true;
    auto& r = registry();
    auto it = r.by_name.find(name_);
    if (it != r.by_name.end() && it->second == this) r.by_name.erase(it);
}

// Relies on std::current_exception(), so it is only meaningful inside a catch block.
void Handler::handleError(LogRecord& record) noexcept {
    if (!raiseExceptions) return;
    try {
        auto err = stderr_stream();
        std::string text = "--- Logging error ---\n";
        text += exception_text(std::current_exception()) + "\n";
        text += "Call stack:\n  File \"" + record.pathname + "\", line " + std::to_string(record.lineno) + ", in " +
                record.funcName + "\n";
        // repr of the message or the arguments may throw; the report is written anyway, with fixed
        // text instead.
        try {
            text += "Message: " + py::repr(record.msg) + "\nArguments: " + args_text(record.args) + "\n";
        } catch (...) {
            text +=
                "Unable to print the message and arguments - possible formatting error.\n"
                "Use the traceback above to help find the error.\n";
        }
        err->write(text);
        err->flush();
    } catch (...) {
        // Reporting must never take the program down.
    }
}

std::shared_ptr<Handler> getHandlerByName(const std::string& name) {
    std::lock_guard lock(module_lock());
    auto& r = registry();
    auto it = r.by_name.find(name);
    if (it == r.by_name.end()) return nullptr;
    // Null when the handler is not owned by a shared_ptr or is already being destroyed.
    return it->second->weak_from_this().lock();
}

std::vector<std::string> getHandlerNames() {
    std::lock_guard lock(module_lock());
    std::vector<std::string> names;
    for (const auto& [name, handler] : registry().by_name) names.push_back(name);
    return names;
}

namespace detail {

std::vector<std::shared_ptr<Handler>> all_handlers() {
    std::lock_guard lock(module_lock());
    std::vector<std::shared_ptr<Handler>> out;
    for (Handler* h : registry().all)
        if (auto owned = h->weak_from_this().lock()) out.push_back(std::move(owned));
    return out;
}

void reinit_locks_after_fork() {
    // The old mutexes are dropped, not destroyed: destroying a mutex that a vanished thread
    // holds is undefined, and the child has one thread now.
    new (&module_lock()) std::recursive_mutex();
    // The registry is walked without a lock, since the lock was just replaced and no other thread
    // runs.
    for (Handler* h : registry().all) new (&h->lock_) std::recursive_mutex();
    reinit_standard_streams_lock();
}

std::vector<std::shared_ptr<Handler>> take_all_handlers() {
    std::lock_guard lock(module_lock());
    auto& r = registry();
    std::vector<std::shared_ptr<Handler>> out;
    for (Handler* h : r.all)
        if (auto owned = h->weak_from_this().lock()) out.push_back(std::move(owned));
    // Both containers are emptied, so the handlers' later destructors and close() calls find
    // nothing to erase.
    r.all.clear();
    r.by_name.clear();
    return out;
}

} // namespace detail

// A null stream becomes stderr as it is now, and stays fixed after that; StderrHandler instead
// re-reads stderr at every write.
StreamHandler::StreamHandler(std::shared_ptr<Stream> stream) : stream_(stream ? std::move(stream) : stderr_stream()) {}

std::shared_ptr<Stream> StreamHandler::setStream(std::shared_ptr<Stream> stream) {
    // Passing the current stream returns null, not that stream.
    if (stream == this->stream()) return nullptr;
    auto hold = guard();
    auto old = this->stream();
    // Flushing before the swap sends text still buffered to the old stream; guard() is re-entrant,
    // so flush() can take the lock again.
    flush();
    stream_.store(std::move(stream));
    return old;
}

void StreamHandler::emit(LogRecord& record) {
    // Errors from formatting, a missing stream, the write or the flush all reach handleError while
    // the exception is still current.
    try {
        std::string text = format(record);
        auto s = stream();
        if (!s) throw py::TypeError("'NoneType' object has no attribute 'write'");
        s->write(text + terminator);
        flush();
    } catch (...) {
        handleError(record);
    }
}

void StreamHandler::flush() {
    auto hold = guard();
    if (auto s = stream()) s->flush();
}

StderrHandler::StderrHandler(int level) { setLevel(level); }

namespace {

std::atomic<std::shared_ptr<Handler>>& last_resort_slot() {
    // An atomic slot, so setLastResort can race with callHandlers; the default prints WARNING and
    // above.
    static auto* slot = new std::atomic<std::shared_ptr<Handler>>(std::make_shared<StderrHandler>(WARNING));
    return *slot;
}

} // namespace

std::shared_ptr<Handler> lastResort() { return last_resort_slot().load(); }
void setLastResort(std::shared_ptr<Handler> handler) { last_resort_slot().store(std::move(handler)); }

FileHandler::FileHandler(const std::string& filename, std::string mode_, std::optional<std::string> encoding_,
                         bool delay_)
    : baseFilename(py::posixpath::abspath(filename)),
      mode(std::move(mode_)),
      encoding(std::move(encoding_)),
      delay(delay_) {
    check_encoding(encoding);
    stream_.store(delay ? nullptr : _open());
}

std::shared_ptr<Stream> FileHandler::_open() { return std::make_shared<FileStream>(baseFilename, mode); }

void FileHandler::emit(LogRecord& record) {
    if (!stream_.load()) {
        // After close() in mode "w", the file is not reopened, so it is not truncated again; the
        // record is then dropped at the next check.
        if (mode != "w" || !closed()) {
            try {
                stream_.store(_open());
            } catch (...) {
                // When the file cannot be opened, the failure is reported and the record is
                // dropped.
                handleError(record);
                return;
            }
        }
    }
    if (stream_.load()) StreamHandler::emit(record);
}

void FileHandler::close() {
    auto hold = guard();
    try {
        if (auto s = stream_.load()) {
            try {
                flush();
            } catch (...) {
                // If flush throws, the stream is still detached and closed before the exception
                // goes on.
                stream_.store(nullptr);
                s->close();
                throw;
            }
            stream_.store(nullptr);
            s->close();
        }
    } catch (...) {
        // On any failure, the base close() still unregisters the handler and marks it closed
        // before rethrowing.
        StreamHandler::close();
        throw;
    }
    StreamHandler::close();
}

} // namespace tevik::logging
