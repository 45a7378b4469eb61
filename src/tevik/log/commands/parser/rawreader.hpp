#pragma once
// The reader that reads no file: a skeleton result with empty job values, no scripts and
// zero counters, so that any archive opens.
#include "tevik/log/commands/parser/readercore.hpp"

namespace tevik::log::commands::parser {

class RawParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse() override;

    void _parse_job_info(const std::string& _format);
    void _parse_job();
    void _parse_job_summary();
};

} // namespace tevik::log::commands::parser
