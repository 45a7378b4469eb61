#include "tevik/log/commands/parser/cleanreader.hpp"

#include <string_view>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::log::commands::parser {
namespace {

using yaml::Node;

constexpr std::string_view DOCUMENT = "CleanResultsDetails.yaml";
// The task id of a document without tasks whose testbed has no name.
constexpr std::string_view DUMMY_TASK_ID = "__dummy_testbed";

// map[key] as served: the document's value unchanged (date-times as ISO text).
Json value_at(const Node& map, std::string_view key) { return yaml::to_json(map.at(key)); }

// `for key in value: value[key]` over a collection keyed by id: a map gives its entries in
// document order; an empty list or text gives none, as iterating them does; anything else
// fails (a list or a text is indexed by position, never by an id).
const yaml::Map& keyed_entries(const Node& value) {
    static const yaml::Map none;
    if (value.is_map()) return value.as_map();
    if ((value.is_list() && value.as_list().empty()) || (value.is_str() && value.as_str().empty())) return none;
    if (value.is_list())
        throw py::TypeError(std::string("list indices must be integers or slices, not ") +
                            value.as_list().front().type_name());
    if (value.is_str()) throw py::TypeError("string indices must be integers");
    throw py::TypeError(std::string("'") + value.type_name() + "' object is not iterable");
}

// The task id of the one-task form: the testbed's name when it is set. Any failure to read
// it (no `initinfo`, or one that is no map) gives the dummy id.
Node one_task_id(const Node& dataMap) {
    const Node* initinfo = dataMap.is_map() ? dataMap.find("initinfo") : nullptr;
    const Node* name = initinfo != nullptr && initinfo->is_map() ? initinfo->find("testbed_name") : nullptr;
    if (name == nullptr || !yaml::truthy(*name)) return Node(DUMMY_TASK_ID);
    // It becomes the key of the task set.
    if (name->is_list() || name->is_map())
        throw py::TypeError(std::string("unhashable type: '") + name->type_name() + "'");
    return *name;
}

// The five keys of a `logfile` map under the record's names for them.
void set_log_span(Json& record, const Node& element, const char* line_start, const char* line_size) {
    const Node& logfile = element.at("logfile");
    record["log_file"] = value_at(logfile, "name");
    record["log_start"] = value_at(logfile, "begin");
    record["log_size"] = value_at(logfile, "size");
    record[line_start] = value_at(logfile, "begin_lines");
    record[line_size] = value_at(logfile, "size_lines");
}

// Eleven counters at zero, in the served order.
Json zero_counters() {
    Json summary = Json::object();
    for (auto key : SUMMARY_KEYS_BRISVAL) summary[std::string(key)] = 0;
    return summary;
}

} // namespace

// ---- loading and the parse --------------------------------------------------------------

yaml::Node BrisvalParser::get_yaml_data() const { return yaml::load_file(py::posixpath::join(archive->dir, DOCUMENT)); }

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> BrisvalParser::parse() {
    // The job holds its own inputs: an abandoned parse may free the reader while it runs.
    auto job = [path = py::posixpath::join(archive->dir, DOCUMENT)] { return yaml::load_file(path); };
    const Node document = co_await runtime::run_blocking(std::move(job));
    _parse_job_info(document, "brisval");
    _parse_job(document);
    _parse_job_summary(document);
    co_return base_parse();
}

// ---- job information and summaries ------------------------------------------------------

void BrisvalParser::_parse_job_info(const Node& dataMap, const std::string& _format) {
    const Node& initinfo = dataMap.at("initinfo");
    // suite_name, qor_tree and job stay blank.
    Json info = blank_job_info(JOB_INFO_KEYS_BRISVAL, _format);
    if (result_id.empty()) info["result_id"] = value_at(initinfo, "resultid");
    const Node& submitter = initinfo.at("submitter");
    info["submitter"] = yaml::truthy(submitter) ? yaml::to_json(submitter) : Json("");
    info["cli"] = value_at(initinfo, "cli");
    info["start_time"] = value_at(dataMap, "starttime");
    info["stop_time"] = value_at(dataMap, "stoptime");
    info["run_time"] = value_at(dataMap, "runtime");
    const Node* testbed = initinfo.find("testbed_name");
    info["testbed"] = testbed != nullptr ? yaml::to_json(*testbed) : Json("");
    info["exec_host"] = value_at(initinfo, "host");
    (*results)["meta"] = std::move(info);
}

void BrisvalParser::_parse_job_summary(const Node& element) {
    (*results)["summary"] = _parse_summary(element.at("summary"));
}

Json BrisvalParser::_parse_summary(const Node& summary_element) {
    Json summary = zero_counters();
    summary["pass"] = value_at(summary_element, "pass");
    summary["fail"] = value_at(summary_element, "fail");
    summary["total_tasks"] = value_at(summary_element, "total");
    Json total = summary["total_tasks"];
    summary["applicable_tasks"] = std::move(total);
    return summary;
}

Json BrisvalParser::_parse_script_summary(const Node& element) {
    const Node& counts = element.at("summary");
    const Node& pass = counts.at("pass");
    const Node& fail = counts.at("fail");
    Json summary = zero_counters();
    summary["pass"] = yaml::to_json(pass);
    summary["fail"] = yaml::to_json(fail);
    summary["total_tasks"] = yaml::to_json(yaml::add(pass, fail));
    Json total = summary["total_tasks"];
    summary["applicable_tasks"] = std::move(total);
    return summary;
}

