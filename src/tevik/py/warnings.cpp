/*
 * Filters warnings the way Python's warnings module does, over one process-wide channel.
 * compiled() checks each filter and compiles its patterns once; the channel keeps the filters in
 * order (first match wins in should_show), a registry per module of what was shown, a set for
 * "once", a display hook and named hook slots, all behind one mutex. warn and warn_explicit decide
 * under the lock, copy the hook, then show the warning outside the lock, through the hook or to
 * stderr through formatwarning. Each change to the filter list raises a version that makes every
 * module's registry forget what it saw.
 */
#include "tevik/py/warnings.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "tevik/py/linecache.hpp"
#include "tevik/py/regex.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::py {

// Walks the base chain up to the root's null base; a category counts as a subclass of itself.
// Categories are compared by address, not by name.
bool WarningCategory::is_subclass_of(const WarningCategory& other) const {
    for (const WarningCategory* c = this; c; c = c->base)
        if (c == &other) return true;
    return false;
}

const WarningCategory Warning{"Warning", nullptr};
const WarningCategory UserWarning{"UserWarning", &Warning};
const WarningCategory DeprecationWarning{"DeprecationWarning", &Warning};
const WarningCategory PendingDeprecationWarning{"PendingDeprecationWarning", &Warning};
const WarningCategory RuntimeWarning{"RuntimeWarning", &Warning};
const WarningCategory FutureWarning{"FutureWarning", &Warning};
const WarningCategory ImportWarning{"ImportWarning", &Warning};
const WarningCategory ResourceWarning{"ResourceWarning", &Warning};

namespace warnings {

namespace {

// A filter with its patterns compiled.
struct Entry {
    Filter filter;
    std::shared_ptr<const Regex> message;
    std::shared_ptr<const Regex> module;
};

// Everything is checked before the entry exists, so a bad action or a null category throws and
// nothing is stored. The message pattern ignores case and the module pattern does not; a missing
// pattern matches anything.
Entry compiled(Filter filter) {
    static const std::set<std::string> actions = {"always", "ignore", "default", "once", "module", "error"};
    if (!actions.contains(filter.action)) throw ValueError("invalid action: " + repr(Json(filter.action)));
    if (!filter.category) throw TypeError("category must be a Warning subclass");
    Entry entry{std::move(filter), nullptr, nullptr};
    if (entry.filter.message)
        entry.message = std::make_shared<const Regex>(*entry.filter.message, Regex::IGNORECASE | Regex::UNICODE);
    if (entry.filter.module) entry.module = std::make_shared<const Regex>(*entry.filter.module, Regex::UNICODE);
    return entry;
}

// (text, category, line): what "default" and "module" remember per module.
using Key = std::tuple<std::string, const WarningCategory*, std::int64_t>;

// `version` is compared with the channel's version on each warning; a mismatch clears `seen`
// first.
struct Registry {
    std::uint64_t version = 0;
    std::set<Key> seen;
};

struct Channel {
    std::mutex mutex;
    std::vector<Entry> filters;
    // Raised whenever the list changes, so that what was shown once may show again.
    std::uint64_t version = 1;
    std::map<std::string, Registry> registries; // by module
    // Keyed by text and category only, so a "once" warning shows once across all modules and
    // lines.
    std::set<std::pair<std::string, const WarningCategory*>> once;
    DisplayHook hook;
    std::map<std::string, DisplayHook> slots;

