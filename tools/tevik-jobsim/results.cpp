/*
 * Builds the finished run's results document from a JobTree and prints it as YAML text.
 * results_document walks the test suite's tasks. task_of and section recurse through each
 * element's children by way of list_of, and give every element its head keys, its result, its log
 * span or log file, its source position, its pre/post groups and its child sections. Each task's
 * summary counts the results of the sections right below it, and the report's summary pools those
 * sections over all tasks. yaml_text then walks the node tree with write and write_entry, which
 * call each other, and takes every inline value from scalar.
 */
#include "tools/tevik-jobsim/results.hpp"

#include <cmath>
#include <utility>

#include "tevik/py/value.hpp"

namespace tevik::jobsim {

namespace {

using yaml::List;
using yaml::Map;
using yaml::Node;

Map map_of(std::initializer_list<std::pair<const char*, Node>> entries) {
    Map map;
    for (const auto& [key, value] : entries) map.set(Node(key), value);
    return map;
}

void put(Map& map, const char* key, Node value) { map.set(Node(key), std::move(value)); }

Node result_of(const Element& element) {
    // An element with no result, one still running or closed without one, reads as "passed". Its
    // reason goes in only when it is not null, and its data only when it is not empty.
    Map result = map_of({{"value", element.result ? element.result->value : "passed"}});
    if (element.result && !element.result->reason.is_null())
        put(result, "reason", yaml::from_json(element.result->reason));
    if (element.result && !element.result->data.empty()) put(result, "data", yaml::from_json(element.result->data));
    return result;
}

// The keys every element starts with.
Map element_head(const Element& element) {
    // The stop time falls back to the start time while the element runs, so that every element has
    // the key; its runtime is then still 0.0.
    return map_of({{"name", element.name},
                   {"id", element.id},
                   {"type", element.type},
                   {"starttime", element.starttime},
                   {"stoptime", element.stoptime.value_or(element.starttime)},
                   {"runtime", element.runtime}});
}

Node span_of(const Element& element) {
    // The size is always written here: an element still running shows -1. The reporter's logs_json
    // leaves the size out instead.
    return map_of({{"file", element.log_name}, {"begin", element.log_begin}, {"size", element.log_size}});
}

// Declared ahead because section and list_of call each other.
Map section(const JobTree& tree, const Element& element);

List list_of(const JobTree& tree, const std::vector<const Element*>& elements) {
    List list;
    for (const Element* element : elements) list.emplace_back(section(tree, *element));
    return list;
}

// Processors and plugins hang in "pre" and "post" lists.
void put_groups(Map& map, const char* key, const JobTree& tree, const Element& parent, Kind kind) {
    Map groups;
    for (const char* where : {"pre", "post"}) {
        auto elements = tree.children(parent.seq_num, kind, where);
        if (!elements.empty()) put(groups, where, list_of(tree, elements));
    }
    // The key appears only when "pre" or "post" holds at least one element; children with any
    // other `where` are never listed.
    if (!groups.empty()) put(map, key, std::move(groups));
}

List child_sections(const JobTree& tree, const Element& parent) {
    auto sections = tree.children(parent.seq_num, Kind::section);
    auto steps = tree.children(parent.seq_num, Kind::step);
    // All sections come before all steps, whatever order they started in.
    sections.insert(sections.end(), steps.begin(), steps.end());
    return list_of(tree, sections);
}

// A section, a step, a processor or a plugin.
Map section(const JobTree& tree, const Element& element) {
    Map map = element_head(element);
    if (element.kind == Kind::plugin) {
        // A plugin gets its span's file name as "logfile", with no result and no span.
        put(map, "logfile", element.log_name);
    } else {
        put(map, "result", result_of(element));
        put(map, "logs", span_of(element));
    }
    if (!element.script.empty()) put(map, "xref", map_of({{"file", element.script}, {"line", element.line}}));
    if (!element.description.empty()) put(map, "description", element.description);
    put_groups(map, "processors", tree, element, Kind::processor);
    // Left out when empty, unlike task_of, which always writes "sections".
    if (List sections = child_sections(tree, element); !sections.empty()) put(map, "sections", std::move(sections));
    return map;
}

// With scale 100, 66.6667 becomes 6666.67, rounds to 6667 and gives 66.67.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

Map summary_of(const std::vector<const Element*>& elements) {
    Map counts;
    std::int64_t total = 0, good = 0;
    for (const char* value : {"passed", "failed", "skipped", "errored", "blocked", "aborted", "passx"}) {
        std::int64_t n = 0;
        // An element adds 1 only when its result has this value; elements without a result, or
        // with a value outside the list, count toward no key and not toward the total.
        for (const Element* element : elements) n += element->result && element->result->value == value;
        put(counts, value, n);
        total += n;
        if (std::string_view(value) == "passed" || std::string_view(value) == "passx") good += n;
    }
    // "passx" counts as a success: 3 passed, 1 passx and 1 failed give 4 of 5, that is 80.0. No
    // counted elements give 0.0 rather than a division by zero.
    put(counts, "success_rate",
        total > 0 ? rounded(100.0 * static_cast<double>(good) / static_cast<double>(total), 100) : 0.0);
    put(counts, "total", total);
    return counts;
}

// The elements right below a task that its summary counts: its sections.
std::vector<const Element*> counted(const JobTree& tree, const Element& task) {
    // Steps right below a task are listed in its sections but left out of this count.
    return tree.children(task.seq_num, Kind::section);
}

Map task_of(const JobTree& tree, const Element& task) {
    Map map = map_of({{"id", task.id}, {"name", task.name}, {"type", task.type}});
    put(map, "testscript", task.script);
    put(map, "logfile", task.log_name);
    if (!task.description.empty()) put(map, "description", task.description);
    put(map, "starttime", task.starttime);
    put(map, "stoptime", task.stoptime.value_or(task.starttime));
    put(map, "runtime", task.runtime);
    put(map, "summary", summary_of(counted(tree, task)));
    put_groups(map, "plugins", tree, task, Kind::plugin);
    put(map, "sections", child_sections(tree, task));
    return map;
}

// ---- YAML text ----

std::string scalar(const Node& value) {
    switch (value.kind()) {
        case yaml::Kind::Null:
            return "null";
        case yaml::Kind::Bool:
            return value.as_bool() ? "true" : "false";
        case yaml::Kind::Int:
            return std::to_string(value.as_int());
        case yaml::Kind::Float: {
            // YAML 1.1 reads "1e+16" as text: its floats need a dot.
            std::string text = py::float_repr(value.as_float());
            // "1e+16" becomes "1.0e+16"; "1.5e+16" already has a dot and stays as it is.
            if (auto e = text.find('e'); e != std::string::npos && text.find('.') == std::string::npos)
                text.insert(e, ".0");
            return text;
        }
        case yaml::Kind::Str:
            // A JSON string dump gives double quotes and escapes. Non-ASCII text is kept as it is,
            // and bytes that are not valid UTF-8 are replaced instead of throwing.
            return Json(value.as_str()).dump(-1, ' ', false, Json::error_handler_t::replace);
        case yaml::Kind::Date:
            return py::isoformat(value.as_date());
        case yaml::Kind::DateTime:
            return py::str(value.as_datetime());
        case yaml::Kind::List:
            // A non-empty list or map yields nothing here, since the callers write it as a block
            // below its key or dash; only an empty one prints inline.
            return value.as_list().empty() ? "[]" : "";
        case yaml::Kind::Map:
            return value.as_map().empty() ? "{}" : "";
    }
    // Reached only by a kind outside the listed ones.
    return "null";
}

bool is_block(const Node& value) {
    return (value.is_list() && !value.as_list().empty()) || (value.is_map() && !value.as_map().empty());
}

void write(std::string& out, const Node& value, int indent);

// `key: value`, or `key:` and the block below it.
void write_entry(std::string& out, const std::string& pad, const std::string& key, const Node& value, int indent) {
    out += pad + key + ":";
    if (is_block(value)) {
        out += "\n";
        write(out, value, indent + 1);
    } else {
        out += " " + scalar(value) + "\n";
    }
}

void write(std::string& out, const Node& value, int indent) {
    // Two spaces per level.
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    if (value.is_map()) {
        // The keys are this program's own words: plain.
        for (const auto& entry : value.as_map()) write_entry(out, pad, entry.key.as_str(), entry.value, indent);
        return;
    }
    for (const Node& item : value.as_list()) {
        if (item.is_map() && is_block(item)) {
            // "- " and the first key on one line, the other keys below it.
            std::string block;
            // The map is written one level deeper, so its first line starts with the pad plus two
            // spaces. Cutting those off puts the first key right after the dash. At indent 1, "
            // name: x" becomes "  - name: x", and the other keys stay at four spaces, under
            // "name".
            write(block, item, indent + 1);
            out += pad + "- " + block.substr(pad.size() + 2);
        } else if (is_block(item)) {
            // A non-empty nested list gets a lone dash, with its items one level below.
            out += pad + "-\n";
            write(out, item, indent + 1);
        } else {
            out += pad + "- " + scalar(item) + "\n";
        }
    }
}

} // namespace

yaml::Node results_document(const JobTree& tree, Report report) {
    // The test suite is the first element opened, sequence number 1; at throws out_of_range on an
    // empty tree.
    const Element& suite = tree.at(1);
    std::vector<const Element*> sections;
    List tasks;
    for (const Element* task : tree.children(suite.seq_num, Kind::task)) {
        auto counted_here = counted(tree, *task);
        // The report's summary pools the sections of every task, so its counts are the sums of the
        // tasks' counts.
        sections.insert(sections.end(), counted_here.begin(), counted_here.end());
        tasks.emplace_back(task_of(tree, *task));
    }
    Map body = map_of({{"name", suite.name},
                       {"id", report.id},
                       {"submitter", report.submitter},
                       {"runtime", suite.runtime},
                       {"starttime", suite.starttime},
                       {"stoptime", suite.stoptime.value_or(suite.starttime)},
                       {"host", report.host}});
    // `report` is taken by value, so its extra details can be moved in.
    put(body, "extra", std::move(report.extra));
    put(body, "totaltasks", static_cast<std::int64_t>(tasks.size()));
    put(body, "summary", summary_of(sections));
    put(body, "tasks", std::move(tasks));
    // The version and the report are the document's only top-level keys.
    return map_of({{"version", 3}, {"report", std::move(body)}});
}

std::string yaml_text(const yaml::Node& document, std::string_view comment) {
    // The comment line comes first, and the document follows at indent 0.
    std::string out = "# " + std::string(comment) + "\n";
    write(out, document, 0);
    return out;
}

} // namespace tevik::jobsim
