/*
 * Reads the namespaced XML results file RESULT_FILE from the archive directory into the shared
 * results object. parse loads the file on the worker pool, then writes "meta", "summary" and
 * "scripts", in that order, before base_parse runs. Paths such as "./x:a/x:b" are resolved by
 * select through the NS prefix map. A script's sections are built top-down: first the script
 * record, then its common setup, then each testcase (its subtests, then its test sections), then
 * its common cleanup. Each section also gathers its nested steps depth-first. subtree_of passes
 * each record's id and its extended chain of sequence numbers down to the records built beneath
 * it.
 */
#include "tevik/log/commands/parser/xmlreader.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/uuid.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands::parser {
namespace {

using xml::Element;

// "x:name" as the tag it matches, "{uri}name"; a step without a prefix is a name in no namespace.
std::string step_tag(std::string_view step) {
    auto colon = step.find(':');
    if (colon == std::string_view::npos) return std::string(step);
    // An unknown prefix raises ValueError with the wording ElementTree uses; e.g. "x:name" becomes
    // "{" + NS["x"] + "}name".
    auto uri = HalvoXMLResultParser::NS.find(std::string(step.substr(0, colon)));
    if (uri == HalvoXMLResultParser::NS.end())
        throw py::ValueError("prefix '" + std::string(step.substr(0, colon)) + "' not found in prefix map");
    return "{" + uri->second + "}" + std::string(step.substr(colon + 1));
}

// The elements that `path` ("./x:a/x:b") selects below `element`, in document order: each
// step takes the matching children of every element the step before it selected.
std::vector<Element> select(const Element& element, std::string_view path) {
    // Only relative paths starting with "./" are accepted; anything else raises ValueError.
    if (!path.starts_with("./")) throw py::ValueError("unsupported path '" + std::string(path) + "'");
    path.remove_prefix(2);
    // The walk starts from the element itself, so the first step selects its children.
    std::vector<Element> selected{element};
    for (;;) {
        auto slash = path.find('/');
        std::string tag = step_tag(path.substr(0, slash));
        std::vector<Element> next;
        for (const Element& from : selected) {
            // findall gets the full "{uri}name" tag, so children in another namespace never match.
            std::vector<Element> found = from.findall(tag);
            next.insert(next.end(), found.begin(), found.end());
        }
        selected = std::move(next);
        // An empty selection ends the walk early, since no later step could match anything.
        if (slash == std::string_view::npos || selected.empty()) return selected;
        path.remove_prefix(slash + 1);
    }
}

std::optional<Element> first(const Element& element, std::string_view path) {
    // All matches are collected before the first is taken; there is no early exit.
    std::vector<Element> found = select(element, path);
    if (found.empty()) return std::nullopt;
    return found.front();
}

[[noreturn]] void missing(const Element& element, std::string_view child) {
    throw py::TypeError("<" + element.local_name() + "> on line " + std::to_string(element.line()) + " has no <" +
                        std::string(child) + "> child");
}

Element required(const Element& element, std::string_view path, std::string_view child) {
    std::optional<Element> found = first(element, path);
    if (!found) missing(element, child);
    return *found;
}

// A section list that starts with `record`, and what every record built under it receives:
// `parent`, the record's id, and `parents`, its ancestors' numbers and its own. Bound to
// names, the list is returned with std::move: a structured binding is not moved by itself.
struct Subtree {
    Json list;
    Json parent;
    Json parents;
};

Subtree subtree_of(Json record) {
    // parent is the record's id; parents is the record's own chain plus its number, e.g. parents
    // [1] and sequence_number 3 give children [1, 3].
    Subtree tree{Json::array(), record.at("id"), record.at("parents")};
    tree.parents.push_back(record.at("sequence_number"));
    // The record is moved in only after its id, parents and number have been copied out.
    tree.list.push_back(std::move(record));
    return tree;
}

void append_all(Json& list, Json records) {
    for (Json& record : records) list.push_back(std::move(record));
}

std::string lower_text(const Json& text) { return py::lower(text.get_ref<const std::string&>()); }

// The log span and source reference of a section or step: keys log_file to source_line
// into `record`. Stops where `element` lacks its logfile or xref child and names it.
std::optional<std::string_view> read_span_and_source(const Element& element, Json& record) {
    // log_file is set before checking for the element, so a record that lacks <logfile> still gets
    // log_file, holding _get_text's default.
    record["log_file"] = HalvoXMLResultParser::_get_text(element, "./x:logfile");
    std::optional<Element> logfile = first(element, "./x:logfile");
    if (!logfile) return "logfile";
    std::optional<std::string> begin = logfile->get("begin");
    // begin and size are kept as their text, not converted; log_start defaults to 0 and log_size
    // to -1.
    record["log_start"] = begin ? Json(std::move(*begin)) : Json(0);
    std::optional<std::string> size = logfile->get("size");
    record["log_size"] = size ? Json(std::move(*size)) : Json(-1);
    std::optional<Element> xref = first(element, "./x:xref");
    if (!xref) return "xref";
    record["source_file"] = HalvoXMLResultParser::_get_text(*xref, "./x:file");
    // source_line is the <line> text when present and the number 0 otherwise.
    record["source_line"] = HalvoXMLResultParser::_get_text(*xref, "./x:line", 0);
    return std::nullopt;
}

// The direct children whose tag, less the report namespace, is "step".
std::vector<Element> step_children(const Element& element) {
    std::vector<Element> steps;
    for (const Element& child : element.children())
        if (HalvoXMLResultParser::_remove_ns(child.tag()) == "step") steps.push_back(child);
    return steps;
}

// One step's own record. A step is read leniently: what it lacks ends its record early,
// silently (no logfile: 7 keys, no xref: 9 keys), and an unreadable run time leaves it empty.
Json step_record(const Element& element) {
    using Reader = HalvoXMLResultParser;
    Json step = Json::object();
    Json step_id = Reader::_get_text(element, "./x:id");
    Json step_name = Reader::_get_text(element, "./x:name");
    Json start_time = Reader::_get_text(element, "./x:starttime");
    Json stop_time = Reader::_get_text(element, "./x:stoptime");
    Json run_time;
    try {
        // The run time is converted before anything is stored, so a failure returns an empty
        // object, not a partial record.
        run_time = Reader::_process_runtime(Reader::_get_text(element, "./x:runtime"));
    } catch (const py::ValueError&) {
        return step;
    } catch (const py::OverflowError&) {
        return step;
    }
    Json result = lower_text(Reader::_get_text(element, "./x:result"));
    step["step_id"] = std::move(step_id);
    step["step_name"] = std::move(step_name);
    step["start_time"] = std::move(start_time);
    step["stop_time"] = std::move(stop_time);
    step["run_time"] = std::move(run_time);
    step["result"] = std::move(result);
    // An id is drawn only when both <logfile> and <xref> are present, so a complete step has 12
    // keys and a cut-short one has none.
    if (!read_span_and_source(element, step)) step["id"] = py::uuid4().str();
    return step;
}

} // namespace

