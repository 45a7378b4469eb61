#pragma once
// Reader of Robot Framework's "output.xml" (the format written before Robot Framework 7).
// Every suite directly below the document element becomes a script; its own tests, and the
// child keywords of a test that carry a <doc>, become its sections; the first <statistics>
// give the counters. Nothing deeper is read: tests of nested suites and keywords inside
// keywords give no records. The document is loaded on the worker pool and the records are
// built on the loop from the loaded tree.
//
// Times are Robot's "%Y%m%d %H:%M:%S.%f", parsed strictly and written as Python writes a
// date-time and a duration: "2021-05-12 10:00:00.123000", "0:01:30.500000",
// "-1 day, 23:59:59.500000". Statuses "PASS" and "FAIL" become "passed" and "failed"; any
// other status is kept as it is.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/json.hpp"
#include "tevik/xml/xml.hpp"

namespace tevik::log::commands::parser {

class RobotParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The reader's namespace map. The output format has no namespace, so no path here uses it.
    static inline const xml::Namespaces NS{{"x", ""}};

    // Blocking: "output.xml" of the archive's directory. FileNotFoundError when it is
    // missing, xml::ParseError when it is not well-formed.
    xml::Document get_root() const;

    // Loads the document, then builds meta, scripts and summary (in that order) and indexes
    // the sections. Every failure propagates unchanged; nothing is logged.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse() override;

    // The builders take the document element (what the paths are evaluated from) or an
    // element below it. Paths are plain child steps ("suite/status").

    // `summary` from the first <statistics>; IndexError when there is none.
    void _parse_job_summary(const xml::Element& element);
    void _parse_job_info(const xml::Element& root_element, const std::string& _format);
    // `scripts`: one per top-level suite. IndexError without <statistics>, even without suites.
    void _parse_job(const xml::Element& root_element);
    Json _parse_script_info(const xml::Element& script_element);
    // The suite record, then per test its record followed by its keyword records.
    Json _parse_script(const xml::Element& element);
    Json _parse_testcase(const xml::Element& element, const std::string& parent, const Json& parents);
    Json _parse_testsections(const xml::Element& element, const std::string& parent, const Json& parents);
    Json _parse_section(const xml::Element& element, const std::string& parent, const std::string& section_type,
                        const Json& parents);
    static Json _parse_init_info(const xml::Element& element, const std::string& section_type);
    // The counters of the first <stat> below <total> whose text is "All Tests" (or
    // "All Tasks", as a task run names it); all zero without one.
    static Json _parse_summary(const xml::Element& element);
    // The counters of the first "suite/stat" whose `id` is `id`; all zero without one.
    static Json _parse_script_summary(const xml::Element& element, const std::string& id);

    // The text directly inside the first match, before its first child element; `default_`
    // when nothing matches or that text is empty.
    static std::string _get_text(const xml::Element& element, std::string_view path, std::string default_ = "");
    // The attribute of the first match; `default_` when nothing matches or the value is empty.
    // KeyError when the first match lacks the attribute.
    static std::string _get_attrib(const xml::Element& element, std::string_view path, std::string_view attrib,
                                   std::string default_ = "");
};

} // namespace tevik::log::commands::parser
