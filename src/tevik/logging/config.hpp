#pragma once
// Configuration from a nested map, in the schema of Python's dictConfig:
//   {"version": 1, "disable_existing_loggers": false,
//    "formatters": {"plain": {"format": "%(levelname)s %(message)s", "datefmt": "..."},
//                   "task": {"()": "tevik.log.morda.TaskLogFormatter"}},
//    "filters": {"mine": {"name": "tevik.log"}},
//    "handlers": {"console": {"class": "logging.StreamHandler", "stream": "ext://sys.stdout",
//                             "level": "INFO", "formatter": "plain", "filters": ["mine"]}},
//    "loggers": {"tevik.log.commands": {"level": "DEBUG", "handlers": ["console"], "propagate": false}},
//    "root": {"level": "WARNING", "handlers": []}}
// Classes and "()" factories are looked up by name in the registries below; each factory gets
// the entry's remaining keys as its keyword arguments.
#include <functional>
#include <memory>
#include <string>

#include "tevik/logging/formatter.hpp"
#include "tevik/logging/handler.hpp"
#include "tevik/py/json.hpp"

namespace tevik::logging {

using FormatterFactory = std::function<std::shared_ptr<Formatter>(const Json& kwargs)>;
using FilterFactory = std::function<std::shared_ptr<Filter>(const Json& kwargs)>;
using HandlerFactory = std::function<std::shared_ptr<Handler>(const Json& kwargs)>;

// Names a formatter factory for "()" (or "class", called with fmt, datefmt, style, validate).
void registerFormatterFactory(const std::string& name, FormatterFactory factory);
// Names a filter factory for "()" in a filter's entry: library API for configurations that
// bring their own filters; nothing in this repository registers one.
void registerFilterFactory(const std::string& name, FilterFactory factory);
// Names a handler class for "class" or "()". "logging.StreamHandler", "logging.FileHandler"
// and "logging.NullHandler" are there from the start.
void registerHandlerClass(const std::string& name, HandlerFactory factory);

// A configured stream: "ext://sys.stdout" or "ext://sys.stderr" (the process's streams now);
// none gives none. ValueError for another reference.
std::shared_ptr<Stream> resolveStream(const Json& value);

// Replaces the configuration: closes every existing handler, then sets up the formatters,
// filters, handlers, loggers and root of `config`. Existing loggers that the configuration
// does not name are disabled unless disable_existing_loggers is false. A bad configuration
// fails with ValueError naming the part that failed.
void dictConfig(const Json& config);

} // namespace tevik::logging
