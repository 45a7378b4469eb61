/*
 * Builds a skeleton raw result of blank job values, an empty scripts list and zero counters, then
 * runs the base parse, which indexes no sections because there are no scripts.
 */
#include "tevik/log/commands/parser/rawreader.hpp"

#include "tevik/log/commands/filehandler.hpp"

namespace tevik::log::commands::parser {

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> RawParser::parse() {
    // The three fills must come before base_parse(), whose section index throws TypeError when
    // scripts is missing.
    _parse_job_info("raw");
    _parse_job();
    _parse_job_summary();
    co_return base_parse();
}

void RawParser::_parse_job_info(const std::string& _format) {
    (*results)["meta"] = blank_job_info(JOB_INFO_KEYS_RAW, _format);
}

void RawParser::_parse_job() { (*results)["scripts"] = Json::array(); }

void RawParser::_parse_job_summary() {
    Json summary = Json::object();
    for (auto key : SUMMARY_KEYS_RAW) summary[std::string(key)] = 0;
    (*results)["summary"] = std::move(summary);
}

} // namespace tevik::log::commands::parser
