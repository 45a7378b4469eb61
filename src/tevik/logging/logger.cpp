/*
 * Each log call builds a record from its call site; handle() filters it, and callHandlers passes
 * it to the handlers found up the parent chain. The Manager keeps the dotted-name tree: getLogger
 * creates a logger on first request, gives it the nearest existing ancestor as parent, and adopts
 * the descendants that a placeholder of its name collected. Handler lists and the tree's maps are
 * changed under module_lock(), while levels, parent links and flags are atomics that are read
 * without it.
 */
#include "tevik/logging/logger.hpp"

#include <algorithm>

#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

namespace {

// "void tevik::log::run(int)" -> "run"
std::string function_name(std::string_view signature) {
    // For "void tevik::log::run(int)", the head is everything before '(', and the text after its
    // last ':' or space is "run". Without '(', the whole signature is the head.
    auto paren = signature.find('(');
    std::string_view head = signature.substr(0, paren);
    auto cut = head.find_last_of(": ");
    return std::string(cut == std::string_view::npos ? head : head.substr(cut + 1));
}

} // namespace

Logger::Logger(std::string name_, int level) : name(std::move(name_)), level_(level) {}

int Logger::getEffectiveLevel() const {
    // The first non-zero level up the chain wins. For example, with "a.b" at NOTSET and "a" at
    // INFO, the result is 20.
    for (const Logger* logger = this; logger; logger = logger->parent_)
        if (int level = logger->level_) return level;
    return NOTSET;
}

bool Logger::isEnabledFor(int level) const {
    if (disabled_) return false;
    // With an effective level of NOTSET, every level passes.
    return level >= getEffectiveLevel();
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(module_lock());
    // A handler already present is not added again, and handlers run in the order they were added.
    if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end())
        handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(module_lock());
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(module_lock());
    return handlers_;
}

bool Logger::hasHandlers() const {
    std::lock_guard lock(module_lock());
    // The walk stops after the first logger whose propagate is off, with that logger's own
    // handlers still counted.
    for (const Logger* c = this; c; c = c->propagate_ ? c->parent_.load() : nullptr)
        if (!c->handlers_.empty()) return true;
    return false;
}

std::shared_ptr<Logger> Logger::getChild(const std::string& suffix) const {
    Manager& manager = manager_ ? *manager_ : Manager::global();
    // From the root, the suffix alone is the name, so getChild("a") gives "a", not "root.a".
    if (manager.root().get() == this) return manager.getLogger(suffix);
    return manager.getLogger(name + "." + suffix);
}

std::shared_ptr<LogRecord> Logger::makeRecord(const std::string& name_, int level, const std::string& pathname,
                                              int lineno, const std::string& msg, const Json& args,
                                              std::exception_ptr exc_info, const std::string& funcName,
                                              const Json& extra, std::optional<std::string> stack_info) {
    auto record = getLogRecordFactory()(name_, level, pathname, lineno, msg, args, std::move(exc_info), funcName,
                                        std::move(stack_info));
    if (extra.is_null()) return record;
    if (!extra.is_object()) throw py::TypeError("extra must be a mapping");
    for (const auto& [key, value] : extra.items()) {
        // "message" and "asctime" are refused because the Formatter sets them on the record. A
        // KeyError part way through propagates, and the record is discarded.
        if (key == "message" || key == "asctime" || record->field(key))
            throw py::KeyError("Attempt to overwrite " + py::repr(key) + " in LogRecord");
        record->extra[key] = value;
    }
    return record;
}

void Logger::_log(int level, const Message& msg, Call call) {
    std::string pathname = msg.where.file_name();
    int lineno = static_cast<int>(msg.where.line());
    std::string func = function_name(msg.where.function_name());
    std::optional<std::string> stack_info;
    // The stack text covers one frame only, the call site, laid out like Python's traceback.
    if (call.stack_info)
        stack_info = "Stack (most recent call last):\n  File \"" + pathname + "\", line " + std::to_string(lineno) +
                     ", in " + func;
    auto record = makeRecord(name, level, pathname, lineno, msg.text, call.args, std::move(call.exc_info), func,
                             call.extra, std::move(stack_info));
    handle(*record);
}

void Logger::handle(LogRecord& record) {
    // disabled is checked again because it may have changed after isEnabledFor.
    if (disabled_ || !filter(record)) return;
    callHandlers(record);
}

