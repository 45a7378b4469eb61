/*
 * Keeps the simulated job's elements in start order and renders them as the reporter's JSON. open
 * numbers each element, stamps its start time, builds its dotted fullid from its parent's, and
 * links it into the parent's children; close stamps the stop time, runtime, result and span size.
 * event gives one element's flat record. testsuite and node build the nested tree, with processors
 * and plugins under "pre"/"post" and sections and steps in start order. The elements live in a
 * deque, whose references survive push_back, so pointers returned by children stay valid while
 * later elements open.
 */
#include "tools/tevik-jobsim/tree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace tevik::jobsim {

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::testsuite:
            return "testsuite";
        case Kind::task:
            return "task";
        case Kind::plugin:
            return "plugin";
        case Kind::section:
            return "section";
        case Kind::processor:
            return "processor";
        case Kind::step:
            return "step";
    }
    // Reached only by a kind outside the listed ones.
    return "section";
}

namespace {

Json result_json(const std::optional<Result>& result) {
    // No result, while running or after a close without one, gives JSON null.
    if (!result) return nullptr;
    return {{"value", result->value}, {"reason", result->reason}, {"data", result->data}};
}

// The span of a section in its task log, as the protocol writes it: no size while it runs.
Json logs_json(const Element& element) {
    Json logs = {{"file", element.log_name}, {"begin", element.log_begin}};
    // The size is written only once the element has stopped.
    if (element.stoptime) logs["size"] = element.log_size;
    return logs;
}

// A task never gets a span or a source position, even with these fields set.
bool has_span(const Element& element) { return !element.log_name.empty() && element.kind != Kind::task; }

// A task's script is no source position of its own.
bool has_source(const Element& element) { return !element.script.empty() && element.kind != Kind::task; }

} // namespace

int JobTree::open(Element element, int parent) {
    // The first element gets 1, and element n sits at index n - 1, where at looks for it.
    element.seq_num = static_cast<int>(elements_.size()) + 1;
    element.parent = parent;
    element.starttime = py::now();
    const bool by_id = element.kind == Kind::task || element.kind == Kind::step;
    if (element.id.empty()) element.id = element.name;
    // Tasks and steps go by their id, the others by their name, and the id defaults to the name. A
    // suite "nightly", task "Task-1" and section "setup" give "nightly.Task-1.setup".
    const std::string& own = by_id ? element.id : element.name;
    element.fullid = parent == 0 ? own : at(parent).fullid + "." + own;
    // The parent must already be open: at throws out_of_range otherwise.
    if (parent != 0) at(parent).children.push_back(element.seq_num);
    elements_.push_back(std::move(element));
    return elements_.back().seq_num;
}

void JobTree::close(int seq_num, std::optional<Result> result, std::int64_t log_size) {
    Element& element = at(seq_num);
    element.stoptime = py::now();
    // Milliseconds, as the results document keeps them: both forms then agree.
    const double seconds = static_cast<double>(py::difference(*element.stoptime, element.starttime)) / 1e6;
    element.runtime = std::round(seconds * 1000.0) / 1000.0;
    element.result = std::move(result);
    // Closing an element again stamps all four fields anew.
    element.log_size = log_size;
}

const Element& JobTree::at(int seq_num) const {
    // Also throws for 0, which means "no parent", so callers check for 0 before looking a parent
    // up.
    if (seq_num < 1 || static_cast<std::size_t>(seq_num) > elements_.size())
        throw std::out_of_range("no element " + std::to_string(seq_num));
    return elements_[static_cast<std::size_t>(seq_num) - 1];
}

// Reuses the const lookup and its range check.
Element& JobTree::at(int seq_num) { return const_cast<Element&>(std::as_const(*this).at(seq_num)); }

std::vector<const Element*> JobTree::children(int seq_num, Kind kind, std::string_view where) const {
    std::vector<const Element*> out;
    for (int child : at(seq_num).children) {
        const Element& element = at(child);
        // An empty `where` matches every element of the kind.
        if (element.kind == kind && (where.empty() || element.where == where)) out.push_back(&element);
    }
    return out;
}

