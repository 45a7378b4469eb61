#pragma once
// Device command executions of a section log: the banner patterns, one execution
// (`LogExecute`) and the split of a section's lines into executions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tevik/py/json.hpp"
#include "tevik/py/regex.hpp"

namespace tevik::log::commands {
class FileHandler;
}

namespace tevik::log::commands::parser {

// The banner patterns, compiled on first use and shared by every thread.
struct Pattern {
    static const py::Regex& pattern_command();
    static const py::Regex& pattern_config_ping();
    static const py::Regex& pattern_ping_ip();
};

// The attributes an execution may have; an unset one is absent, which is not null.
// `start_time`, `stop_time` and `parent_id` hold text or null.
struct ExecuteValues {
    std::optional<std::int64_t> start_line;
    std::optional<Json> start_time;
    std::optional<std::string> logfile;
    std::optional<Json> parent_id;
    std::optional<std::string> execute_id;
    std::optional<std::int64_t> section_log_start;
    std::optional<std::int64_t> section_log_size;
    std::optional<std::string> device;
    std::optional<std::string> execute_type;
    std::optional<std::string> title;
    std::optional<std::int64_t> end_line;
    std::optional<Json> stop_time;
    std::optional<std::string> logs;
};

// One device command execution: the lines from a banner up to the next task-log line.
class LogExecute : public ExecuteValues {
public:
    // Named values by designated initialisers: LogExecute(archive, {.start_line = 4}).
    explicit LogExecute(std::shared_ptr<FileHandler> archive, ExecuteValues values = {});

    // "executing" becomes "execute" and "configure" "config"; anything else stays.
    void _format_type();
    // The ExecutionRecord: execute_id, title, execute_type, device, start_time, logs,
    // each only when set.
    Json to_json() const;
    // The same record as JSON text, appended to `out`.
    void append_json(std::string& out) const;
    // The execution's lines through the archive's line window; `count` is the number of
    // lines of the whole section span.
    boost::asio::awaitable<Json> read_logs() const;

    // The files of the execution's archive, read through their line windows.
    std::shared_ptr<FileHandler> archive;

private:
    // Calls visit(key, value) for each key of the record that is set, in the record's order.
    template <class Visit>
    void visit_record(Visit&& visit) const;
};

// Executions of one split, in closing order (which is also start order); ids are unique.
using ExecutionMap = std::vector<std::shared_ptr<LogExecute>>;

// The line tests of the split. `host` null cannot be tested (TypeError).
bool has_line_prefix(const std::optional<std::string>& host, std::string_view line);
std::optional<std::string> get_time(std::string_view line);

// The split over a section's lines, fed one element at a time. Keeps only the first lines
// of the open execution, so a span of any size streams through it. Pure; any thread.
class ExecutionSplitter {
public:
    struct Section {
        std::string logfile; // also the name the ids are derived from
        std::optional<std::string> host;
        Json parent_id; // the record's section_id, null when absent
        std::int64_t log_start = 0;
        std::int64_t log_size = -1;
    };

    // The executions refer to `archive`, which they read their lines through.
    ExecutionSplitter(Section section, std::shared_ptr<FileHandler> archive);

    void feed(std::string_view element);
    // Whole lines of the file, each with its "\n" (the last of the file may lack it): the same
    // as feed() for each, but only lines that can open, close or title an execution, or that
    // belong to the preview, are taken one by one; the rest are only counted.
    void feed_lines(std::string_view lines);
    // The closed executions; one still open is dropped.
    ExecutionMap finish() &&;

private:
    // `stripped`: the element fed, stripped.
    void close(std::string_view stripped);
    void open(std::string_view stripped);
    // Whether the next element needs a close look whatever it holds.
    bool every_line() const;

    Section section_;
    std::shared_ptr<FileHandler> archive_;
    // Elements fed so far: the number of the next one in the span.
    std::int64_t line_number_ = 0;
    std::optional<ExecuteValues> open_;
    std::vector<std::string> preview_; // first elements of the open execution, at most 11
    ExecutionMap closed_;
};

} // namespace tevik::log::commands::parser
