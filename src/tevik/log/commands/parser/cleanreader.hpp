#pragma once
// Reader of the device-clean details document "CleanResultsDetails.yaml": one script per
// task, each with its task record, then per device a device record followed by that
// device's clean-step records. Values pass through exactly as YAML 1.1 typed them (a task id
// 7 stays the integer 7; date-times are written as ISO text); only a task's `total_tasks`
// is computed. A document without `tasks` is read as the one task of its job.
//
// Step records are forgiving: a step that lacks a key ends its own record at that key. A
// step that stops before it draws its number (no name, start, stop, run time or result) is
// left out; one that stops later keeps its number and the keys read so far.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/json.hpp"
#include "tevik/yaml/node.hpp"

namespace tevik::log::commands::parser {

class BrisvalParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Blocking: the one document of "CleanResultsDetails.yaml" in the archive's directory
    // (null for an empty file). FileNotFoundError when it is missing; yaml::Error when it is
    // not YAML or holds more than one document.
    yaml::Node get_yaml_data() const;

    // Loads the document, builds meta, scripts and summary (in that order) and indexes the
    // sections. A missing required key fails with KeyError, a value of the wrong form with
    // TypeError; nothing is logged.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse() override;

    void _parse_job_summary(const yaml::Node& element);
    static Json _parse_summary(const yaml::Node& summary_element);
    void _parse_job_info(const yaml::Node& dataMap, const std::string& _format);
    void _parse_job(const yaml::Node& dataMap);
    static Json _parse_script_info(const yaml::Node& script);
    Json _parse_script(const yaml::Node& task_id, const yaml::Node& task);
    Json _parse_testcase(const yaml::Node& device_id, const yaml::Node& device, const Json& parent,
                         const Json& parents);
    // The device record and its step records.
    Json _parse_section(const yaml::Node& device_id, const yaml::Node& element, const Json& parent,
                        const std::string& section_type, const Json& parents);
    // One step record, partial when a key is missing (empty when it stops at once); never fails.
    Json _parse_step_info(const yaml::Node& step_id, const yaml::Node& element, const Json& parent_dict);
    static Json _parse_init_info(const yaml::Node& device_id, const yaml::Node& element,
                                 const std::string& section_type = "testsection");
    static Json _parse_script_summary(const yaml::Node& element);
};

} // namespace tevik::log::commands::parser
