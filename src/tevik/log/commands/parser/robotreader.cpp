/*
 * Turns a Robot Framework output.xml into the shared results object. parse loads the file on the
 * worker pool and evaluates every look-up against the same document element. _parse_job_info
 * writes "meta", _parse_job writes "scripts" and _parse_job_summary writes "summary", in that
 * order, before base_parse runs. Look-ups use a small walker over direct children: first_match
 * stops at the first hit, and select collects every match in document order. Each record built
 * below a suite or test receives that record's id as parent_id and the chain of ancestor sequence
 * numbers as parents.
 */
#include "tevik/log/commands/parser/robotreader.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/datetime.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands::parser {
namespace {

using xml::Element;

// Robot's time stamps; strict: nothing before or after, one to six fraction digits.
constexpr std::string_view TIME_FORMAT = "%Y%m%d %H:%M:%S.%f";

// The matches of a path of plain child steps ("suite/stat"), in document order, as the
// XPath of the same text selects them; at most `limit` of them. Walking the children
// directly keeps the per-test look-ups cheap on a large file.
void select_into(std::vector<Element>& out, const Element& context, std::string_view path, std::size_t limit) {
    // With no slash this is the last step: substr(0, npos) is the whole remaining path, and
    // matches are collected instead of descended into.
    const auto slash = path.find('/');
    const auto step = path.substr(0, slash);
    for (const auto& child : context.findall(step)) {
        // The limit is checked before each child, so once a deeper call fills `out`, every
        // enclosing loop returns on its next turn; with limit 1 the walk ends right after the
        // first hit.
        if (out.size() >= limit) return;
        if (slash == std::string_view::npos)
            out.push_back(child);
        else
            select_into(out, child, path.substr(slash + 1), limit);
    }
}

std::vector<Element> select(const Element& context, std::string_view path) {
    std::vector<Element> out;
    // The largest size_t serves as "no limit", so every match is collected.
    select_into(out, context, path, std::numeric_limits<std::size_t>::max());
    return out;
}

std::optional<Element> first_match(const Element& context, std::string_view path) {
    std::vector<Element> out;
    // Limit 1 lets the walk stop at the first match in document order instead of building the
    // whole list.
    select_into(out, context, path, 1);
    if (out.empty()) return std::nullopt;
    return out.front();
}

// element.attrib[name]
std::string attribute(const Element& element, std::string_view name) {
    auto value = element.get(name);
    // A missing attribute raises KeyError with the quoted name, as a dict lookup on attrib would;
    // an attribute that is present but empty is returned as "".
    if (!value) throw py::KeyError(py::repr_text(name));
    return std::move(*value);
}

std::int64_t integer_attribute(const Element& element, std::string_view name) {
    // Any conversion failure from int_from_text propagates unchanged to the caller.
    return py::int_from_text(attribute(element, name));
}

py::DateTime robot_time(const std::string& text) { return py::strptime(text, TIME_FORMAT); }

// `start_time`, `stop_time` and `run_time` from the first match of `path`, set in this order.
void set_times(Json& record, const Element& element, std::string_view path) {
    // start_time is stored before the stop time is parsed, so a bad endtime leaves the record with
    // start_time already set.
    const auto start = robot_time(RobotParser::_get_attrib(element, path, "starttime"));
    record["start_time"] = py::str(start);
    const auto stop = robot_time(RobotParser::_get_attrib(element, path, "endtime"));
    record["stop_time"] = py::str(stop);
    // run_time is stop minus start, e.g. start "20210512 10:00:00.250" and stop "20210512
    // 10:00:02.000" give "0:00:01.750000"; a stop before the start gives a negative duration.
    record["run_time"] = py::str_timedelta(py::difference(stop, start));
}

std::string robot_result(std::string status) {
    if (status == "PASS") return "passed";
    if (status == "FAIL") return "failed";
    // Any other text, including "", is returned unchanged.
    return status;
}

// Eleven counters at zero; pass and fail then set, total_tasks and applicable_tasks their sum.
Json counters(std::int64_t pass = 0, std::int64_t fail = 0) {
    Json summary = Json::object();
    // All keys from SUMMARY_KEYS_ROBOT are zeroed first, so the keys set below overwrite them and
    // the rest stay at 0.
    for (auto key : SUMMARY_KEYS_ROBOT) summary[std::string(key)] = 0;
    summary["pass"] = pass;
    summary["fail"] = fail;
    // checked_add raises rather than wrapping on overflow; e.g. pass 7 and fail 2 make total_tasks
    // and applicable_tasks 9.
    const std::int64_t total = py::checked_add(pass, fail);
    summary["total_tasks"] = total;
    summary["applicable_tasks"] = total;
    return summary;
}

Json counters_of(const Element& stat) {
    const auto pass = integer_attribute(stat, "pass");
    const auto fail = integer_attribute(stat, "fail");
    return counters(pass, fail);
}

Element first_or_index_error(const Element& context, std::string_view path) {
    auto found = first_match(context, path);
    // Same message as indexing an empty findall result with [0].
    if (!found) throw py::IndexError("list index out of range");
    return std::move(*found);
}

xml::Document load_output(const std::string& dir) {
    return xml::Document::load_file(py::posixpath::join(dir, "output.xml"));
}

} // namespace