// ---- loading -------------------------------------------------------------------------

xml::Document HalvoXMLResultParser::get_root() const {
    return xml::Document::load_file(py::posixpath::join(archive->dir, RESULT_FILE));
}

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> HalvoXMLResultParser::parse() {
    // The path is computed on the loop and captured by value, so the blocking job needs nothing
    // from the parser.
    auto job = [path = py::posixpath::join(archive->dir, RESULT_FILE)] { return xml::Document::load_file(path); };
    xml::Document document = co_await runtime::run_blocking(std::move(job));
    _parse_job_info(document);
    // Runs before _parse_job, so a file without <testsuite> fails here with TypeError before any
    // scripts are built.
    _parse_job_summary(document);
    _parse_job(document);
    co_return base_parse();
}

// ---- shared rules --------------------------------------------------------------------

Json HalvoXMLResultParser::_get_text(const Element& element, std::string_view path, Json default_) {
    std::optional<Element> found = first(element, path);
    // The default is a Json, so a caller can get back a number, as source_line does with 0.
    if (!found) return default_;
    std::optional<std::string> text = found->text();
    // An element with no text gives the default too.
    if (!text) return default_;
    return std::move(*text);
}

Json HalvoXMLResultParser::_get_text(const xml::Document& document, std::string_view path, Json default_) {
    return _get_text(document.root(), path, std::move(default_));
}

