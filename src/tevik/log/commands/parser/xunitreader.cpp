/*
 * Implements the xunit reader: "xunit.xml" is loaded on the worker pool, and each testsuite
 * element becomes a TestSuite of recorded TestCase objects, nested suites included. Each suite's
 * cases are replayed into a fresh TestResult, so outcomes are counted from the recorded results
 * rather than by running anything. organize_result then writes summary, meta and scripts into
 * `results` in that order. Building the scripts advances the reader's `_sequence_number`, so
 * section numbers follow the suite order of parse_root. All of this runs inside the pool job, and
 * only base_parse runs afterwards on the loop.
 */
#include "tevik/log/commands/parser/xunitreader.hpp"

#include <cmath>
#include <functional>
#include <typeinfo>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/datetime.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::log::commands::parser {
namespace {

using Err = std::pair<std::optional<std::string>, std::optional<std::string>>;

// An empty text counts as absent, so the joins below and the meta rules skip "" just as they skip
// a missing value.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The present ones of `parts`, joined by `separator`.
std::string join_present(std::initializer_list<const std::optional<std::string>*> parts, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto* part : parts) {
        if (!present(*part)) continue;
        if (!first) out += separator;
        out += **part;
        first = false;
    }
    return out;
}

// Lets a join of no present parts read as none rather than as an empty text.
std::optional<std::string> none_if_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Renders a missing classname as "None", the way Python prints it. The text is a function-local
// static, so the returned reference outlives the call.
const std::string& or_none(const std::optional<std::string>& text) {
    static const std::string none = "None";
    return text ? *text : none;
}

