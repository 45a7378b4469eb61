#pragma once
// Formatters render a record through a %-style line template; filters decide whether a
// logger or handler passes a record on.
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tevik/logging/percent.hpp"
#include "tevik/logging/record.hpp"

namespace tevik::logging {

// Calendar time of epoch seconds: the default converter, and the one for UTC lines.
std::tm localtime_converter(double seconds);
std::tm gmtime_converter(double seconds);

class Formatter {
public:
    // fmt: the line template, "%(message)s" when none or empty, parsed here once; datefmt:
    // strftime format of asctime; style: only "%" templates exist here. With `validate` a
    // template that names no field is refused (ValueError).
    explicit Formatter(std::optional<std::string> fmt = std::nullopt, std::optional<std::string> datefmt = std::nullopt,
                       const std::string& style = "%", bool validate = true);
    virtual ~Formatter() = default;

    // Sets the record's message (and asctime when the template uses it), renders the template,
    // then appends the exception text and the stack text, each after a "\n".
    virtual std::string format(LogRecord& record) const;
    // The record's time through `converter`: strftime with datefmt, else
    // default_time_format joined with the milliseconds by default_msec_format.
    virtual std::string formatTime(const LogRecord& record,
                                   const std::optional<std::string>& datefmt = std::nullopt) const;
    virtual std::string formatException(std::exception_ptr exc_info) const;
    virtual std::string formatStack(const std::string& stack_info) const;
    // The template filled with the record's fields; KeyError for a field the record lacks.
    virtual std::string formatMessage(LogRecord& record) const;
    virtual bool usesTime() const;

    const std::string& fmt() const { return template_.text(); }

    std::optional<std::string> datefmt;
    std::function<std::tm(double)> converter = localtime_converter;
    std::string default_time_format = "%Y-%m-%d %H:%M:%S";
    std::string default_msec_format = "%s,%03d";

protected:
    // Appends the record's exception text (made once, kept in exc_text) and stack text to
    // `text`, each after a "\n" unless `text` already ends with one.
    void append_exception_and_stack(LogRecord& record, std::string& text) const;

    // Replaces the template, for a subclass that settles on its own after construction.
    void set_fmt(std::string fmt);

private:
    PercentTemplate template_;
    bool uses_time_ = false;
};

// Passes records of the logger `name` and its descendants; the empty name passes all.
class Filter {
public:
    explicit Filter(std::string name = {}) : name(std::move(name)) {}
    virtual ~Filter() = default;
    virtual bool filter(LogRecord& record);

    std::string name;
};

// Loggers and handlers hold filters; a record passes when every filter passes it.
class Filterer {
public:
    Filterer() = default;
    Filterer(const Filterer&) = delete;
    Filterer& operator=(const Filterer&) = delete;
    virtual ~Filterer() = default;

    void addFilter(std::shared_ptr<Filter> filter);
    // A callable filter; the returned object removes it again.
    std::shared_ptr<Filter> addFilter(std::function<bool(LogRecord&)> filter);
    void removeFilter(const std::shared_ptr<Filter>& filter);
    bool filter(LogRecord& record);
    std::vector<std::shared_ptr<Filter>> filters() const;

private:
    mutable std::mutex filters_mutex_;
    std::vector<std::shared_ptr<Filter>> filters_;
};

} // namespace tevik::logging
