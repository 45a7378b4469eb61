#pragma once
// The result model every reader fills and its section index. The section views that read a
// section's span of a task log, and the device command executions in it, are parts of this
// module in headers of their own: logsection.hpp and logexecute.hpp.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "tevik/py/json.hpp"

namespace tevik::log::commands {
class ArchiveFiles;
}

namespace tevik::log::commands::parser {

class LogSection;
struct ResultContext;
struct SectionRecords;

// Key orders of the records the readers build from them (with blank_job_info, and by filling
// counters in order): the clean-results reader (BRISVAL), xunit (XUNIT), the report XML reader
// (HALVO), Robot (ROBOT) and raw (RAW). The YAML reader writes its records in order, and the
// report XML reader's summary keys come from its document.
inline constexpr std::array<std::string_view, 18> JOB_INFO_KEYS_BRISVAL{
    "suite_name", "result_id", "result_format", "submitter",  "cli",       "start_time",
    "stop_time",  "run_time",  "testbed",       "qor_tree",   "exec_host", "archive_location",
    "related_id", "component", "branch",        "created_by", "job",       "meta_info"};
inline constexpr std::array<std::string_view, 17> JOB_INFO_KEYS_XUNIT{
    "suite_name", "result_id", "result_format", "submitter",  "testbed",          "run_time",
    "start_time", "stop_time", "qor_tree",      "exec_host",  "archive_location", "job",
    "related_id", "component", "branch",        "created_by", "meta_info"};
inline constexpr std::array<std::string_view, 17> JOB_INFO_KEYS_HALVO = JOB_INFO_KEYS_XUNIT;
inline constexpr std::array<std::string_view, 17> JOB_INFO_KEYS_ROBOT{
    "suite_name", "result_id", "result_format", "submitter",  "testbed",          "start_time",
    "stop_time",  "run_time",  "qor_tree",      "exec_host",  "archive_location", "job",
    "related_id", "component", "branch",        "created_by", "meta_info"};
inline constexpr std::array<std::string_view, 17> JOB_INFO_KEYS_RAW{
    "suite_name", "result_id", "result_format", "submitter", "testbed",          "run_time",
    "start_time", "stop_time", "qor_tree",      "exec_host", "archive_location", "related_id",
    "component",  "branch",    "created_by",    "job",       "meta_info"};

inline constexpr std::array<std::string_view, 11> SUMMARY_KEYS_BRISVAL{"abort", "applicable_tasks", "block",  "error",
                                                                       "fail",  "never_ran",        "pass",   "passx",
                                                                       "skip",  "total_tasks",      "unknown"};
inline constexpr std::array<std::string_view, 11> SUMMARY_KEYS_ROBOT = SUMMARY_KEYS_BRISVAL;
inline constexpr std::array<std::string_view, 10> SUMMARY_KEYS_XUNIT{
    "error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown", "total_tasks", "applicable_tasks"};
inline constexpr std::array<std::string_view, 9> SUMMARY_KEYS_RAW{
    "pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks", "applicable_tasks"};

// A job id's number: its first run of six or more Unicode decimal digits, else the whole
// id ("nightly-00123456-r2" gives "00123456", "12345-1234567" gives "1234567").
std::string parse_result_id(std::string_view job_id);

// True when the model's meta names the result format "robot" (a Robot Framework result).
bool is_robot_result(const Json& results);

// Base of every results reader. A concrete reader overrides parse(): it reads its
// result file off the loop, fills `results` on the loop, numbers its section records
// with `_sequence_number`, and ends with `co_return base_parse();`.
class BaseResultsParser : public std::enable_shared_from_this<BaseResultsParser> {
public:
    explicit BaseResultsParser(std::shared_ptr<ArchiveFiles> archive, std::string result_id = "", std::string uuid = "",
                               bool store_results = false, std::string related_id = "N/A",
                               std::string component = "N/A", std::string branch = "N/A", std::string created_by = "",
                               std::optional<Json> meta_info = std::nullopt);
    virtual ~BaseResultsParser() = default;
    BaseResultsParser(const BaseResultsParser&) = delete;
    BaseResultsParser& operator=(const BaseResultsParser&) = delete;

    // The reader's asynchronous parse; the bare base runs only base_parse().
    virtual boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse();

    // The synchronous base parse: publishes meta, scripts and summary and indexes
    // every section record as a LogSection under its `id`.
    std::shared_ptr<BaseResultsParser> base_parse();
    void prepare_sections();

    // What the section views of this reader's model are told of their result: its format by
    // the model's meta, and look-ups of the model's records by id.
    ResultContext result_context() const;

    // The view of one section, or null. Indexes a bare (cache-loaded) reader first.
    std::shared_ptr<LogSection> get_section(const std::string& section_uuid);
    // The entries of `meta`, then `summary`. TypeError before the base parse.
    Json get_overview() const;
    // [{task_id, sequence_number}] with the script's position as sequence_number.
    Json get_task_names() const;

    // A job meta with `keys` in their order, each with the value every reader starts from:
    // `_format` for result_format; the archive's zip path for archive_location; none for
    // start_time and stop_time; the constructor's values for result_id, related_id, component,
    // branch, created_by and meta_info; BLANK for the rest (suite_name, job, run_time, ...).
    // The reader then sets what its document gives; a set key keeps its place.
    Json blank_job_info(std::span<const std::string_view> keys, const std::string& _format) const;

    // Draws the next section number: one more on the counter, stored on `record` as
    // `sequence_number` and then, as decimal text, `id`.
    void draw_number(Json& record);
    // The numbering rule of section records: draw_number(), then `parents` and (unless
    // left out) `parent_id`. `parent` is the parent record, null for a script's own.
    void number_section(Json& record, const Json* parent, bool with_parent_id = true);

    // The files the reader reads: the archive's extraction folder, its memo and its zip's path.
    std::shared_ptr<ArchiveFiles> archive;
    // The ResultsRecord. Section views alias into it, so it is replaced only whole.
    std::shared_ptr<Json> results;
    std::int64_t _sequence_number = 0;

    std::string uuid;
    std::string result_id;
    bool store_results = false;
    std::string related_id;
    std::string component;
    std::string branch;
    std::string created_by;
    Json meta_info;
    const std::string BLANK;

    // Published by base_parse(): the model's own maps (null when absent).
    Json* meta = nullptr;
    Json* scripts = nullptr;
    Json* summary = nullptr;
    // Empty until the first base parse.
    std::optional<std::unordered_map<std::string, std::shared_ptr<LogSection>>> sections_dict;
    // The records of that index, shared with the views for their parent look-ups.
    std::shared_ptr<const SectionRecords> section_records;
};

} // namespace tevik::log::commands::parser