// ---- loading and the parse --------------------------------------------------------------

xml::Document RobotParser::get_root() const { return load_output(archive->dir); }

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> RobotParser::parse() {
    // The job holds its own inputs: an abandoned parse may free the reader while it runs.
    auto job = [dir = archive->dir] { return load_output(dir); };
    // The document is a local that outlives every Element taken from it below, so root stays valid
    // for the whole parse.
    const xml::Document document = co_await runtime::run_blocking(std::move(job));
    const Element root = document.root();
    // The order matters for errors: a missing <statistics> is reported by _parse_job with
    // IndexError before _parse_job_summary runs.
    _parse_job_info(root, "robot");
    _parse_job(root);
    _parse_job_summary(root);
    co_return base_parse();
}

// ---- look-ups ---------------------------------------------------------------------------

std::string RobotParser::_get_text(const Element& element, std::string_view path, std::string default_) {
    auto match = first_match(element, path);
    // Nothing matched: the caller's default, "" unless given.
    if (!match) return default_;
    // text() is never empty: no text at all is nullopt.
    return match->text().value_or(std::move(default_));
}

std::string RobotParser::_get_attrib(const Element& element, std::string_view path, std::string_view attrib,
                                     std::string default_) {
    auto match = first_match(element, path);
    if (!match) return default_;
    // If the first match lacks the attribute, this throws even though a default was passed; the
    // default covers only no match or an empty value, e.g. <status status=""> gives default_.
    std::string value = attribute(*match, attrib);
    return value.empty() ? default_ : value;
}

// ---- job information and summaries ------------------------------------------------------

void RobotParser::_parse_job_info(const Element& root_element, const std::string& _format) {
    Json info = blank_job_info(JOB_INFO_KEYS_ROBOT, _format);
    // The first top-level suite names the job; with no <suite> this is the default "".
    info["suite_name"] = _get_attrib(root_element, "suite", "name");
    set_times(info, root_element, "suite/status");
    // A copy is taken before operator[] inserts "job", so the value does not depend on an entry
    // that insertion may disturb.
    Json job = info["suite_name"];
    info["job"] = std::move(job);
    (*results)["meta"] = std::move(info);
}

void RobotParser::_parse_job_summary(const Element& element) {
    (*results)["summary"] = _parse_summary(first_or_index_error(element, "statistics"));
}

Json RobotParser::_parse_summary(const Element& element) {
    // Only the first <total> is used; without one this raises IndexError.
    const Element total = first_or_index_error(element, "total");
    // Children are matched by their text alone, whatever their tag, and the first "All Tests" or
    // "All Tasks" wins.
    for (const auto& stat : total.children()) {
        const auto text = stat.text();
        // A task run (rpa="true") names its entry "All Tasks".
        if (text && (*text == "All Tests" || *text == "All Tasks")) return counters_of(stat);
    }
    // No matching entry: every counter 0, including the two totals.
    return counters();
}

// ---- suites as scripts ------------------------------------------------------------------

void RobotParser::_parse_job(const Element& root_element) {
    // Only suites directly under the document element; nested suites never become scripts.
    const auto suites = select(root_element, "suite");
    // <statistics> is looked up once and reused for each suite's summary.
    const Element statistics = first_or_index_error(root_element, "statistics");
    (*results)["scripts"] = Json::array();
    for (const auto& suite : suites) {
        Json script = Json::object();
        script["meta"] = _parse_script_info(suite);
        script["sections"] = _parse_script(suite);
        // Missing id raises KeyError; the id is matched against the `id` of each <stat> under
        // statistics/suite.
        script["summary"] = _parse_script_summary(statistics, attribute(suite, "id"));
        results->at("scripts").push_back(std::move(script));
    }
}