// An empty text stays "" and only a missing one becomes null.
Json json_of(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// An attribute written as "" reads as missing, while an absent attribute stays absent.
std::optional<std::string> non_empty_attribute(const xml::Element& element, std::string_view name) {
    auto value = element.get(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A missing attribute raises KeyError with the repr of its name, for example 'name'. An empty
// value is returned as it is.
std::string required_attribute(const xml::Element& element, std::string_view name) {
    auto value = element.get(name);
    if (!value) throw py::KeyError(py::repr_text(name));
    return std::move(*value);
}

// The outcome text a test-case child records, or null for a child that is no outcome.
const char* outcome_of(std::string_view tag) {
    // Only these three tags start a new outcome; system-out, system-err and any other tag give
    // null.
    if (tag == "failure") return "fail";
    if (tag == "error") return "error";
    if (tag == "skipped") return "skip";
    return nullptr;
}

// The first word of the "script" property; empty without the property, IndexError when the
// property holds no word.
std::optional<std::string> script_word(const TestSuite& ts) {
    const std::string* script = ts.properties.find("script");
    if (script == nullptr) return std::nullopt;
    // The text is split at most once, so the first word is kept whole: "tests/a.py --fast" gives
    // "tests/a.py". An empty or blank property gives no words.
    std::vector<std::string> words = py::split(*script, std::int64_t{1});
    if (words.empty()) throw py::IndexError("list index out of range");
    return std::move(words.front());
}

// A duration as a section shows it: "00:00:00" for none or zero.
std::string run_time_text(const std::optional<std::chrono::seconds>& duration) {
    // A zero duration would otherwise print as "0:00:00", so zero and none share the fixed
    // "00:00:00" text.
    if (!duration || duration->count() == 0) return "00:00:00";
    return duration_text(*duration);
}

void set_pass(Json& summary) {
    std::int64_t pass = summary.at("total_tasks").get<std::int64_t>();
    // pass is total minus error, fail and skip, with checked subtraction and no clamping. When the
    // root's counters disagree, the result can go negative: total 3, error 1, fail 1 and skip 2
    // give pass -1.
    for (const char* key : {"error", "fail", "skip"}) pass = py::checked_sub(pass, summary.at(key).get<std::int64_t>());
    summary["pass"] = pass;
}

} // namespace

// ---- durations -------------------------------------------------------------------------

std::optional<std::chrono::seconds> to_timedelta(const std::optional<std::string>& val) {
    if (!val) return std::nullopt;
    // The text is not stripped or checked here. The float parse decides what is accepted, and ""
    // raises ValueError.
    double secs = py::float_from_text(*val);
    if (std::isnan(secs)) return std::nullopt;
    // Truncated to whole seconds first, so the microseconds are exact.
    auto micro = std::chrono::microseconds(py::timedelta_microseconds(std::trunc(secs)));
    return std::chrono::duration_cast<std::chrono::seconds>(micro);
}

std::string duration_text(std::chrono::seconds duration) {
    // py::str_timedelta takes a microsecond count, so the whole seconds are widened before
    // formatting.
    return py::str_timedelta(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// ---- replay ----------------------------------------------------------------------------

void TestResult::startTest(const TestCase&) { ++testsRun; }

void TestResult::stopTest(const TestCase&) {}

void TestResult::addSuccess(const TestCase&) {}

void TestResult::addSkip(const TestCase& test, std::string reason) {
    // shared_from_this needs the case to be owned by a shared_ptr; otherwise std::bad_weak_ptr is
    // thrown. The list entry then keeps the case alive.
    skipped.emplace_back(test.shared_from_this(), std::move(reason));
}

void TestResult::addError(const TestCase& test, const Err& err) {
    errors.emplace_back(test.shared_from_this(), _exc_info_to_string(err, test));
}

void TestResult::addFailure(const TestCase& test, const Err& err) {
    failures.emplace_back(test.shared_from_this(), _exc_info_to_string(err, test));
}

// The test argument is not read. For example, ("AssertionError", none) gives "AssertionError", and
// ("E", "boom") gives "E: boom".
std::string TestResult::_exc_info_to_string(const Err& err, const TestCase&) const {
    return join_present({&err.first, &err.second}, ": ");
}

TestCase::TestCase(std::optional<std::string> classname, std::string methodname)
    : classname(std::move(classname)), methodname(std::move(methodname)) {}

// A case without a classname shows as "test (None)".
std::string TestCase::str() const { return methodname + " (" + or_none(classname) + ")"; }

std::string TestCase::repr() const { return "<" + or_none(classname) + " testMethod=" + methodname + ">"; }

std::size_t TestCase::hash() const {
    // The dynamic type's hash is the seed, so a subclass with the same names hashes differently. A
    // missing classname hashes like the classname "None".
    std::size_t seed = typeid(*this).hash_code();
    for (const std::string* part : {&or_none(classname), &methodname})
        seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

std::string TestCase::id() const { return or_none(classname) + "." + methodname; }

// Overwrites all four outcome fields together; time and captured output are left as they were.
void TestCase::seed(std::string result_, std::optional<std::string> typename__, std::optional<std::string> message_,
                    std::optional<std::string> trace_) {
    result = std::move(result_);
    typename_ = std::move(typename__);
    message = std::move(message_);
    trace = std::move(trace_);
}

TestResult& TestCase::run(TestResult& tr) const {
    tr.startTest(*this);
    // A result that matches none of the four texts is still counted in testsRun, but it goes into
    // no list.
    if (result == "success") {
        tr.addSuccess(*this);
    } else if (result == "skip") {
        // Nothing reads skip reasons; absent parts are left out as in the stored error texts.
        const std::optional<std::string> text = _textMessage();
        tr.addSkip(*this, join_present({&typename_, &text}, ": "));
    } else if (result == "error") {
        // Error and failure entries store the type and the text message joined by ": ". For
        // example, type "ValueError", message "bad" and no trace give "ValueError: bad".
        tr.addError(*this, Err(typename_, _textMessage()));
    } else if (result == "fail") {
        tr.addFailure(*this, Err(typename_, _textMessage()));
    }
    tr.stopTest(*this);
    return tr;
}

TestResult TestCase::run() const {
    // The new result's lists hold shared pointers to this case, so the case lives at least as long
    // as any copy of those lists.
    TR_CLASS tr;
    run(tr);
    return tr;
}

std::optional<std::string> TestCase::_textMessage() const {
    // Message "m" and trace "t" give "m\n\nt"; an empty message with trace "t" gives "t".
    return none_if_empty(join_present({&message, &trace}, "\n\n"));
}

std::optional<std::string> TestCase::alltext() const {
    // Type "E", no message and trace "t" give head "E" and then "E\n\nt".
    std::optional<std::string> head = join_present({&typename_, &message}, ": ");
    return none_if_empty(join_present({&head, &trace}, "\n\n"));
}

std::string TestCase::basename() const {
    const std::string& name = or_none(classname);
    // "pkg.mod.Cls" gives "Cls", a name without a dot is returned whole, and a missing classname
    // gives "None".
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

std::string TestCase::stdall() const { return join_present({&stdout_, &stderr_}, "\n"); }

const std::string* Properties::find(std::string_view name) const {
    // The index is keyed by std::string, so each lookup builds a string from the view.
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

bool Properties::insert(std::string name, std::string value) {
    // The index entry is written with the position the new entry is about to take. On a duplicate,
    // nothing is appended, so the index and the entries stay in step.
    if (!index_.try_emplace(name, entries_.size()).second) return false;
    entries_.emplace_back(std::move(name), std::move(value));
    return true;
}

void TestSuite::get_tr(TestResult& tr) const {
    // Only this suite's own cases are replayed; nested suites get entries of their own.
    for (const auto& test : tests_) test->run(tr);
}

// ---- loading ---------------------------------------------------------------------------

xml::Document XunitParser::read_document(const std::string& path) {
    // Static and independent of any reader state, so the pool job can call it with a path computed
    // in advance.
    return xml::Document::load_file(path, xml::ExternalEntities::fail);
}

// Reads archive->dir on the calling thread and blocks while the file loads.
xml::Document XunitParser::get_root() const { return read_document(py::posixpath::join(archive->dir, "xunit.xml")); }

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> XunitParser::parse() {
    // The job holds this shared pointer, so the reader outlives the pool work even if the caller
    // drops it.
    auto self = std::static_pointer_cast<XunitParser>(shared_from_this());
    // Loaded and walked on the pool, so a large document does not hold the loop. Until this
    // parse returns, nothing but the job uses the reader.
    auto job = [self, path = py::posixpath::join(archive->dir, "xunit.xml")] {
        xml::Document document = read_document(path);
        xml::Element root = document.root();
        self->organize_result(root, self->parse_root(root), "xunit");
    };
    // organize_result runs inside the job, so `results` is complete before the co_await resumes.
    // base_parse then runs on the loop.
    co_await runtime::run_blocking(std::move(job));
    co_return base_parse();
}

// ---- elements --------------------------------------------------------------------------

XunitParser::TestSuites XunitParser::parse_root(const xml::Element& root) const {
    TestSuites out;
    // A suite, then the suites nested in it, depth first in document order.
    auto add = [&](const xml::Element& top) {
        // An explicit stack gives the depth-first order without recursion, so deep nesting does
        // not grow the call stack.
        std::vector<xml::Element> pending{top};
        while (!pending.empty()) {
            xml::Element suite = std::move(pending.back());
            pending.pop_back();
            out.push_back(parse_testsuite(suite));
            std::vector<xml::Element> nested = suite.findall("testsuite");
            // The nested suites are pushed in reverse so the first of them pops next. Suite A
            // holding B and C, with B holding D, gives A, B, D, C.
            pending.insert(pending.end(), nested.rbegin(), nested.rend());
        }
    };
    if (root.tag() == "testsuites") {
        // Every child of a testsuites root is treated as a suite. Any other element there, such as
        // properties, makes parse_testsuite raise AssertionError.
        for (const xml::Element& child : root.children()) add(child);
    } else {
        add(root);
    }
    return out;
}

XunitParser::TestSuiteEntry XunitParser::parse_testsuite(const xml::Element& root) const {
    if (root.tag() != "testsuite") throw py::AssertionError("");
    TS_CLASS ts;
    // name and package are kept as written, "" included; only an empty timestamp becomes none.
    ts.name = root.get("name");
    ts.package = root.get("package");
    ts.timestamp = non_empty_attribute(root, "timestamp");
    for (const xml::Element& child : root.children()) {
        std::string tag = child.tag();
        if (tag == "testcase") {
            parse_testcase(child, ts);
        } else if (tag == "properties") {
            parse_properties(child, ts);
        } else if (tag == "system-out" || tag == "system-err") {
            // The output is stripped, and a later element of the same kind replaces an earlier
            // one. An element without text leaves the earlier value.
            if (auto text = child.text()) (tag == "system-out" ? ts.stdout_ : ts.stderr_) = py::strip(*text);
        }
    }
    TR_CLASS tr;
    // The suite is replayed once its children are read, so the counts reflect only the cases this
    // element holds directly.
    ts.get_tr(tr);
    // The time attribute is not filtered, so time="" raises ValueError, and "nan" gives no
    // duration.
    tr.time = to_timedelta(root.get("time"));
    return {std::move(ts), std::move(tr)};
}

void XunitParser::parse_testcase(const xml::Element& el, TS_CLASS& ts) const {
    std::optional<std::string> classname = non_empty_attribute(el, "classname");
    // An empty or missing classname falls back to the suite's name, which may itself be none.
    if (!classname) classname = ts.name;
    std::string name = required_attribute(el, "name");
    auto make = [&] { return std::make_shared<TC_CLASS>(classname, name); };

    auto test = make();
    // The case starts as a success, and the element's own text becomes its trace.
    test->seed("success", std::nullopt, std::nullopt, el.text());
    const std::optional<std::chrono::seconds> time = to_timedelta(el.get("time"));
    test->time = time;
    // An outcome without its own message or text carries those of the outcomes before it.
    std::optional<std::string> message, text;
    for (const xml::Element& child : el.children()) {
        std::string tag = child.tag();
        if (const char* outcome = outcome_of(tag)) {
            // Each outcome child replaces the current case with a fresh one, so only the last
            // outcome is kept. For example, <failure message="a"/><error>t</error> yields one
            // error case with message "a" and text "t". The case's initial trace and any output
            // captured before this point are not carried over.
            test = make();
            if (auto own = non_empty_attribute(child, "message")) message = std::move(own);
            if (auto own = child.text()) text = std::move(own);
            // The type is read raw, so type="" is stored as ""; the joins later treat it as
            // absent.
            test->seed(outcome, child.get("type"), message, text);
            test->time = time;
        } else if (tag == "system-out" || tag == "system-err") {
            // Output goes to whichever case is current at that point in the document order.
            if (auto own = child.text()) (tag == "system-out" ? test->stdout_ : test->stderr_) = py::strip(*own);
        }
    }
    ts.addTest(std::move(test));
}

void XunitParser::parse_properties(const xml::Element& el, TS_CLASS& ts) const {
    // Only property children are read; other children of the properties element are ignored.
    for (const xml::Element& child : el.findall("property")) {
        std::string name = required_attribute(child, "name");
        // The repeated name is caught here before insert, so insert's false result is never
        // reached.
        if (ts.properties.find(name) != nullptr) throw py::AssertionError("");
        ts.properties.insert(std::move(name), required_attribute(child, "value"));
    }
}

// ---- records ---------------------------------------------------------------------------

void XunitParser::organize_result(const xml::Element& root, const TestSuites& test_suites_obj,
                                  const std::string& _format) {
    (*results)["summary"] = _organize_summary(root, test_suites_obj);
    (*results)["meta"] = _organize_meta(root, test_suites_obj, _format);
    // Scripts come last. Because entries are written one at a time, a failure here leaves summary
    // and meta already stored.
    _organize_scripts(test_suites_obj);
}

Json XunitParser::_init_summary() const {
    Json summary = Json::object();
    // Every SUMMARY_KEYS_XUNIT key starts at zero, including any key that neither branch below
    // sets.
    for (auto key : SUMMARY_KEYS_XUNIT) summary[std::string(key)] = 0;
    return summary;
}

Json XunitParser::_organize_summary(const xml::Element& root, const TestSuites& test_suites_obj) const {
    Json summary = _init_summary();
    // Once the root has "tests", any counter the root omits stays zero instead of falling back to
    // the replay. With tests="5" failures="1", error is 0 even if the replay found errors.
    if (auto tests = root.get("tests")) {
        // The root's own counters win over the replay.
        summary["total_tasks"] = py::int_from_text(*tests);
        if (auto errors = root.get("errors")) summary["error"] = py::int_from_text(*errors);
        if (auto failures = root.get("failures")) summary["fail"] = py::int_from_text(*failures);
        // One producer writes "skip", the others "skipped".
        auto skip = root.get("skip");
        if (!skip) skip = root.get("skipped");
        if (skip) summary["skip"] = py::int_from_text(*skip);
    } else {
        // This sums over every suite entry, nested suites included. Each case is counted once,
        // because a suite replays only its own cases.
        std::int64_t total = 0, error = 0, fail = 0, skip = 0;
        for (const auto& [ts, tr] : test_suites_obj) {
            total += tr.testsRun;
            error += static_cast<std::int64_t>(tr.errors.size());
            fail += static_cast<std::int64_t>(tr.failures.size());
            skip += static_cast<std::int64_t>(tr.skipped.size());
        }
        summary["total_tasks"] = total;
        summary["error"] = error;
        summary["fail"] = fail;
        summary["skip"] = skip;
    }
    Json total = summary.at("total_tasks");
    // applicable_tasks always equals total_tasks in this summary.
    summary["applicable_tasks"] = std::move(total);
    set_pass(summary);
    return summary;
}

Json XunitParser::_parse_script_summary(const TestSuiteEntry& script) const {
    const TR_CLASS& tr = script.second;
    // Only the replay counts are used. A case with an unrecognised result counts toward
    // total_tasks and therefore toward pass.
    Json summary = _init_summary();
    summary["error"] = static_cast<std::int64_t>(tr.errors.size());
    summary["fail"] = static_cast<std::int64_t>(tr.failures.size());
    summary["skip"] = static_cast<std::int64_t>(tr.skipped.size());
    summary["total_tasks"] = tr.testsRun;
    summary["applicable_tasks"] = tr.testsRun;
    set_pass(summary);
    return summary;
}

Json XunitParser::_organize_meta(const xml::Element& root, const TestSuites& test_suites_obj,
                                 const std::string& _format) const {
    // at and get_ref below need blank_job_info to give start_time and submitter keys, with
    // submitter as a string.
    Json meta = blank_job_info(JOB_INFO_KEYS_XUNIT, _format);
    meta["run_time"] = "00:00:00";
    // The root time is read unfiltered, so time="" raises ValueError here.
    if (auto time = root.get("time")) {
        // "nan" gives no duration: written like a missing one.
        auto duration = to_timedelta(time);
        meta["run_time"] = duration ? duration_text(*duration) : "00:00:00";
    }
    for (const auto& [ts, tr] : test_suites_obj) {
        // The first suite in list order with a non-empty timestamp sets start_time.
        if (meta.at("start_time").is_null() && present(ts.timestamp)) meta["start_time"] = *ts.timestamp;
        // The first submitter property wins, unless its value is "", in which case a later suite
        // can still set it.
        if (const std::string* submitter = ts.properties.find("submitter");
            submitter != nullptr && meta.at("submitter").get_ref<const std::string&>().empty())
            meta["submitter"] = *submitter;
        // Unlike submitter, a later suite's stop_time overwrites an earlier one, so the last one
        // wins.
        if (const std::string* stop_time = ts.properties.find("stop_time")) meta["stop_time"] = *stop_time;
    }
    return meta;
}

Json XunitParser::_parse_script_meta(const TestSuiteEntry& script) const {
    const TS_CLASS& ts = script.first;
    Json info = Json::object();
    info["task_id"] = json_of(ts.name);
    // "tests/a.py" gives name "a.py" and path "tests", while "a.py" gives path "".
    if (auto word = script_word(ts)) {
        info["name"] = py::posixpath::basename(*word);
        info["path"] = py::posixpath::dirname(*word);
    } else {
        info["path"] = BLANK;
        info["name"] = BLANK;
    }
    return info;
}

void XunitParser::_organize_scripts(const TestSuites& test_suites_obj) {
    (*results)["scripts"] = Json::array();
    // Scripts follow the list order of parse_root, and building each one's sections advances the
    // counter, so the numbers run on across suites.
    for (const auto& entry : test_suites_obj) {
        Json script = Json::object();
        script["meta"] = _parse_script_meta(entry);
        script["sections"] = _parse_script_sections(entry);
        script["summary"] = _parse_script_summary(entry);
        (*results)["scripts"].push_back(std::move(script));
    }
}

Json XunitParser::_parse_script_sections(const TestSuiteEntry& script) {
    const auto& [ts, tr] = script;
    // A blank script property raises IndexError here as well.
    const std::optional<std::string> word = script_word(ts);
    const std::string* log = ts.properties.find("log");
    const std::string& log_file = log != nullptr ? *log : BLANK;
    const std::string& source_file = word ? *word : BLANK;
    const std::string* stop_time = ts.properties.find("stop_time");

    Json out = Json::array();
    Json suite = Json::object();
    suite["start_time"] = json_of(ts.timestamp);
    // The stop_time property is copied as written, or null when the suite has none.
    suite["stop_time"] = stop_time != nullptr ? Json(*stop_time) : Json();
    suite["run_time"] = run_time_text(tr.time);
    suite["section_name"] = word ? py::posixpath::basename(*word) : BLANK;
    suite["log_file"] = log_file;
    suite["section_id"] = json_of(ts.name);
    suite["section_type"] = "testscript";
    suite["log_start"] = 0;
    suite["log_size"] = -1;
    suite["result"] = BLANK;
    suite["description"] = "Test Suite Section";
    suite["parent_id"] = nullptr;
    suite["parents"] = Json::array();
    suite["source_file"] = source_file;
    suite["source_line"] = 0;
    // The counter is raised before use, so the suite takes the next number, and its text becomes
    // the id its cases name as parent_id.
    const std::int64_t suite_number = ++_sequence_number;
    const std::string suite_id = std::to_string(suite_number);
    suite["sequence_number"] = suite_number;
    suite["id"] = suite_id;
    // Neither the suite record nor the case records get steps; steps is always "".
    suite["steps"] = "";
    out.push_back(std::move(suite));

    for (const auto& tc : ts) {
        Json record = Json::object();
        record["start_time"] = nullptr;
        record["stop_time"] = nullptr;
        record["run_time"] = run_time_text(tc->time);
        record["section_name"] = tc->methodname;
        // The method name doubles as the section id, so two cases with the same name share an id.
        record["section_id"] = tc->methodname;
        record["section_type"] = "testcase";
        record["log_file"] = log_file;
        record["log_start"] = 0;
        record["log_size"] = -1;
        // Only "success" is renamed, to "passed"; other results keep their raw text, such as
        // "fail" or "skip".
        record["result"] = tc->success() ? "passed" : tc->result;
        record["description"] = "Test Case Section";
        record["parent_id"] = suite_id;
        // Each case's parents list holds just the suite's number.
        record["parents"] = Json::array({suite_number});
        record["source_file"] = source_file;
        record["source_line"] = 0;
        draw_number(record);
        record["steps"] = "";
        out.push_back(std::move(record));
    }
    return out;
}

} // namespace tevik::log::commands::parser
