/*
 * Builds the logging setup from a dictConfig-style map. dictConfig checks the version and
 * incremental keys, takes the module lock and runs a Configurator. The Configurator closes every
 * existing handler, then makes formatters, filters, handlers, loggers and root in that order; each
 * later step finds what the earlier steps made by name in the Configurator's own maps. Classes and
 * "()" factories come from name-keyed registries that the register functions fill under the same
 * lock, with the stream, file and null handler factories present from the first use. A failure
 * inside a named entry is rethrown as a ValueError that names the entry's kind and name.
 */
#include "tevik/logging/config.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

namespace {

std::string repr(const std::string& text) { return py::repr_text(text); }

// Any key of `kwargs` not in `allowed` fails with TypeError in the constructor's own wording, so a
// typo such as "fileName" is reported instead of being ignored.
void check_kwargs(const Json& kwargs, std::initializer_list<const char*> allowed, const char* cls) {
    for (const auto& item : kwargs.items()) {
        // A named reference, not a structured binding: clang 14 cannot capture those in a lambda.
        const std::string& key = item.key();
        bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; });
        if (!known)
            throw py::TypeError(std::string(cls) + ".__init__() got an unexpected keyword argument " + repr(key));
    }
}

// An absent key and an explicit null both give no value. Any other non-string, such as a number,
// fails with TypeError.
std::optional<std::string> optional_text(const Json& kwargs, const char* key) {
    const Json* value = py::find_key(kwargs, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw py::TypeError(std::string(key) + " must be str, not " + py::repr(*value));
    return value->get<std::string>();
}

struct Registries {
    std::map<std::string, FormatterFactory> formatters;
    std::map<std::string, FilterFactory> filters;
    std::map<std::string, HandlerFactory> handlers;

    Registries() {
        // A missing or null "stream" reaches resolveStream as null, which gives no stream.
        handlers["logging.StreamHandler"] = [](const Json& kwargs) -> std::shared_ptr<Handler> {
            check_kwargs(kwargs, {"stream"}, "StreamHandler");
            return std::make_shared<StreamHandler>(resolveStream(kwargs.value("stream", Json())));
        };
        // "encoding" absent gives "utf-8", while "encoding": null gives no encoding, because
        // contains() is checked before optional_text. "mode" defaults to "a", "delay" to false,
        // and only "strict" (or none) is accepted for errors.
        handlers["logging.FileHandler"] = [](const Json& kwargs) -> std::shared_ptr<Handler> {
            check_kwargs(kwargs, {"filename", "mode", "encoding", "delay", "errors"}, "FileHandler");
            auto filename = optional_text(kwargs, "filename");
            if (!filename)
                throw py::TypeError("FileHandler.__init__() missing 1 required positional argument: 'filename'");
            auto errors = optional_text(kwargs, "errors");
            if (errors && *errors != "strict") throw py::ValueError("unsupported errors handler: " + repr(*errors));
            return std::make_shared<FileHandler>(
                *filename, optional_text(kwargs, "mode").value_or("a"),
                kwargs.contains("encoding") ? optional_text(kwargs, "encoding") : std::optional<std::string>("utf-8"),
                py::truthy(kwargs.value("delay", Json(false))));
        };
        handlers["logging.NullHandler"] = [](const Json& kwargs) -> std::shared_ptr<Handler> {
            check_kwargs(kwargs, {}, "NullHandler");
            return std::make_shared<NullHandler>();
        };
    }
};

// Guarded by module_lock().
Registries& registries() {
    // The registries are allocated once and never destroyed, so they stay usable from code that
    // runs during static destruction.
    static auto* r = new Registries();
    return *r;
}

template <class Factory>
const Factory& resolve(const std::map<std::string, Factory>& table, const Json& name) {
    // A non-string name and an unknown name both fail with the same ValueError, which rethrow_as
    // later prefixes with the entry it belongs to.
    if (!name.is_string()) throw py::ValueError("Cannot resolve " + py::repr(name));
    auto it = table.find(name.get<std::string>());
    if (it == table.end()) throw py::ValueError("Cannot resolve " + py::repr(name));
    return it->second;
}

// Takes ASCII identifiers only. For example, "backupCount" passes, while "2x" and "max-bytes"
// fail, so such keys never reach a factory.
bool identifier(const std::string& key) {
    if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The entry's keys that a factory takes as keyword arguments.
Json keyword_arguments(const Json& entry) {
    // "()" and "." are the entry's special keys and are never passed on. Every other identifier
    // key is passed on with its value unchanged.
    Json kwargs = Json::object();
    for (const auto& [key, value] : entry.items())
        if (key != "()" && key != "." && identifier(key)) kwargs[key] = value;
    return kwargs;
}

const Json& section(const Json& config, const char* key) {
    // A missing or null section behaves as an empty map. The shared empty object lets the function
    // return a reference in every case.
    static const Json empty = Json::object();
    const Json* value = py::find_key(config, key);
    if (value == nullptr || value->is_null()) return empty;
    if (!value->is_object()) throw py::ValueError(std::string(key) + " must be a map");
    return *value;
}

// Entries must be maps. A list or a string here fails with TypeError, which becomes a ValueError
// naming the entry.
const Json& entry_map(const Json& entry) {
    if (!entry.is_object()) throw py::TypeError("expected a map, not " + py::repr(entry));
    return entry;
}

// "outer: inner", keeping the kind of anything but a ValueError.
[[noreturn]] void rethrow_as(const std::string& outer) {
    try {
        throw;
    } catch (const py::ValueError& e) {
        throw py::ValueError(outer + ": " + e.what());
    } catch (const std::exception& e) {
        throw py::ValueError(outer + ": " + py::describe(e));
    }
}

class Configurator {
public:
    explicit Configurator(const Json& config) : config_(config) {}

    // The steps in Python's order: each may refer to what the steps before it made.
    void run() {
        close_existing_handlers();
        configure_formatters();
        configure_filters();
        configure_handlers();
        configure_loggers();
        configure_root();
    }

private:
    // Every handler made so far goes, flushed and closed. A failure to close is swallowed, as
    // Python's shutdown swallows it: a handler whose stream is already gone must not keep the
    // new configuration from being made.
    void close_existing_handlers() {
        // take_all_handlers empties the registry of made handlers, so a handler closed here is not
        // closed again by a later configuration.
        for (auto& handler : detail::take_all_handlers()) {
            // Holds the handler's own lock across flush and close so that no record is emitted
            // between the two calls.
            auto hold = handler->guard();
            try {
                handler->flush();
                handler->close();
            } catch (const py::OSError&) {
            } catch (const py::ValueError&) {}
        }
    }

    void configure_formatters() {
        // A formatter that fails stops the whole configuration. Later sections are not made, but
        // the handlers closed before it stay closed.
        for (const auto& [name, entry] : section(config_, "formatters").items()) {
            try {
                formatters_[name] = formatter(entry_map(entry));
            } catch (...) {
                rethrow_as("Unable to configure formatter " + repr(name));
            }
        }
    }

    void configure_filters() {
        for (const auto& [name, entry] : section(config_, "filters").items()) {
            try {
                filters_[name] = filter(entry_map(entry));
            } catch (...) {
                rethrow_as("Unable to configure filter " + repr(name));
            }
        }
    }

    // In the order of their sorted names, as Python makes them: which handler is made first
    // (and opens its file first, or fails first) must not depend on how the document orders
    // its map.
    void configure_handlers() {
        const Json& handlers = section(config_, "handlers");
        std::vector<std::string> names;
        for (const auto& [name, entry] : handlers.items()) names.push_back(name);
        // Example: with handlers "b" and "a" in the document, "a" is made first.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            try {
                auto made = handler(entry_map(handlers.at(name)));
                // The handler takes its key in the map as its name, so it can be found by that
                // name after configuration.
                made->set_name(name);
                handlers_[name] = std::move(made);
            } catch (...) {
                rethrow_as("Unable to configure handler " + repr(name));
            }
        }
    }

    // The configured loggers, then the loggers that existed before: a child of a configured
    // logger is reset (no level, no handlers, propagating) so that the configured parent
    // governs it, as in Python; any other one is disabled when disable_existing_loggers
    // (default true) says so.
    void configure_loggers() {
        // The key is tested for truthiness, so 0, "" and an empty list all keep existing loggers
        // enabled.
        const bool disable_existing = py::truthy(config_.value("disable_existing_loggers", Json(true)));
        Manager& manager = Manager::global();
        std::vector<std::string> existing;
        // The names come out sorted, so the children of "a" such as "a.b" and "a.c" follow "a"
        // directly. That is why the search for children starts just after `it`.
        for (const auto& [name, logger] : manager.loggerDict()) existing.push_back(name); // sorted
        std::set<std::string> children;
        for (const auto& [name, entry] : section(config_, "loggers").items()) {
            // Only a configured name that already exists is looked up. Erasing it from `existing`
            // keeps the final loop from resetting or disabling a logger that the configuration
            // names.
            auto it = std::find(existing.begin(), existing.end(), name);
            if (it != existing.end()) {
                std::string prefix = name + ".";
                for (auto later = it + 1; later != existing.end(); ++later)
                    if (later->compare(0, prefix.size(), prefix) == 0) children.insert(*later);
                existing.erase(it);
            }
            try {
                // getLogger also creates a configured logger that did not exist before. Such a
                // logger had no entry in `existing` and so has no children to collect.
                auto logger = manager.getLogger(name);
                common_logger_config(*logger, entry_map(entry));
                // A configured logger is always enabled again, even if an earlier configuration
                // disabled it.
                logger->setDisabled(false);
                const Json* propagate = py::find_key(entry, "propagate");
                // Propagation changes only when the entry gives a non-null value, so an entry
                // without "propagate" leaves the flag as it was.
                if (propagate != nullptr && !propagate->is_null()) logger->setPropagate(py::truthy(*propagate));
            } catch (...) {
                rethrow_as("Unable to configure logger " + repr(name));
            }
        }
        // A fresh snapshot is taken because the getLogger calls above may have added entries.
        auto all = manager.loggerDict();
        for (const auto& name : existing) {
            const auto& logger = all[name];
            if (!logger) continue; // a placeholder
            if (children.count(name)) {
                // Example: when "a" is configured and "a.b" existed before, "a.b" loses its level
                // and handlers and propagates. Its records then reach the handlers of "a".
                logger->setLevel(NOTSET);
                for (const auto& h : logger->handlers()) logger->removeHandler(h);
                logger->setPropagate(true);
            } else {
                logger->setDisabled(disable_existing);
            }
        }
    }

    void configure_root() {
        const Json* root = py::find_key(config_, "root");
        // A missing root key, a null root or an empty root map leaves the root logger untouched.
        if (root == nullptr || !py::truthy(*root)) return;
        try {
            common_logger_config(*Manager::global().root(), entry_map(*root));
        } catch (...) {
            rethrow_as("Unable to configure root logger");
        }
    }

    std::shared_ptr<Formatter> formatter(const Json& entry) {
        auto& table = registries().formatters;
        // A "()" factory wins over "class" and every other key. It receives the entry's remaining
        // identifier keys, not fmt, datefmt, style and validate.
        if (entry.contains("()")) return checked(resolve(table, entry.at("()"))(keyword_arguments(entry)));
        auto fmt = optional_text(entry, "format");
        auto datefmt = optional_text(entry, "datefmt");
        std::string style = optional_text(entry, "style").value_or("%");
        bool validate = py::truthy(entry.value("validate", Json(true)));
        const Json* cls = py::find_key(entry, "class");
        // With a truthy "class", the class factory always receives exactly these four keyword
        // arguments, including nulls for an absent format or datefmt.
        if (cls != nullptr && py::truthy(*cls)) {
            Json kwargs = {{"fmt", fmt ? Json(*fmt) : Json()},
                           {"datefmt", datefmt ? Json(*datefmt) : Json()},
                           {"style", style},
                           {"validate", validate}};
            return checked(resolve(table, *cls)(kwargs));
        }
        return std::make_shared<Formatter>(fmt, datefmt, style, validate);
    }

    std::shared_ptr<Filter> filter(const Json& entry) {
        if (entry.contains("()"))
            return checked(resolve(registries().filters, entry.at("()"))(keyword_arguments(entry)));
        return std::make_shared<Filter>(optional_text(entry, "name").value_or(""));
    }

    std::shared_ptr<Handler> handler(const Json& entry) {
        // Works on a copy so that the keys removed below leave the configuration itself unchanged.
        Json rest = entry;
        std::shared_ptr<Formatter> fmt;
        if (const Json* name = py::find_key(rest, "formatter")) {
            // A falsy formatter value, such as null or "", means no formatter. The key is removed
            // either way, so it never reaches the factory.
            if (py::truthy(*name)) {
                // A non-string formatter name fails in the same way as an unknown name.
                auto found = name->is_string() ? formatters_.find(name->get<std::string>()) : formatters_.end();
                if (found == formatters_.end()) throw py::ValueError("Unable to set formatter " + py::repr(*name));
                fmt = found->second;
            }
            rest.erase("formatter");
        }
        Json level = rest.value("level", Json());
        Json filters = rest.value("filters", Json());
        rest.erase("level");
        rest.erase("filters");
        const HandlerFactory* factory;
        if (rest.contains("()")) {
            // With "()", any "class" key stays in `rest` and is passed to the factory as a keyword
            // argument.
            factory = &resolve(registries().handlers, rest.at("()"));
        } else {
            if (!rest.contains("class")) throw py::KeyError("'class'");
            factory = &resolve(registries().handlers, rest.at("class"));
            rest.erase("class");
        }
        // The level and the filters are applied after construction, so a factory never sees them.
        // A factory that returns null fails with TypeError.
        auto result = checked((*factory)(keyword_arguments(rest)));
        if (fmt) result->setFormatter(fmt);
        // checkLevel decides which level values are accepted and throws for the others.
        if (!level.is_null()) result->setLevel(checkLevel(level));
        if (py::truthy(filters)) add_filters(*result, filters);
        return result;
    }

    void add_filters(Filterer& target, const Json& names) {
        // Names refer to filters made in this configuration only. A name from an earlier
        // dictConfig call is not found.
        if (!names.is_array()) throw py::TypeError("filters must be a list of names");
        for (const auto& name : names) {
            auto found = name.is_string() ? filters_.find(name.get<std::string>()) : filters_.end();
            if (found == filters_.end()) throw py::ValueError("Unable to add filter " + py::repr(name));
            target.addFilter(found->second);
        }
    }

    void common_logger_config(Logger& logger, const Json& entry) {
        Json level = entry.value("level", Json());
        if (!level.is_null()) logger.setLevel(checkLevel(level));
        // Handlers are replaced, not merged: an entry without "handlers" leaves the logger with
        // none. An entry without "level" leaves the level as it was.
        for (const auto& h : logger.handlers()) logger.removeHandler(h);
        Json names = entry.value("handlers", Json());
        if (py::truthy(names)) {
            if (!names.is_array()) throw py::TypeError("handlers must be a list of names");
            for (const auto& name : names) {
                auto found = name.is_string() ? handlers_.find(name.get<std::string>()) : handlers_.end();
                if (found == handlers_.end()) throw py::ValueError("Unable to add handler " + py::repr(name));
                logger.addHandler(found->second);
            }
        }
        Json filters = entry.value("filters", Json());
        if (py::truthy(filters)) add_filters(logger, filters);
    }

    template <class T>
    static std::shared_ptr<T> checked(std::shared_ptr<T> made) {
        if (!made) throw py::TypeError("the factory made nothing");
        return made;
    }

    // Held by reference, so the map passed to dictConfig must outlive the Configurator. dictConfig
    // keeps both within one call.
    const Json& config_;
    std::map<std::string, std::shared_ptr<Formatter>> formatters_;
    std::map<std::string, std::shared_ptr<Filter>> filters_;
    std::map<std::string, std::shared_ptr<Handler>> handlers_;
};

} // namespace