void Logger::callHandlers(LogRecord& record) {
    // Handlers run outside the tree lock, as they may take a while or log themselves.
    std::vector<std::shared_ptr<Handler>> chain;
    {
        std::lock_guard lock(module_lock());
        // Copying the shared_ptrs keeps each handler alive even if another thread removes it
        // meanwhile.
        for (const Logger* c = this; c; c = c->propagate_ ? c->parent_.load() : nullptr)
            chain.insert(chain.end(), c->handlers_.begin(), c->handlers_.end());
    }
    for (const auto& handler : chain)
        if (record.levelno >= handler->level()) handler->handle(record);
    // The last resort runs only when the chain has no handler at all, not when the handlers'
    // levels rejected the record.
    if (!chain.empty()) return;
    if (auto last = lastResort()) {
        if (record.levelno >= last->level()) last->handle(record);
        return;
    }
    Manager& manager = manager_ ? *manager_ : Manager::global();
    std::unique_lock lock(module_lock());
    // The warning appears once per manager, and only while raiseExceptions is on. The lock is
    // released before writing.
    if (raiseExceptions && !manager.emittedNoHandlerWarning_) {
        manager.emittedNoHandlerWarning_ = true;
        lock.unlock();
        stderr_stream()->write("No handlers could be found for logger \"" + name + "\"\n");
    }
}

// Loggers keep a raw pointer to the manager, so it must outlive their use.
Manager::Manager(std::shared_ptr<Logger> root) : root_(std::move(root)) { root_->manager_ = this; }

Manager& Manager::global() {
    // Never destroyed: loggers stay usable while the process exits.
    static auto* manager = new Manager(std::make_shared<RootLogger>(WARNING));
    return *manager;
}

std::shared_ptr<Logger> Manager::getLogger(const std::string& name) {
    // The root is returned for "" or its own name without taking the lock.
    if (name.empty() || name == root_->name) return root_;
    std::lock_guard lock(module_lock());
    auto it = loggers_.find(name);
    if (it != loggers_.end() && it->second.logger) return it->second.logger;
    auto logger = std::make_shared<Logger>(name);
    logger->manager_ = this;
    Node& node = loggers_[name];
    node.logger = logger;
    // A placeholder's collected descendants are re-linked under the new logger, then forgotten.
    // Its parent is set after that, by fixupParents.
    if (!node.children.empty()) {
        fixupChildren(node, *logger);
        node.children.clear();
    }
    fixupParents(*logger);
    return logger;
}

void Manager::fixupParents(Logger& logger) {
    const std::string& name = logger.name;
    Logger* found = nullptr;
    auto i = name.rfind('.');
    // Visits each shorter dotted prefix, longest first. For "a.b.c", these are "a.b", then "a".
    // Each placeholder passed on the way records the logger once, and the walk stops at the first
    // prefix that has a logger. For example, after creating "a.b.c", the placeholders "a.b" and
    // "a" list it, and its parent is the root.
    while (i != std::string::npos && i > 0 && !found) {
        auto& node = loggers_[name.substr(0, i)];
        if (node.logger)
            found = node.logger.get();
        else if (std::find(node.children.begin(), node.children.end(), &logger) == node.children.end())
            node.children.push_back(&logger);
        i = i >= 2 ? name.rfind('.', i - 2) : std::string::npos;
    }
    logger.parent_ = found ? found : root_.get();
}

void Manager::fixupChildren(Node& placeholder, Logger& logger) {
    const std::string& name = logger.name;
    // A child moves under the new logger when its current parent's name does not begin with the
    // logger's name. For example, creating "a" when "a.b.c" hangs under the root makes "a" the
    // parent of "a.b.c".
    for (Logger* child : placeholder.children) {
        Logger* parent = child->parent_;
        if (parent->name.compare(0, name.size(), name) != 0) {
            logger.parent_ = parent;
            child->parent_ = &logger;
        }
    }
}

std::map<std::string, std::shared_ptr<Logger>> Manager::loggerDict() const {
    std::lock_guard lock(module_lock());
    std::map<std::string, std::shared_ptr<Logger>> out;
    // Placeholders appear with a null logger.
    for (const auto& [name, node] : loggers_) out[name] = node.logger;
    return out;
}

std::shared_ptr<Logger> getLogger(const std::string& name) { return Manager::global().getLogger(name); }

void raise_above_root(std::initializer_list<std::string_view> names) {
    // The root's level is read once. With the root at WARNING (30), the named loggers get 40; with
    // the root at NOTSET, they get 10. Missing loggers are created.
    const int level = getLogger()->level() + 10;
    for (const auto name : names) getLogger(std::string(name))->setLevel(level);
}

RaisedAboveRoot::RaisedAboveRoot(std::initializer_list<std::string_view> names) {
    // Levels are saved before raising; saving them afterwards would record the raised levels.
    for (const auto name : names) {
        auto logger = getLogger(std::string(name));
        const int level = logger->level();
        before_.emplace_back(std::move(logger), level);
    }
    raise_above_root(names);
}

RaisedAboveRoot::~RaisedAboveRoot() {
    // Restores the saved levels, overwriting any changes made since.
    for (const auto& [logger, level] : before_) logger->setLevel(level);
}

} // namespace tevik::logging
