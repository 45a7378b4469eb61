#include "tevik/log/commands/parser/rawreader.hpp"

#include "tevik/log/commands/archive.hpp"

namespace tevik::log::commands::parser {

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> RawParser::parse() {
    _parse_job_info("raw");
    _parse_job();
    _parse_job_summary();
    co_return base_parse();
}

void RawParser::_parse_job_info(const std::string& _format) {
    Json meta = Json::object();
    meta["suite_name"] = BLANK;
    meta["result_id"] = result_id;
    meta["result_format"] = _format;
    meta["submitter"] = BLANK;
    meta["testbed"] = BLANK;
    meta["run_time"] = BLANK;
    meta["start_time"] = nullptr;
    meta["stop_time"] = nullptr;
    meta["qor_tree"] = BLANK;
    meta["exec_host"] = BLANK;
    meta["archive_location"] = archive->file;
    meta["related_id"] = related_id;
    meta["component"] = component;
    meta["branch"] = branch;
    meta["created_by"] = created_by;
    meta["job"] = meta.at("suite_name");
    meta["meta_info"] = meta_info;
    (*results)["meta"] = std::move(meta);
}

void RawParser::_parse_job() { (*results)["scripts"] = Json::array(); }

void RawParser::_parse_job_summary() {
    Json summary = Json::object();
    for (auto key : SUMMARY_KEYS_RAW) summary[std::string(key)] = 0;
    (*results)["summary"] = std::move(summary);
}

} // namespace tevik::log::commands::parser
