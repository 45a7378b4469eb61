/*
 * Turns log records into text and decides which records pass. A Formatter holds a percent template
 * and fills it from the record's fields. The record's message and, only when the template names
 * asctime, its formatted time are written back into the record first. Exception and stack text are
 * appended afterwards on their own lines. Filters pass records by logger-name prefix or through a
 * wrapped function, and a Filterer runs its filters in order under its own mutex.
 */
#include "tevik/logging/formatter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "tevik/logging/percent.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::logging {

namespace {

// Rounds toward negative infinity, so -1.5 becomes -2. An infinity fails the range test and
// becomes OverflowError. NaN is rejected first because it would fail both comparisons silently.
std::time_t to_time_t(double seconds) {
    if (std::isnan(seconds)) throw py::ValueError("Invalid value NaN (not a number)");
    double floor = std::floor(seconds);
    if (!(floor >= static_cast<double>(std::numeric_limits<std::time_t>::min()) &&
          floor < static_cast<double>(std::numeric_limits<std::time_t>::max())))
        throw py::OverflowError("timestamp out of range for platform time_t");
    return static_cast<std::time_t>(floor);
}

std::string strftime_text(const std::string& format, const std::tm& time) {
    if (format.empty()) return {};
    // strftime's 0 means "too small" or "empty result": grow a while, as Python does.
    for (std::size_t size = 256; size <= 256 * (format.size() + 1) + 256; size *= 2) {
        std::string buffer(size, '\0');
        std::size_t n = std::strftime(buffer.data(), size, format.c_str(), &time);
        if (n > 0) {
            buffer.resize(n);
            return buffer;
        }
    }
    return {};
}

bool word_char(char c) {
    // Any byte of 0x80 or above counts as a word character, so field names written in UTF-8 are
    // accepted.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Does the template hold a %(name)... field: %\(\w+\)[#0+ -]*(\*|\d+)?(\.(\*|\d+))?[diouxefgcrsa%]
bool has_field(const std::string& fmt) {
    // Each search restarts one past the previous "%(", so in "%(%(x)s" the second opening is found
    // and matches.
    for (auto start = fmt.find("%("); start != std::string::npos; start = fmt.find("%(", start + 1)) {
        std::size_t i = start + 2, n = fmt.size();
        std::size_t name = i;
        while (i < n && word_char(fmt[i])) ++i;
        // An empty name, as in "%()s", or a name never closed by ")" skips to the next "%(".
        if (i == name || i >= n || fmt[i] != ')') continue;
        ++i;
        while (i < n && std::strchr("#0+ -", fmt[i])) ++i;
        auto number = [&] {
            if (i < n && fmt[i] == '*')
                ++i;
            else
                while (i < n && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
        };
        number();
        if (i < n && fmt[i] == '.') {
            std::size_t dot = i++;
            std::size_t before = i;
            number();
            // Going back to the dot makes the conversion test below look at "." itself, which
            // fails. So "%(x).s" is not a field.
            if (i == before) i = dot; // "." without digits: the optional group does not match
        }
        // tolower lets upper-case conversions such as "%(x)S" count. The '\0' test is needed
        // because strchr also finds the string's terminating null.
        if (i < n && std::strchr("diouxefgcrsa%", std::tolower(static_cast<unsigned char>(fmt[i]))) && fmt[i] != '\0')
            return true;
    }
    return false;
}

} // namespace

std::tm localtime_converter(double seconds) {
    std::time_t t = to_time_t(seconds);
    std::tm out{};
    // localtime_r and gmtime_r return null when the time cannot be broken down; that case is
    // reported as OverflowError as well.
    if (!localtime_r(&t, &out)) throw py::OverflowError("timestamp out of range for platform time_t");
    return out;
}

std::tm gmtime_converter(double seconds) {
    std::time_t t = to_time_t(seconds);
    std::tm out{};
    if (!gmtime_r(&t, &out)) throw py::OverflowError("timestamp out of range for platform time_t");
    return out;
}

Formatter::Formatter(std::optional<std::string> fmt, std::optional<std::string> datefmt_, const std::string& style,
                     bool validate)
    : datefmt(std::move(datefmt_)), template_(std::string()) {
    if (style != "%") throw py::ValueError("Style must be one of: %");
    // An absent or empty fmt becomes "%(message)s", which always passes validation. With
    // validation on, a template without a field, such as "plain text", fails.
    set_fmt(fmt && !fmt->empty() ? std::move(*fmt) : std::string("%(message)s"));
    if (validate && !has_field(this->fmt())) throw py::ValueError("Invalid format '" + this->fmt() + "' for '%' style");
}

void Formatter::set_fmt(std::string fmt) {
    template_ = PercentTemplate(std::move(fmt));
    // uses_time_ is recomputed each time the template is replaced, so format() never searches the
    // template per record.
    uses_time_ = this->fmt().find("%(asctime)") != std::string::npos;
}

bool Formatter::usesTime() const { return uses_time_; }

std::string Formatter::formatTime(const LogRecord& record, const std::optional<std::string>& datefmt_) const {
    std::tm time = converter(record.created);
    // An empty datefmt counts as none. Example: with a millisecond format "%s,%03d" and msecs 7,
    // the default time text gets ",007" appended.
    if (datefmt_ && !datefmt_->empty()) return strftime_text(*datefmt_, time);
    std::string text = strftime_text(default_time_format, time);
    if (!default_msec_format.empty()) text = percent_format(default_msec_format, Json::array({text, record.msecs}));
    return text;
}

std::string Formatter::formatException(std::exception_ptr exc_info) const {
    std::string text = exception_text(exc_info);
    // Drops one trailing newline so that appending keeps exactly one line break between the
    // message and the trace.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string Formatter::formatStack(const std::string& stack_info) const { return stack_info; }

std::string Formatter::formatMessage(LogRecord& record) const {
    return template_.format([&record](std::string_view key) { return record.field(key); });
}

std::string Formatter::format(LogRecord& record) const {
    record.message = record.getMessage();
    // Both values are stored on the record, so a later formatter or filter can read message and
    // asctime. asctime is set only when this template uses it.
    if (usesTime()) record.asctime = formatTime(record, datefmt);
    std::string text = formatMessage(record);
    append_exception_and_stack(record, text);
    return text;
}

void Formatter::append_exception_and_stack(LogRecord& record, std::string& text) const {
    // exc_text is cached on the record and made only once, so every handler that formats the
    // record reuses the same text.
    if (record.exc_info && (!record.exc_text || record.exc_text->empty()))
        record.exc_text = formatException(record.exc_info);
    if (record.exc_text && !record.exc_text->empty()) {
        // A newline is added only when the text does not already end with one. An empty message
        // therefore starts with a newline before the trace.
        if (text.empty() || text.back() != '\n') text += '\n';
        text += *record.exc_text;
    }
    if (record.stack_info && !record.stack_info->empty()) {
        if (text.empty() || text.back() != '\n') text += '\n';
        text += formatStack(*record.stack_info);
    }
}

bool Filter::filter(LogRecord& record) {
    // Example: the name "a.b" passes the records of "a.b" and "a.b.c" but not those of "a.bc". An
    // empty name passes every record.
    if (name.empty() || name == record.name) return true;
    if (record.name.compare(0, name.size(), name) != 0) return false;
    return record.name.size() > name.size() && record.name[name.size()] == '.';
}

namespace {

class CallableFilter : public Filter {
public:
    explicit CallableFilter(std::function<bool(LogRecord&)> fn) : fn_(std::move(fn)) {}
    bool filter(LogRecord& record) override { return fn_(record); }

private:
    std::function<bool(LogRecord&)> fn_;
};

} // namespace

void Filterer::addFilter(std::shared_ptr<Filter> filter) {
    std::lock_guard lock(filters_mutex_);
    // Duplicates are detected by pointer identity, so the same filter object is held only once.
    if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(std::move(filter));
}

std::shared_ptr<Filter> Filterer::addFilter(std::function<bool(LogRecord&)> filter) {
    // Each call wraps the function anew, so adding one function twice gives two filters. The
    // returned wrapper is what removeFilter needs.
    auto wrapped = std::make_shared<CallableFilter>(std::move(filter));
    addFilter(std::static_pointer_cast<Filter>(wrapped));
    return wrapped;
}

void Filterer::removeFilter(const std::shared_ptr<Filter>& filter) {
    std::lock_guard lock(filters_mutex_);
    filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

std::vector<std::shared_ptr<Filter>> Filterer::filters() const {
    std::lock_guard lock(filters_mutex_);
    return filters_;
}

bool Filterer::filter(LogRecord& record) {
    // Runs over a copy taken under the mutex, so a filter may add or remove filters without
    // deadlock. The first filter that returns false stops the run.
    for (const auto& f : filters())
        if (!f->filter(record)) return false;
    return true;
}

} // namespace tevik::logging
