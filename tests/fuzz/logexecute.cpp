// The split of a section's lines into device command executions. The first line of the
// input names the section's host; the rest are its log lines, fed as the task log gives
// them (each with its "\n"), and fed again as one run of lines, which must split alike.
#include "tevik/log/commands/parser/logexecute.hpp"

#include "fuzz.hpp"
#include "tevik/py/errors.hpp"

using namespace tevik::log::commands::parser;

namespace {

std::string records(const ExecutionMap& executions) {
    tevik::Json out = tevik::Json::array();
    for (const auto& execution : executions) {
        tevik::Json record = execution->to_json();
        record["lines"] = tevik::Json::array({*execution->start_line, *execution->end_line});
        out.push_back(std::move(record));
    }
    return tevik::dump_json(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = tevik::fuzz::text(data, size);
    const auto first_end = rest.find('\n');
    if (first_end == std::string_view::npos) return 0;
    ExecutionSplitter::Section section{"TaskLog.Task-1", std::string(rest.substr(0, first_end)), "1", 0, -1};
    rest.remove_prefix(first_end + 1);
    ExecutionSplitter by_line(section, nullptr);
    ExecutionSplitter by_run(section, nullptr);
    try {
        by_run.feed_lines(rest);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto length = end == std::string_view::npos ? rest.size() : end + 1;
            by_line.feed(rest.substr(0, length));
            rest.remove_prefix(length);
        }
    } catch (const tevik::py::Exception&) {
        return 0; // text that is not UTF-8: the task log's strict decoding refuses it first
    }
    tevik::fuzz::check(records(std::move(by_line).finish()) == records(std::move(by_run).finish()),
                       "a run of lines splits as its lines one by one");
    return 0;
}
