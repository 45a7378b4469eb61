#pragma once
// Loggers form a tree by their dotted names under the root logger "root". A record goes to
// the handlers of its logger and, while `propagate` holds, of each ancestor.
//
//   auto log = logging::getLogger("tevik.log.commands.archive");
//   log->info("Logfile: %s", path);
//   log->error("bad %(what)s", Json{{"what", "thing"}}, logging::ExcInfo());
#include <atomic>
#include <concepts>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tevik/logging/handler.hpp"
#include "tevik/logging/levels.hpp"
#include "tevik/logging/record.hpp"
#include "tevik/py/source_location.hpp"

namespace tevik::logging {

using py::SourceLocation;

// A log call's message, with the place of the call.
struct Message {
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view> Message(
        const Text& text, SourceLocation where = SourceLocation::current())
        : text(std::string_view(text)), where(where) {}

    std::string text;
    SourceLocation where;
};

// Options a log call may add among its arguments.
struct ExcInfo {
    // The exception being handled, or a given one; false means none.
    ExcInfo() : error(std::current_exception()) {}
    explicit ExcInfo(bool on) : error(on ? std::current_exception() : nullptr) {}
    explicit ExcInfo(std::exception_ptr error) : error(std::move(error)) {}
    std::exception_ptr error;
};
struct StackInfo {
    bool on = true;
};
// Extra record fields (an object); a name the record already has is refused (KeyError).
struct Extra {
    Json fields;
};

class Manager;

class Logger : public Filterer {
public:
    explicit Logger(std::string name, int level = NOTSET);

    const std::string name;

    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    void setLevel(const std::string& level) { level_ = checkLevel(level); }
    // This logger's level, else the first set level up the chain, else NOTSET.
    int getEffectiveLevel() const;
    bool isEnabledFor(int level) const;

    Logger* parent() const { return parent_; }
    bool propagate() const { return propagate_; }
    void setPropagate(bool on) { propagate_ = on; }
    bool disabled() const { return disabled_; }
    void setDisabled(bool on) { disabled_ = on; }

    void addHandler(std::shared_ptr<Handler> handler);
    void removeHandler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;
    // Is any handler found up the chain (as far as propagation goes)? Library API, as in
    // Python; nothing here calls it.
    bool hasHandlers() const;
    // The logger "<name>.<suffix>" of the same manager.
    std::shared_ptr<Logger> getChild(const std::string& suffix) const;

    // Arguments are %-arguments (anything convertible to Json), or ExcInfo, StackInfo, Extra.
    template <class... A>
    void debug(Message msg, A&&... args) {
        log(DEBUG, std::move(msg), std::forward<A>(args)...);
    }
    template <class... A>
    void info(Message msg, A&&... args) {
        log(INFO, std::move(msg), std::forward<A>(args)...);
    }
    template <class... A>
    void warning(Message msg, A&&... args) {
        log(WARNING, std::move(msg), std::forward<A>(args)...);
    }
    template <class... A>
    void error(Message msg, A&&... args) {
        log(ERROR, std::move(msg), std::forward<A>(args)...);
    }
    template <class... A>
    void critical(Message msg, A&&... args) {
        log(CRITICAL, std::move(msg), std::forward<A>(args)...);
    }
    // ERROR with the exception being handled.
    template <class... A>
    void exception(Message msg, A&&... args) {
        if (!isEnabledFor(ERROR)) return;
        Call call;
        call.exc_info = std::current_exception();
        (call.add(std::forward<A>(args)), ...);
        _log(ERROR, msg, std::move(call));
    }
    template <class... A>
    void log(int level, Message msg, A&&... args) {
        if (!isEnabledFor(level)) return;
        Call call;
        (call.add(std::forward<A>(args)), ...);
        _log(level, msg, std::move(call));
    }

    // The record of a call, through the record factory; `extra` fields are added to it.
    virtual std::shared_ptr<LogRecord> makeRecord(const std::string& name, int level, const std::string& pathname,
                                                  int lineno, const std::string& msg, const Json& args,
                                                  std::exception_ptr exc_info, const std::string& funcName,
                                                  const Json& extra, std::optional<std::string> stack_info);
    // Applies this logger's filters, then callHandlers.
    virtual void handle(LogRecord& record);
    // Each handler up the chain whose level the record reaches; the last resort when none.
    void callHandlers(LogRecord& record);

protected:
    struct Call {
        Json args = Json::array();
        std::exception_ptr exc_info;
        bool stack_info = false;
        Json extra;

        void add(const ExcInfo& e) { exc_info = e.error; }
        void add(const StackInfo& s) { stack_info = s.on; }
        void add(const Extra& e) { extra = e.fields; }
        template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ExcInfo> &&
                 !std::is_same_v<std::remove_cvref_t<T>, StackInfo> &&
                 !std::is_same_v<std::remove_cvref_t<T>, Extra>) void add(T&& value) {
            args.push_back(Json(std::forward<T>(value)));
        }
    };
    void _log(int level, const Message& msg, Call call);

private:
    friend class Manager;
    std::atomic<int> level_;
    std::atomic<Logger*> parent_{nullptr};
    std::atomic<bool> propagate_{true};
    std::atomic<bool> disabled_{false};
    std::vector<std::shared_ptr<Handler>> handlers_; // guarded by module_lock()
    Manager* manager_ = nullptr;
};

class RootLogger : public Logger {
public:
    explicit RootLogger(int level) : Logger("root", level) {}
};

// Holds a logger tree. Names whose logger does not exist yet but which have descendants are
// placeholders; when such a logger is created it is linked between the descendants and
// their former parent.
class Manager {
public:
    explicit Manager(std::shared_ptr<Logger> root);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    std::shared_ptr<Logger> getLogger(const std::string& name);
    const std::shared_ptr<Logger>& root() const { return root_; }
    // Every name of the tree with its logger; a placeholder's logger is none.
    std::map<std::string, std::shared_ptr<Logger>> loggerDict() const;

    // The process's tree.
    static Manager& global();

private:
    friend class Logger;
    struct Node {
        std::shared_ptr<Logger> logger;
        std::vector<Logger*> children; // of a placeholder
    };
    void fixupParents(Logger& logger);
    void fixupChildren(Node& placeholder, Logger& logger);

    std::shared_ptr<Logger> root_;
    std::map<std::string, Node> loggers_;
    bool emittedNoHandlerWarning_ = false;
};

// The logger of a dotted name; the root for "" or "root".
std::shared_ptr<Logger> getLogger(const std::string& name = {});

// Sets each named logger's level one step (10) above the root logger's level as it is now: a
// library's own lines then show only from one level above what the application logs. The
// levels stay raised; RaisedAboveRoot puts them back.
void raise_above_root(std::initializer_list<std::string_view> names);

// raise_above_root for a scope: each logger gets back the level it had when this goes.
class RaisedAboveRoot {
public:
    explicit RaisedAboveRoot(std::initializer_list<std::string_view> names);
    ~RaisedAboveRoot();
    RaisedAboveRoot(const RaisedAboveRoot&) = delete;
    RaisedAboveRoot& operator=(const RaisedAboveRoot&) = delete;

private:
    std::vector<std::pair<std::shared_ptr<Logger>, int>> before_;
};

} // namespace tevik::logging
