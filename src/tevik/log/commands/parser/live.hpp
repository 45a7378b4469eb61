#pragma once
// The job reporter's section events and test-suite tree as LiveSectionRecord maps, the
// section records of the live view. Records keep their keys in the order served; a key that
// does not apply is absent, not null.
//
//     SectionHandler handler;
//     Json record = handler.parse_section(event);           // on the loop, never throws
//     Json records = handler.parse_testsuite(explorer.testsuite);   // on the pool
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"

namespace tevik::log::commands::parser {

// "tevik.log.commands.parser.live": failed event translations, at debug level.
logging::Logger& live_logger();

// Keeps nothing between calls: one handler serves the whole run, from the loop thread and
// from pool threads at once.
class SectionHandler {
public:
    SectionHandler() = default;

    // The record of one ReporterEvent: event, id, parent_id, section_type, section_name,
    // fullid, start_time, result, stop_time, run_time, result_reason, result_data,
    // source_file, source_line, logfile, log_file, log_start, log_size. A step's name is
    // "{id} {name}"; `result` is "running" until the section stops, the result's name once
    // it has one. Never throws: an event that cannot be translated gives {error: the
    // failure's text, section: the event as text}, logged at debug level.
    Json parse_section(const Json& section) const;

    // The test suite so far, depth first: the suite's record (id, fullid, section_name,
    // parent_id, section_type, start_time, stop_time, run_time), then each task with its
    // processors, plugins and sections below it. Null gives an empty list. Any failure
    // (a missing attribute, a time that is not a date-time, a malformed list) ends the whole
    // translation.
    Json parse_testsuite(const Json& testsuite) const;

    // "%Y-%m-%dT%H:%M:%S" of a protocol date-time, with neither zone conversion nor fraction;
    // null for an empty value. ValueError ("not a date-time: ...") for anything else.
    static Json _process_datetime(const Json& dt);

private:
    // Appends the records of `node` and its subtree; `span` replaces the node's `logs`.
    void translate(const Json& node, const Json& parent, const Json* span, Json& out) const;
};

} // namespace tevik::log::commands::parser