// ---- tasks as scripts -------------------------------------------------------------------

void BrisvalParser::_parse_job(const Node& dataMap) {
    auto add_task = [this](const Node& task_id, const Node& task) {
        Json script = Json::object();
        script["meta"] = _parse_script_info(task_id);
        script["sections"] = _parse_script(task_id, task);
        script["summary"] = _parse_script_summary(task);
        results->at("scripts").push_back(std::move(script));
    };
    const Node* tasks = dataMap.is_map() ? dataMap.find("tasks") : nullptr;
    // Without tasks, the root map is the job's one task.
    const Node one_task = tasks == nullptr ? one_task_id(dataMap) : Node();
    (*results)["scripts"] = Json::array();
    if (tasks == nullptr) {
        add_task(one_task, dataMap);
        return;
    }
    for (const auto& [task_id, task] : keyed_entries(*tasks)) add_task(task_id, task);
}

Json BrisvalParser::_parse_script_info(const Node& script) {
    Json info = Json::object();
    info["task_id"] = yaml::to_json(script);
    info["name"] = yaml::to_json(script);
    info["path"] = "";
    return info;
}

Json BrisvalParser::_parse_script(const Node& task_id, const Node& task) {
    Json record = Json::object();
    record["start_time"] = value_at(task, "starttime");
    record["stop_time"] = value_at(task, "stoptime");
    record["run_time"] = value_at(task, "runtime");
    record["section_name"] = yaml::to_json(task_id);
    record["section_id"] = yaml::to_json(task_id);
    record["section_type"] = "testscript";
    set_log_span(record, task, "log_start_line", "log_size_line");
    record["result"] = value_at(task, "result");
    record["description"] = "";
    record["parent_id"] = nullptr;
    record["parents"] = Json::array();
    record["source_file"] = "";
    record["source_line"] = 0;
    draw_number(record);

    const Json parent = record.at("id");
    const Json parents = Json::array({record.at("sequence_number")});
    Json sections = Json::array();
    sections.push_back(std::move(record));
    for (const auto& [device_id, device] : keyed_entries(task.at("devices")))
        for (auto& section : _parse_testcase(device_id, device, parent, parents))
            sections.push_back(std::move(section));
    return sections;
}

// ---- devices and their steps ------------------------------------------------------------

Json BrisvalParser::_parse_testcase(const Node& device_id, const Node& device, const Json& parent,
                                    const Json& parents) {
    return _parse_section(device_id, device, parent, "testcase", parents);
}

Json BrisvalParser::_parse_section(const Node& device_id, const Node& element, const Json& parent,
                                   const std::string& section_type, const Json& parents) {
    Json record = Json::object();
    record["parent_id"] = parent;
    record["start_time"] = value_at(element, "starttime");
    record["stop_time"] = value_at(element, "stoptime");
    record["run_time"] = value_at(element, "runtime");
    record["result"] = value_at(element, "result");
    record["parents"] = parents;
    draw_number(record);
    Json info = _parse_init_info(device_id, element, section_type);
    for (auto& [key, value] : info.items()) record[key] = std::move(value);

    Json steps_out = Json::array();
    // Steps that are not a map of step maps give no step records.
    if (const Node* steps = element.find("steps"); steps != nullptr && steps->is_map()) {
        for (const auto& [step_id, step] : steps->as_map()) {
            Json step_record = _parse_step_info(step_id, step, record);
            // A step that stopped before its number has no id and would fail the section
            // index, losing the whole result: it is left out and draws no number.
            if (step_record.contains("id")) steps_out.push_back(std::move(step_record));
        }
    }
    Json sections = Json::array();
    sections.push_back(std::move(record));
    for (auto& step_record : steps_out) sections.push_back(std::move(step_record));
    return sections;
}

Json BrisvalParser::_parse_step_info(const Node& /*step_id*/, const Node& element, const Json& parent_dict) {
    Json step = Json::object();
    // A missing key ends the record where it stands.
    try {
        const Node& name = element.at("name");
        step["start_time"] = value_at(element, "starttime");
        step["stop_time"] = value_at(element, "stoptime");
        step["run_time"] = value_at(element, "runtime");
        step["result"] = value_at(element, "result");
        draw_number(step);
        step["section_name"] = yaml::to_json(name);
        step["section_id"] = yaml::to_json(name);
        step["parent_id"] = parent_dict.value("id", Json());
        Json parents = parent_dict.at("parents");
        parents.push_back(parent_dict.at("sequence_number"));
        step["parents"] = std::move(parents);
        set_log_span(step, element, "log_line_start", "log_line_size");
        step["source_file"] = "";
        step["source_line"] = "";
        step["section_type"] = "step";
    } catch (const py::Exception&) {}
    return step;
}

Json BrisvalParser::_parse_init_info(const Node& device_id, const Node& element, const std::string& section_type) {
    Json info = Json::object();
    info["section_id"] = yaml::to_json(device_id);
    info["section_name"] = yaml::to_json(device_id);
    info["section_type"] = section_type;
    info["description"] = "";
    set_log_span(info, element, "log_start_line", "log_size_line");
    info["source_file"] = "";
    info["source_line"] = 0;
    return info;
}

} // namespace tevik::log::commands::parser
