#pragma once
// Reader of the report XML document "ResultsDetails.xml": job information, summaries and
// scripts, each script's sections in a fixed order (script, common setup and its
// subsections, test cases with their subtests and test sections, common cleanup and its
// subsections), and the steps of every section.
//
// The document is loaded on the worker pool; the records are built on the loop from the
// loaded tree and depend on nothing but its bytes (step `id`s excepted: random UUIDs).
// Every element read lies in the report schema namespace, bound to the prefix "x" of NS
// in the paths below; the document may bind it to any prefix or make it the default.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/json.hpp"
#include "tevik/xml/xml.hpp"

namespace tevik::log::commands::parser {

class HalvoXMLResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The report schema namespace under the prefix "x". Writers of the document use this URI.
    static inline const xml::Namespaces NS{{"x", "http://tevik.example/xml/schema/zenreport"}};
    // The result file, at the top of the extracted archive.
    static constexpr std::string_view RESULT_FILE = "ResultsDetails.xml";

    // Loads the document off the loop, then stores meta, summary and scripts (in that
    // order) and runs the base parse. Every failure propagates: FileNotFoundError without
    // the file, xml::ParseError for a file that is not well-formed, and the failures of
    // the builders below; what they stored before failing stays in `results`.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse() override;
    // Blocking: the loaded document.
    xml::Document get_root() const;

    // ---- job level: each stores its entry in `results` ----
    void _parse_job_info(const xml::Document& root_element);
    // The summary of the first testsuite; TypeError when there is none.
    void _parse_job_summary(const xml::Document& element);
    // One ScriptRecord per testscript of every jobexecution of every testsuite.
    void _parse_job(const xml::Document& root_element);
    Json _parse_script_info(const xml::Element& script_element);
    // The counters of the first summary child of `element`, then total_tasks and
    // applicable_tasks. TypeError without a summary child, KeyError "'skip'" without a
    // skip counter, ValueError for a counter that is not a number.
    Json _parse_summary(const xml::Element& element);

    // ---- sections: each returns a new list of SectionRecords ----
    // The script's own record, then its common setup, test cases and common cleanup.
    Json _parse_script(const xml::Element& element);
    Json _parse_common_section(const xml::Element& element, const std::string& section_type,
                               const Json& parent = "script", const Json& parents = nullptr);
    // The test case's record, its subtests' lists, then its own test sections.
    Json _parse_testcase(const xml::Element& element, const Json& parent = "script", const Json& parents = nullptr);
    Json _parse_subtest(const xml::Element& element, const Json& parent = "testcase", const Json& parents = nullptr);
    // Every child (a subtest excepted) that has a result child, all with the same parents.
    Json _parse_testsections(const xml::Element& element, const Json& parent = "testcase",
                             const Json& parents = nullptr);

    // ---- one record ----
    // A numbered SectionRecord. With `with_initinfo` the name, id, description, log span,
    // source reference and steps come from the first initinfo child (TypeError when there
    // is none); result and times always come from `element`. TypeError when the init
    // element has no logfile or no xref child; ValueError for a bad run time.
    Json _parse_section(const xml::Element& element, bool with_initinfo = false, const Json& parent = nullptr,
                        const std::string& section_type = "testsection", const Json& parents = nullptr);
    Json _parse_init_info(const xml::Element& element, const std::string& section_type = "testsection");
    // The step's StepRecord, then those of its nested steps in pre-order. Never fails on
    // what a step holds: a step that cannot be read in full gives a short record.
    Json _parse_step_info(const xml::Element& element);

    // ---- shared rules ----
    // The leading text of the first element that `path` ("./x:a/x:b") selects below
    // `element`, unchanged; `default_` when nothing is selected or that text is empty.
    // A path takes the matching children of every element its previous step selected.
    static Json _get_text(const xml::Element& element, std::string_view path, Json default_ = "");
    static Json _get_text(const xml::Document& document, std::string_view path, Json default_ = "");
    // `text` without any "{uri}" of the report schema namespace: the local name of its tags.
    static std::string _remove_ns(std::string_view text);
    // The first run of six or more Unicode decimal digits, else `str_` unchanged:
    // "x123456-7" gives "123456", "12345-1234567" gives "1234567".
    static std::string _parse_result_id(std::string_view str_);
    // "h:m:s" of whole numbers (blanks around each allowed, no range limits) as a float of
    // seconds: "0:01:05" gives 65.0, "-1:00:00" gives -3600.0, "-0:00:00" gives 0.0. Any
    // value that is no text of exactly two colons comes back unchanged; ValueError when a
    // part is no whole number, OverflowError beyond 64 bits.
    static Json _process_runtime(const Json& runtime);
};

} // namespace tevik::log::commands::parser