void registerFormatterFactory(const std::string& name, FormatterFactory factory) {
    // Uses the same lock as dictConfig, so registering waits for a configuration that is in
    // progress. An existing name is replaced.
    std::lock_guard lock(module_lock());
    registries().formatters[name] = std::move(factory);
}

void registerFilterFactory(const std::string& name, FilterFactory factory) {
    std::lock_guard lock(module_lock());
    registries().filters[name] = std::move(factory);
}

void registerHandlerClass(const std::string& name, HandlerFactory factory) {
    std::lock_guard lock(module_lock());
    registries().handlers[name] = std::move(factory);
}

std::shared_ptr<Stream> resolveStream(const Json& value) {
    if (value.is_null()) return nullptr;
    // Both references give the process's current streams at resolution time.
    if (value == "ext://sys.stdout") return stdout_stream();
    if (value == "ext://sys.stderr") return stderr_stream();
    if (value.is_string() && value.get<std::string>().rfind("ext://", 0) == 0)
        throw py::ValueError("Cannot resolve " + repr(value.get<std::string>().substr(6)));
    throw py::TypeError("a stream is required, not " + py::repr(value));
}

void dictConfig(const Json& config) {
    if (!config.is_object()) throw py::ValueError("the configuration must be a map");
    const Json* version = py::find_key(config, "version");
    if (version == nullptr) throw py::ValueError("dictionary doesn't specify a version");
    // The version must be numeric and equal to 1. The string "1" is refused.
    if (!version->is_number() || *version != Json(1)) throw py::ValueError("Unsupported version: " + py::str(*version));
    if (py::truthy(config.value("incremental", Json(false))))
        throw py::ValueError("incremental configuration is not supported");
    // Locks only after validation, so a malformed map is rejected without waiting for other
    // configuration or registration calls.
    std::lock_guard lock(module_lock());
    Configurator(config).run();
}

} // namespace tevik::logging