Json RobotParser::_parse_script_info(const Element& script_element) {
    Json info = Json::object();
    info["task_id"] = attribute(script_element, "id");
    info["name"] = attribute(script_element, "name");
    info["path"] = attribute(script_element, "source");
    return info;
}

Json RobotParser::_parse_script_summary(const Element& element, const std::string& id) {
    // The first stat with an equal id wins; e.g. id "s1" with <stat id="s1" pass="3" fail="1">
    // gives pass 3, fail 1 and both totals 4.
    for (const auto& stat : select(element, "suite/stat"))
        if (attribute(stat, "id") == id) return counters_of(stat);
    return counters();
}

Json RobotParser::_parse_script(const Element& element) {
    Json suite = Json::object();
    // Times come from the suite's own first direct <status> child.
    set_times(suite, element, "status");
    suite["section_name"] = attribute(element, "name");
    suite["section_id"] = attribute(element, "id");
    suite["section_type"] = "testscript";
    suite["log_file"] = "";
    suite["log_start"] = 0;
    suite["log_size"] = 0;
    suite["result"] = robot_result(_get_attrib(element, "status", "status"));
    suite["description"] = "";
    suite["parent_id"] = nullptr;
    suite["parents"] = Json::array();
    suite["source_file"] = attribute(element, "source");
    suite["source_line"] = 0;
    // The id and sequence_number read next must be present after this call; at() throws otherwise.
    draw_number(suite);

    const std::string parent = suite.at("id").get<std::string>();
    // Tests get a one-entry chain of the suite's number; _parse_testcase extends it for their
    // keywords.
    Json parents = Json::array({suite.at("sequence_number")});
    Json sections = Json::array();
    // The suite record comes first, then for each direct <test> in document order its own record
    // followed by its keyword records.
    sections.push_back(std::move(suite));
    for (const auto& test : element.findall("test"))
        for (auto& record : _parse_testcase(test, parent, parents)) sections.push_back(std::move(record));
    return sections;
}

// ---- tests and keywords as sections -----------------------------------------------------

Json RobotParser::_parse_testcase(const Element& element, const std::string& parent, const Json& parents) {
    Json test = _parse_section(element, parent, "testcase", parents);
    // id and sequence_number are read before the record is moved into `records` below.
    const std::string test_id = test.at("id").get<std::string>();
    Json keyword_parents = parents;
    // E.g. suite number 1 and test number 2 give keywords the parents [1, 2].
    keyword_parents.push_back(test.at("sequence_number"));
    Json records = Json::array();
    records.push_back(std::move(test));
    for (auto& record : _parse_testsections(element, test_id, keyword_parents)) records.push_back(std::move(record));
    return records;
}

Json RobotParser::_parse_testsections(const Element& element, const std::string& parent, const Json& parents) {
    Json records = Json::array();
    // One level only: keywords inside keywords give no records.
    for (const auto& child : element.children())
        if (child.find("doc")) records.push_back(_parse_section(child, parent, "testsection", parents));
    return records;
}

Json RobotParser::_parse_section(const Element& element, const std::string& parent, const std::string& section_type,
                                 const Json& parents) {
    Json section = Json::object();
    section["parent_id"] = parent;
    // Times and result come from the element's first direct <status>, before draw_number assigns
    // the record's numbers.
    set_times(section, element, "status");
    section["result"] = robot_result(_get_attrib(element, "status", "status"));
    section["parents"] = parents;
    draw_number(section);
    Json info = _parse_init_info(element, section_type);
    // The init fields are merged last; none of their keys overlap the ones set above.
    for (auto& [key, value] : info.items()) section[key] = std::move(value);
    return section;
}

Json RobotParser::_parse_init_info(const Element& element, const std::string& section_type) {
    Json info = Json::object();
    std::string name = attribute(element, "name");
    // section_name is stored as a copy because `name` is moved into value_or on the next line.
    info["section_name"] = name;
    // An element without an id attribute uses its name, e.g. <kw name="Log"> gets section_id
    // "Log".
    info["section_id"] = element.get("id").value_or(std::move(name));
    info["section_type"] = section_type;
    // The description is the text of the first <doc>, "" when there is none.
    info["description"] = _get_text(element, "doc");
    info["log_file"] = "";
    info["log_start"] = 0;
    info["log_size"] = 0;
    info["source_file"] = "";
    info["source_line"] = 0;
    return info;
}

} // namespace tevik::log::commands::parser
