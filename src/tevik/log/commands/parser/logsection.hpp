#pragma once
// The view of one section record: its span of a task log read in windows, its Robot
// Framework messages, and its device command executions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/logexecute.hpp"
#include "tevik/log/commands/windows.hpp"
#include "tevik/py/json.hpp"

namespace tevik::log::commands {
class FileHandler;
}

namespace tevik::log::commands::parser {

// Base address of the results web service; the section link is written only when it is
// set. Empty until the package settings provide it.
extern std::string ADVERTISED_URL;

// The section records of one model by their text `id`; a later record with the same id wins,
// as in the reader's index. Holds the model alive, as the views' records do.
struct SectionRecords {
    std::shared_ptr<const Json> model;
    std::unordered_map<std::string, const Json*> by_id;

    const Json* find(const std::string& id) const {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
    }
};

// What a section view is told of its result by the reader that makes it, so that it never
// climbs back to the reader (BaseResultsParser::result_context()).
struct ResultContext {
    // A Robot Framework result: the view's windows and executions read the messages of its
    // "output.xml", not a span of a task log.
    bool robot = false;
    // The model's section records by `id` (a test section's parent), built once with the
    // reader's index; null finds nothing.
    std::shared_ptr<const SectionRecords> records;
};

class LogSection {
public:
    // `section` points at the record inside the model (an aliasing pointer that keeps the
    // model alive). Fails when log_start or log_size is no integer; writes the section
    // link into the record when ADVERTISED_URL and result_id are both set.
    LogSection(std::shared_ptr<FileHandler> archive, std::shared_ptr<Json> section, std::optional<std::string> host,
               const std::string& result_id = "", ResultContext result = {});

    // Map access to the shared record.
    const Json& operator[](std::string_view key) const; // KeyError when absent
    Json get(std::string_view key, Json fallback = nullptr) const;
    bool contains(std::string_view key) const;
    void set(const std::string& key, Json value);
    void erase(std::string_view key); // KeyError when absent
    std::size_t size() const;

    static std::optional<std::string> _get_time(std::string_view line);

    // A page of the section's Robot Framework messages: {count, file_content} where every
    // entry is [timestamp, level, text]. limit -1 means to the end.
    boost::asio::awaitable<Json> get_robot_log_content(std::int64_t offset, std::int64_t limit) const;

    // The split into executions, run anew on every call unless the archive has a memo: then
    // the executions of the last split answer while the log file is unchanged (they are
    // shared between the callers, who read them only).
    boost::asio::awaitable<ExecutionMap> child_execute() const;
    boost::asio::awaitable<Json> all_executions() const;
    // all_executions() as JSON text, written once with the split and kept with it.
    boost::asio::awaitable<std::shared_ptr<const std::string>> all_executions_text() const;
    boost::asio::awaitable<std::shared_ptr<LogExecute>> get_execution(std::string execution_uuid) const;

    // Character window of the span (or the message window of a Robot result); null when
    // offset lies at or beyond the span's end.
    boost::asio::awaitable<Json> read_logs(std::int64_t offset = 0, std::int64_t limit = 0) const;
    // The whole span as read_logs() reads it, never cut at WINDOW_BYTES nor held whole: a job
    // for the worker pool that hands the text to its sink a piece at a time, and returns false,
    // with nothing handed, where read_logs() gives null. Waits for the archive's files and
    // fails as read_logs() does before it reads; a Robot Framework result, whose log is
    // messages, has none (TypeError).
    boost::asio::awaitable<SpanCopy> log_copy() const;
    // Line window of the span; both null gives every line.
    boost::asio::awaitable<Json> read_log_lines(std::optional<std::int64_t> offset = std::nullopt,
                                                std::optional<std::int64_t> limit = std::nullopt) const;

    // Identity, never the record's contents.
    std::size_t hash() const noexcept;

    std::shared_ptr<Json> data;
    // The files of the section's archive: its logs, its memo, its "output.xml".
    std::shared_ptr<FileHandler> archive;
    std::int64_t log_start = 0;
    std::int64_t log_size = -1;
    std::string logfile;
    std::optional<std::string> host;

private:
    struct Split;
    // The executions and their text: from the memo, or a split now.
    boost::asio::awaitable<std::shared_ptr<const Split>> split() const;
    // The split of the span itself (or of the Robot Framework messages).
    boost::asio::awaitable<ExecutionMap> split_now() const;
    static boost::asio::awaitable<Split> with_text(ExecutionMap executions);
    void check_span() const;
    [[noreturn]] void fail_no_logfile() const;

    // Set when the record's span lies beyond 64 bits; reads then fail as a too large
    // integer would, while the record itself is still served.
    bool span_overflow_ = false;
    ResultContext result_;
};

} // namespace tevik::log::commands::parser