std::string HalvoXMLResultParser::_remove_ns(std::string_view text) {
    // Built once, on the first call, from NS's "x" entry.
    static const std::string braced = "{" + NS.at("x") + "}";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        std::size_t found = text.find(braced, at);
        // When nothing more is found, found - at exceeds the remaining length, and substr clamps
        // it to the rest of the text; e.g. "{uri}step" gives "step".
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return out;
        at = found + braced.size();
    }
}

std::string HalvoXMLResultParser::_parse_result_id(std::string_view str_) { return parse_result_id(str_); }

Json HalvoXMLResultParser::_process_runtime(const Json& runtime) {
    // Non-text values and text without exactly two colons are returned unchanged.
    if (!runtime.is_string()) return runtime;
    std::vector<std::string> parts = py::split(runtime.get_ref<const std::string&>(), ":");
    if (parts.size() != 3) return runtime;
    // Summed exactly, rounded once; integers never sum to -0.0.
    __int128 seconds = static_cast<__int128>(py::int_from_text(parts[0])) * 3600 +
                       static_cast<__int128>(py::int_from_text(parts[1])) * 60 + py::int_from_text(parts[2]);
    return static_cast<double>(seconds);
}

// ---- job information, summaries and scripts ------------------------------------------

void HalvoXMLResultParser::_parse_job_info(const xml::Document& root_element) {
    Json info = blank_job_info(JOB_INFO_KEYS_HALVO, "halvo");
    info["suite_name"] = _get_text(root_element, "./x:testsuite/x:initinfo/x:name");
    Json job_id = _get_text(root_element, "./x:testsuite/x:initinfo/x:jobid");
    // A result_id already set on the parser wins; only an empty one is derived from the job id
    // text.
    if (result_id.empty()) info["result_id"] = _parse_result_id(job_id.get_ref<const std::string&>());
    info["submitter"] = _get_text(root_element, "./x:testsuite/x:initinfo/x:submitter");
    info["testbed"] = _get_text(root_element, "./x:testsuite/x:initinfo/x:testbed");
    info["run_time"] = _process_runtime(_get_text(root_element, "./x:testsuite/x:runtime"));
    info["start_time"] = _get_text(root_element, "./x:testsuite/x:starttime");
    info["stop_time"] = _get_text(root_element, "./x:testsuite/x:stoptime");
    info["qor_tree"] = _get_text(root_element, "./x:testsuite/x:initinfo/x:qor/x:path");
    info["exec_host"] = _get_text(root_element, "./x:testsuite/x:initinfo/x:host");
    Json job = info.at("suite_name"); // copied first: setting "job" may move the entries
    info["job"] = std::move(job);
    (*results)["meta"] = std::move(info);
}

void HalvoXMLResultParser::_parse_job_summary(const xml::Document& element) {
    Element testsuite = required(element.root(), "./x:testsuite", "testsuite");
    (*results)["summary"] = _parse_summary(testsuite);
}

void HalvoXMLResultParser::_parse_job(const xml::Document& root_element) {
    (*results)["scripts"] = Json::array();
    // Every testscript under testsuite/jobexecution becomes a script, in document order.
    for (const Element& script : select(root_element.root(), "./x:testsuite/x:jobexecution/x:testscript")) {
        Json record = Json::object();
        record["meta"] = _parse_script_info(script);
        record["sections"] = _parse_script(script);
        // Each script needs its own <summary>; without one this raises TypeError.
        record["summary"] = _parse_summary(script);
        results->at("scripts").push_back(std::move(record));
    }
}

Json HalvoXMLResultParser::_parse_script_info(const Element& script_element) {
    Json info = Json::object();
    info["task_id"] = _get_text(script_element, "./x:initinfo/x:taskid");
    info["name"] = _get_text(script_element, "./x:initinfo/x:script/x:name");
    info["path"] = _get_text(script_element, "./x:initinfo/x:script/x:path");
    return info;
}