Json JobTree::event(int seq_num, std::string_view name) const {
    const Element& element = at(seq_num);
    Json event = {{"event", name}, {"seq_num", element.seq_num}};
    // The test suite, at the top, has no parent_seq_num.
    if (element.parent != 0) event["parent_seq_num"] = element.parent;
    event["type"] = element.type;
    event["name"] = element.name;
    event["fullid"] = element.fullid;
    // Only steps carry their id.
    if (element.kind == Kind::step) event["id"] = element.id;
    event["starttime"] = py::isoformat(element.starttime);
    if (element.stoptime) {
        event["stoptime"] = py::isoformat(*element.stoptime);
        event["runtime"] = element.runtime;
        // A result appears only once the element has stopped, and never for the test suite.
        if (element.kind != Kind::testsuite) event["result"] = result_json(element.result);
    }
    if (has_source(element)) event["xref"] = {{"file", element.script}, {"line", element.line}};
    if (!element.logfile.empty()) event["logfile"] = element.logfile;
    if (has_span(element)) event["logs"] = logs_json(element);
    return event;
}

Json JobTree::node(const Element& element) const {
    Json node = {
        {"seq_num", element.seq_num}, {"fullid", element.fullid}, {"type", element.type}, {"name", element.name}};
    if (element.kind == Kind::step) node["id"] = element.id;
    node["starttime"] = py::isoformat(element.starttime);
    // Unlike event, the tree keeps these keys as explicit nulls while the element runs.
    node["stoptime"] = element.stoptime ? Json(py::isoformat(*element.stoptime)) : Json();
    if (element.stoptime) node["runtime"] = element.runtime;
    node["result"] = result_json(element.result);
    node["xref"] = has_source(element) ? Json{{"file", element.script}, {"line", element.line}} : Json();
    node["logfile"] = element.logfile.empty() ? Json() : Json(element.logfile);
    node["logs"] = has_span(element) ? logs_json(element) : Json();
    for (auto [key, kind] : {std::pair{"processors", Kind::processor}, std::pair{"plugins", Kind::plugin}}) {
        Json groups = Json::object();
        for (const char* where : {"pre", "post"}) {
            Json list = Json::array();
            for (const Element* child : children(element.seq_num, kind, where)) list.push_back(this->node(*child));
            if (!list.empty()) groups[where] = std::move(list);
        }
        if (!groups.empty()) node[key] = std::move(groups);
    }
    Json sections = Json::array();
    for (int child : element.children) {
        const Element& below = at(child);
        // Sections and steps share one list in start order, unlike the results document, which
        // puts sections first.
        if (below.kind == Kind::section || below.kind == Kind::step) sections.push_back(this->node(below));
    }
    node["sections"] = std::move(sections);
    return node;
}

Json JobTree::testsuite() const {
    // Null before the test suite is opened.
    if (elements_.empty()) return nullptr;
    const Element& suite = elements_.front();
    Json tree = {{"seq_num", suite.seq_num},
                 {"fullid", suite.fullid},
                 {"name", suite.name},
                 {"type", suite.type},
                 {"starttime", py::isoformat(suite.starttime)}};
    tree["stoptime"] = suite.stoptime ? Json(py::isoformat(*suite.stoptime)) : Json();
    if (suite.stoptime) tree["runtime"] = suite.runtime;
    Json tasks = Json::array();
    for (const Element* task : children(suite.seq_num, Kind::task)) tasks.push_back(node(*task));
    tree["tasks"] = std::move(tasks);
    return tree;
}

std::string rollup(const std::vector<std::string>& results) {
    static constexpr std::array<std::string_view, 7> rank = {"errored", "aborted", "failed", "blocked",
                                                             "passx",   "passed",  "skipped"};
    // The rank list is searched, not the results, so order in the input does not matter.
    // {"skipped", "failed", "passed"} gives "failed", and {"skipped", "passed"} gives "passed".
    // Values outside the rank are ignored, and an empty list gives "passed".
    for (std::string_view value : rank)
        if (std::find(results.begin(), results.end(), value) != results.end()) return std::string(value);
    return "passed";
}

} // namespace tevik::jobsim
