#pragma once
// Reader of the framework's own results document: "results.json", else "results.yaml".
// The document is loaded on the worker pool (a large YAML document's task list in pieces side
// by side), and each task's records are built there too, from the loaded tree: YAML date-times,
// dates and typed keys reach the builders as loaded. Job information, summary and plugins are
// built on the loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/yaml/node.hpp"

namespace tevik::log::commands::parser {

class YamlResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Loads the document, builds meta, summary and scripts (in that order) and indexes
    // the sections. FileNotFoundError "Cannot find results.json or reuslts.yaml" when
    // neither file is in archive->dir; every other failure of loading or building
    // propagates unchanged.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse() override;

    // A task's entry of the scripts built apart, on a worker: its records numbered from one
    // (moved past the numbers drawn before the task when it is placed), and how many it drew.
    struct BuiltTask {
        Json entry;
        std::int64_t drawn = 0;
    };
    using TaskBuild = runtime::Outcome<BuiltTask>;
    // The task's entry; its tree is freed with it, by the thread that built it.
    static BuiltTask build_task(yaml::Node& task);

    // The `report` map of a document (an empty map when it has none) and, when its tasks were
    // built as it was loaded, their entries or failures in document order (its task list is
    // then empty).
    struct LoadedReport {
        yaml::Node report;
        std::optional<std::vector<TaskBuild>> tasks;
    };
    // The YAML document at `path`, loaded on the workers: where the text allows, the items of
    // its task list in pieces side by side, each piece's tasks built by the worker that loaded
    // it; else the whole text as one (with its failures). Static: the jobs read only the text.
    static boost::asio::awaitable<LoadedReport> load_yaml_report(std::string path);
    // Blocking: the same of a JSON document.
    static yaml::Node read_json_report(const std::string& path);

    // The builders. Counter maps gain `total` when they lack it, so the summary
    // builders take the document mutably; nothing else of it is changed.
    void _parse_job_summary(yaml::Node& element);
    void _parse_job_info(const yaml::Node& root_element);
    // The scripts: the job's pre plugins, its tasks (built on the workers, unless `built` holds
    // them already), its post plugins.
    boost::asio::awaitable<void> _parse_job(yaml::Node& root_element, std::vector<TaskBuild>* built = nullptr);
    // One task's entry of the scripts: its meta, its section records numbered from the
    // reader's counter, and its summary.
    Json _parse_task(yaml::Node& task);
    Json _parse_job_plugins(yaml::Node& element);
    Json _parse_top_level_plugin(const yaml::Node& element, const Json* parent_dict = nullptr);
    Json _parse_script_info(const yaml::Node& script_element);
    Json _parse_script(const yaml::Node& element);
    // parent_dict is written to (`processors`) when the element has no record of its own.
    Json _flat_sections(const yaml::Node& element, Json* parent_dict = nullptr);
    Json _parse_section(const yaml::Node& element, const Json* parent_dict = nullptr);
    Json _parse_summary(yaml::Node& element);

    static std::string _parse_result_id(const yaml::Node& str_);
    static Json _process_runtime(const yaml::Node& runtime);
    static Json _process_datetime(const yaml::Node& dt);

private:
    // The list builders append to `out`; a record that is a parent stays a local until its
    // subtree is done, so records below it can point at it while `out` grows.
    void flat_plugin_sections_into(Json& out, const yaml::Node& element, const Json* parent_dict);
    void flat_sections_into(Json& out, const yaml::Node& element, Json* parent_dict);
    void top_level_plugin_into(Json& out, const yaml::Node& element, const Json* parent_dict);
    // `element` is a processor list (nullptr when absent); each map becomes its record,
    // keeping the map's other keys in place.
    void processors_into(Json& out, const yaml::Node* element, const Json* parent_dict);
};

} // namespace tevik::log::commands::parser