    Channel() {
        // This filter comes before the ignore of DeprecationWarning, so deprecations from __main__
        // still show, once per line.
        filters.push_back(compiled({"default", std::nullopt, &DeprecationWarning, "__main__", 0}));
        for (const WarningCategory* c :
             {&DeprecationWarning, &PendingDeprecationWarning, &ImportWarning, &ResourceWarning})
            filters.push_back(compiled({"ignore", std::nullopt, c, std::nullopt, 0}));
    }
};

Channel& channel() {
    // Never destroyed: warnings may be issued while the process exits.
    static auto* instance = new Channel();
    return *instance;
}

// Decides under the channel's lock whether the warning is shown; throws for "error".
bool should_show(Channel& c, const std::string& text, const WarningCategory& category, std::int64_t lineno,
                 const std::string& module) {
    // operator[] creates an empty registry the first time a module warns.
    Registry& registry = c.registries[module];
    if (registry.version != c.version) {
        registry.seen.clear();
        registry.version = c.version;
    }
    Key key{text, &category, lineno};
    // An already-seen key suppresses the warning without consulting the filters; only a change of
    // the filter list lets it show again.
    if (registry.seen.contains(key)) return false;

    // With no matching filter the action is "default".
    std::string action = "default";
    for (const Entry& e : c.filters) {
        const Filter& f = e.filter;
        if ((!e.message || e.message->match(text)) && category.is_subclass_of(*f.category) &&
            (!e.module || e.module->match(module)) && (f.lineno == 0 || f.lineno == lineno)) {
            action = f.action;
            break;
        }
    }
    if (action == "ignore") return false;
    if (action == "error") throw WarningError(category, text);
    if (action == "once") {
        // The key goes into the module's registry, but the warning shows only when its (text,
        // category) pair is new process-wide.
        registry.seen.insert(key);
        return c.once.insert({text, &category}).second;
    }
    if (action == "module") {
        registry.seen.insert(key);
        return registry.seen.insert(Key{text, &category, 0}).second;
    }
    // "always" records nothing, so each repeat shows again.
    if (action == "default") registry.seen.insert(key);
    return true; // "always" and "default"
}

} // namespace

std::vector<Filter> filters() {
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    std::vector<Filter> out;
    for (const Entry& e : c.filters) out.push_back(e.filter);
    return out;
}

// All filters are compiled before the lock is taken, so one invalid filter throws and leaves the
// current list as it was.
void set_filters(std::vector<Filter> list) {
    std::vector<Entry> entries;
    for (Filter& f : list) entries.push_back(compiled(std::move(f)));
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    c.filters = std::move(entries);
    ++c.version;
}

void filterwarnings(const std::string& action, const std::string& message, const WarningCategory& category,
                    const std::string& module, std::int64_t lineno) {
    // An empty message or module means no pattern. The new filter goes to the front, so it takes
    // precedence over every earlier one.
    auto pattern = [](const std::string& p) { return p.empty() ? std::nullopt : std::optional<std::string>(p); };
    Entry entry = compiled({action, pattern(message), &category, pattern(module), lineno});
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    c.filters.insert(c.filters.begin(), std::move(entry));
    ++c.version;
}

DisplayHook showwarning() {
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    return c.hook;
}

void set_showwarning(DisplayHook hook) {
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    c.hook = std::move(hook);
}

DisplayHook slot(const std::string& name) {
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    auto it = c.slots.find(name);
    return it == c.slots.end() ? DisplayHook() : it->second;
}

void set_slot(const std::string& name, DisplayHook hook) {
    auto& c = channel();
    std::lock_guard lock(c.mutex);
    c.slots[name] = std::move(hook);
}

std::string formatwarning(const std::string& message, const WarningCategory& category, const std::string& filename,
                          std::int64_t lineno, const std::optional<std::string>& line) {
    // Gives "run.py:3: UserWarning: text\n" and, when a source line is found, that line stripped
    // after two spaces. A `line` of "" skips the lookup and shows no source.
    std::string text = filename + ":" + std::to_string(lineno) + ": " + category.name + ": " + message + "\n";
    std::string source = line ? *line : linecache::getline(filename, lineno);
    if (!source.empty()) text += "  " + strip(source) + "\n";
    return text;
}

void warn_explicit(const std::string& message, const WarningCategory& category, const std::string& filename,
                   std::int64_t lineno, const std::string& module) {
    auto& c = channel();
    DisplayHook hook;
    {
        std::lock_guard lock(c.mutex);
        if (!should_show(c, message, category, lineno, module)) return;
        // The hook is copied under the lock and called after it is released, so a hook that warns
        // again or replaces the hook does not wait on the non-recursive mutex.
        hook = c.hook;
    }
    if (hook) {
        hook(message, category, filename, lineno, File(), std::nullopt);
        return;
    }
    std::string text = formatwarning(message, category, filename, lineno);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void warn(const std::string& message, const WarningCategory& category, const std::string& module,
          SourceLocation where) {
    // The caller's file name and line from `where` become the filename and lineno that the
    // registry keys and the filters' line numbers use.
    warn_explicit(message, category, where.file_name(), where.line(), module);
}

} // namespace warnings
} // namespace tevik::py