Json HalvoXMLResultParser::_parse_summary(const Element& element) {
    Element counters = required(element, "./x:summary", "summary");
    Json summary = Json::object();
    std::int64_t total = 0;
    // The counters are the <summary> element's children, whatever their names; each becomes a key
    // named by its local tag.
    for (const Element& child : counters.children()) {
        std::string name = _remove_ns(child.tag());
        // The document's own total is not trusted: the sum of the counters replaces it.
        if (name == "total") continue;
        // A counter without text is read as "", and the conversion below decides what that gives.
        std::string text = child.text().value_or("");
        if (name == "success_rate") {
            // success_rate is stored as a float and left out of the total.
            summary[name] = py::float_from_text(text);
            continue;
        }
        std::int64_t count = py::int_from_text(text);
        summary[name] = count;
        total = py::checked_add(total, count);
    }
    summary["total_tasks"] = total;
    auto skip = summary.find("skip");
    if (skip == summary.end()) throw py::KeyError("'skip'");
    // E.g. pass 5, fail 2, skip 1 and a stated total of 9 give total_tasks 8 and applicable_tasks
    // 7; a missing skip raises KeyError.
    summary["applicable_tasks"] = py::checked_sub(total, skip->get<std::int64_t>());
    return summary;
}

// ---- section order -------------------------------------------------------------------

Json HalvoXMLResultParser::_parse_script(const Element& element) {
    Json script = Json::object();
    script["start_time"] = _get_text(element, "./x:starttime");
    script["stop_time"] = _get_text(element, "./x:stoptime");
    script["run_time"] = _process_runtime(_get_text(element, "./x:runtime"));
    script["section_name"] = _get_text(element, "./x:initinfo/x:script/x:name");
    // Without a taskid, section_id repeats the script's name.
    Json section_id = _get_text(element, "./x:initinfo/x:taskid", script.at("section_name"));
    script["section_id"] = std::move(section_id);
    script["section_type"] = "testscript";
    script["log_file"] = _get_text(element, "./x:initinfo/x:logfile");
    script["log_start"] = 0;
    script["log_size"] = -1;
    script["result"] = "";
    script["description"] = _get_text(element, "./x:initinfo/x:description");
    script["parent_id"] = nullptr;
    script["parents"] = Json::array();
    Json path = _get_text(element, "./x:initinfo/x:script/x:path");
    // E.g. path "tests" and name "a.py" give "tests/a.py"; an absolute name replaces the path, as
    // posixpath.join does.
    script["source_file"] = py::posixpath::join(path.get_ref<const std::string&>(),
                                                script.at("section_name").get_ref<const std::string&>());
    script["source_line"] = 0;
    // The script is numbered directly here rather than through draw_number, and its id is the
    // number as text, e.g. 4 gives "4".
    ++_sequence_number;
    script["sequence_number"] = _sequence_number;
    script["steps"] = "";
    script["id"] = std::to_string(_sequence_number);

    auto [out, parent, parents] = subtree_of(std::move(script));
    // Only the first commonSetup is read, and it precedes every testcase; likewise only the first
    // commonCleanup is read, and it comes last.
    if (auto setup = first(element, "./x:commonSetup"))
        append_all(out, _parse_common_section(*setup, "commonSetup", parent, parents));
    for (const Element& testcase : select(element, "./x:testcase"))
        append_all(out, _parse_testcase(testcase, parent, parents));
    if (auto cleanup = first(element, "./x:commonCleanup"))
        append_all(out, _parse_common_section(*cleanup, "commonCleanup", parent, parents));
    return std::move(out);
}

Json HalvoXMLResultParser::_parse_common_section(const Element& element, const std::string& section_type,
                                                 const Json& parent, const Json& parents) {
    // Common sections read their name, id, logfile and xref from themselves, not from an
    // <initinfo>.
    Json common = _parse_section(element, false, parent, section_type, parents);
    // A falsy id or name is replaced by the section type, e.g. "commonSetup".
    if (!py::truthy(common.at("section_id"))) common["section_id"] = section_type;
    if (!py::truthy(common.at("section_name"))) common["section_name"] = section_type;
    auto [out, id, below] = subtree_of(std::move(common));
    for (const Element& subsection : select(element, "./x:subSection"))
        out.push_back(_parse_section(subsection, false, id, "subsection", below));
    return std::move(out);
}

Json HalvoXMLResultParser::_parse_testcase(const Element& element, const Json& parent, const Json& parents) {
    // Testcases need <initinfo>; without one _parse_section raises TypeError.
    auto [out, id, below] = subtree_of(_parse_section(element, true, parent, "testcase", parents));
    for (const Element& subtest : select(element, "./x:subtest")) append_all(out, _parse_subtest(subtest, id, below));
    // The case's own test sections follow all its subtests, wherever they stand.
    append_all(out, _parse_testsections(element, id, below));
    return std::move(out);
}

Json HalvoXMLResultParser::_parse_subtest(const Element& element, const Json& parent, const Json& parents) {
    auto [out, id, below] = subtree_of(_parse_section(element, true, parent, "subtest", parents));
    append_all(out, _parse_testsections(element, id, below));
    return std::move(out);
}

Json HalvoXMLResultParser::_parse_testsections(const Element& element, const Json& parent, const Json& parents) {
    Json out = Json::array();
    // A test section has no fixed name: any child holding a result is one.
    for (const Element& child : element.children()) {
        // <subtest> children are skipped here because _parse_subtest already turns them into
        // records; any other child without a <result> child is not a section.
        if (_remove_ns(child.tag()) == "subtest" || !first(child, "./x:result")) continue;
        out.push_back(_parse_section(child, false, parent, "testsection", parents));
    }
    return out;
}

// ---- section and step records --------------------------------------------------------

Json HalvoXMLResultParser::_parse_section(const Element& element, bool with_initinfo, const Json& parent,
                                          const std::string& section_type, const Json& parents) {
    Json section = Json::object();
    section["parent_id"] = parent;
    // The result is lowercased, e.g. "PASSED" becomes "passed".
    section["result"] = lower_text(_get_text(element, "./x:result"));
    section["start_time"] = _get_text(element, "./x:starttime");
    section["stop_time"] = _get_text(element, "./x:stoptime");
    section["run_time"] = _process_runtime(_get_text(element, "./x:runtime"));
    section["parents"] = parents;
    // Times and result always come from the element itself, while name, id, description, log,
    // source and steps come from <initinfo> when with_initinfo is set.
    Element init = with_initinfo ? required(element, "./x:initinfo", "initinfo") : element;
    // Numbers are drawn after the times and result are set and before the init fields are read, so
    // a section whose init lacks logfile or xref has still consumed a number.
    draw_number(section);
    Json info = _parse_init_info(init, section_type);
    for (auto& [key, value] : info.items()) section[key] = std::move(value);

    Json steps = Json::array();
    for (const Element& step : step_children(init)) append_all(steps, _parse_step_info(step));
    // No steps is the empty text, never an empty list.
    section["steps"] = steps.empty() ? Json("") : std::move(steps);
    return section;
}

Json HalvoXMLResultParser::_parse_init_info(const Element& element, const std::string& section_type) {
    Json info = Json::object();
    Json name = _get_text(element, "./x:name");
    info["section_name"] = py::truthy(name) ? std::move(name) : Json(_remove_ns(element.tag()));
    std::optional<Element> id = first(element, "./x:id");
    std::optional<std::string> id_name = id ? id->get("name") : std::nullopt;
    Json section_id = id_name ? Json(std::move(*id_name)) : info.at("section_name");
    info["section_id"] = std::move(section_id);
    info["section_type"] = section_type;
    info["description"] = _get_text(element, "./x:description");
    // Unlike a step, a section missing <logfile> or <xref> is an error: TypeError naming the
    // missing child.
    if (auto lacking = read_span_and_source(element, info)) missing(element, *lacking);
    return info;
}

Json HalvoXMLResultParser::_parse_step_info(const Element& element) {
    Json out = Json::array();
    out.push_back(step_record(element));
    // Nesting is bounded by the XML loader's depth limit.
    for (const Element& child : step_children(element)) append_all(out, _parse_step_info(child));
    return out;
}

} // namespace tevik::log::commands::parser
