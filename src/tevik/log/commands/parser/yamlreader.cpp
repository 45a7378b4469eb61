/*
 * Turns a job's results report, either `results.json` or `results.yaml` in the archive directory,
 * into the `meta`, `summary` and `scripts` records of `results`. Each script entry is a flat list
 * of section records in document order: the task record, its pre plugins, its sections with their
 * processors, then its post plugins. Records are linked through `parents` and `parent_id` and
 * numbered from the shared `_sequence_number` counter. A large YAML document is cut into pieces
 * that load on pool workers, and each task is built by a parser of its own. Its numbers are then
 * moved past the count already drawn, so the result matches a build done one task after the other.
 * `parse` loads first, then reads job info and the job summary, then builds the scripts, and
 * finishes with `base_parse`.
 */
#include "tevik/log/commands/parser/yamlreader.hpp"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/datetime.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/gather.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/yaml/slices.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::log::commands::parser {
namespace {

using yaml::Node;

// Raises a TypeError worded as Python's missing-attribute message; callers use it where a value of
// the wrong type would have failed a `.get`, `.lower` or similar call.
[[noreturn]] void no_attribute(const Node& value, const char* attribute) {
    throw py::TypeError(std::string("'") + value.type_name() + "' object has no attribute '" + attribute + "'");
}

// False for null, for a value that is not a map, and for an empty map.
bool non_empty_map(const Node* value) { return value != nullptr && value->is_map() && !value->as_map().empty(); }

// element.get(key, default) in the record's JSON form.
Json get_or(const Node& element, std::string_view key, Json fallback) {
    // Only an absent key yields the fallback; a key that is present with a null value gives JSON
    // null.
    const Node* value = element.find(key);
    return value != nullptr ? yaml::to_json(*value) : std::move(fallback);
}

// A non-map element fails as a missing `get`; a missing key gives null. The pointer stays valid
// only while the element's map is not changed.
Node* find_mut(Node& element, std::string_view key) {
    if (!element.is_map()) no_attribute(element, "get");
    return element.as_map().find(key);
}

// `for item in value` over a value whose items must be maps: a list gives its items and an
// empty map or text gives none; any other value (or a non-empty map or text, whose keys or
// characters are no maps) fails. Absent means none.
std::span<Node> items_of(Node* value) {
    if (value == nullptr) return {};
    if (value->is_list()) return value->as_list();
    if ((value->is_map() && value->as_map().empty()) || (value->is_str() && value->as_str().empty())) return {};
    if (value->is_map() || value->is_str()) no_attribute(*value, "get");
    throw py::TypeError(std::string("'") + value->type_name() + "' object is not iterable");
}

// Casts away const only to share the checks; the items come back as const and are never written
// through this overload.
std::span<const Node> items_of(const Node* value) { return items_of(const_cast<Node*>(value)); }

std::string lower_text(const Node& value) {
    // Any value that is not text fails as a missing `lower`.
    if (!value.is_str()) no_attribute(value, "lower");
    return py::lower(value.as_str());
}

using py::find_key;
using py::key_at;

// Truthiness as in Python, so an empty record counts as no parent at all.
bool present(const Json* parent) { return parent != nullptr && py::truthy(*parent); }

bool numbered(const Json* parent) {
    if (!present(parent)) return false;
    // A `sequence_number` of 0 counts the same as a missing one.
    const Json* number = find_key(*parent, "sequence_number");
    return number != nullptr && py::truthy(*number);
}

// The parent's `parents` followed by its number; empty for a parent without a number.
Json parents_of(const Json* parent) {
    if (!numbered(parent)) return Json::array();
    Json parents = key_at(*parent, "parents");
    // A `parents` that is not a list fails with the message Python gives for list concatenation.
    if (!parents.is_array())
        throw py::TypeError(std::string("can only concatenate ") + py::type_name(parents) + " (not \"list\") to " +
                            py::type_name(parents));
    // For example, a parent with `parents` [1, 3] and number 5 gives [1, 3, 5].
    parents.push_back(key_at(*parent, "sequence_number"));
    return parents;
}

Json parent_id_of(const Json& parent) {
    const Json* id = find_key(parent, "id");
    // A parent without `id` gives null.
    return id != nullptr ? *id : Json();
}

// "{}.{}".format(parent fullid, section_id).
std::string dotted(const Json& parent, const Json& section_id) {
    // For example, parent fullid "t.s" and section id "a" give "t.s.a".
    return py::str(key_at(parent, "fullid")) + "." + py::str(section_id);
}

// `total_tasks == 0` as Python compares it: False, 0 and 0.0 are equal, a text is not.
bool equals_zero(const Json& value) {
    // True equals 1, so only false counts as zero.
    if (value.is_boolean()) return !value.get<bool>();
    // Every number is compared as a double, so 0, 0.0 and -0.0 all count as zero.
    if (value.is_number()) return value.get<double>() == 0.0;
    return false;
}

// The `report` of a loaded document; an empty map when it has none.
Node report_of(Node document) {
    // A document that is not a map fails as a missing `get`.
    if (!document.is_map()) no_attribute(document, "get");
    Node* report = document.as_map().find("report");
    // An empty report is returned here; the later lookups of required keys such as `name` then
    // fail on it.
    if (report == nullptr) return Node(yaml::Map());
    return std::move(*report);
}

// The element's `fullid` when it has a non-empty one, else `section_id`.
Json fullid_or(const Node& element, const Json& section_id) {
    const Node* fullid = element.find("fullid");
    // A fullid that is present but falsy (empty text, null, 0) also falls back to `section_id`.
    return fullid != nullptr && yaml::truthy(*fullid) ? yaml::to_json(*fullid) : section_id;
}

// A record map with room for its keys, so filling it does not keep regrowing it.
Json new_record(std::size_t keys) {
    Json record = Json::object();
    record.get_ref<Json::object_t&>().reserve(keys);
    return record;
}

// The tree of a JSON text in which an integer that does not fit 64 bits fails instead of
// turning into a float (a number with a fraction or an exponent is a float as written).
struct IntegerChecking : nlohmann::detail::json_sax_dom_parser<Json> {
    using json_sax_dom_parser::json_sax_dom_parser;
    // The SAX parser also reports an integer too large for 64 bits as a float. Text with no '.',
    // 'e' or 'E' was written as an integer, so "18446744073709551616" fails while "1e30" passes.
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        if (text.find_first_of(".eE") == Json::string_t::npos)
            throw py::OverflowError("integer beyond 64 bits: " + text);
        return json_sax_dom_parser::number_float(value, text);
    }
};

const Node& empty_text() {
    // A single empty text, returned by `take` in `processors_into` for a missing key.
    static const Node value{std::string()};
    return value;
}

} // namespace

// ---- loading -------------------------------------------------------------------------

namespace {

// The task list, nearly all of a large job's document.
constexpr std::string_view kTaskKeys[] = {"report", "tasks"};

// What one job of a cut document gives: the skeleton's tree, or the entries of a piece's tasks.
struct Loaded {
    // The tree of the document with the task list cut out; only the skeleton job fills it.
    Node skeleton;
    // One build outcome per task of the piece, in document order.
    std::vector<YamlResultParser::TaskBuild> tasks;
};

// The document with its tasks loaded side by side in pieces, each piece's tasks built by the
// worker that loaded it (the list in the tree is then empty); nothing when the text is not cut
// so or a piece does not load on its own (the whole text then loads as one, with the failure
// that gives). Tasks differ in size: a few pieces a worker even out what each one takes.
runtime::Task<std::optional<YamlResultParser::LoadedReport>> load_apart(std::shared_ptr<const std::string> text) {
    // Asks for up to four pieces per pool thread. The cutting itself runs on a blocking worker.
    auto cut = [text] { return yaml::slice(*text, kTaskKeys, 4 * runtime::pool_threads()); };
    auto slices = co_await runtime::run_blocking(std::move(cut));
    // The text cannot be cut this way, so the caller loads it whole.
    if (!slices) co_return std::nullopt;
    // Every job holds its own reference to the text and the slices, so both stay alive for as long
    // as any job runs.
    const auto pieces = std::make_shared<const yaml::Slices>(std::move(*slices));
    std::vector<runtime::Task<Loaded>> loads;
    // One extra slot for the skeleton job, which is pushed last.
    loads.reserve(pieces->pieces.size() + 1);
    for (std::size_t i = 0; i < pieces->pieces.size(); ++i) {
        auto piece = [text, pieces, i] {
            // Each piece is loaded at the nesting depth the cut recorded.
            yaml::List items = yaml::load_piece(pieces->pieces[i], pieces->depth);
            Loaded loaded;
            loaded.tasks.reserve(items.size());
            for (Node& item : items) {
                // A task that fails to build keeps its exception in its place. The order stays
                // intact, and `_parse_job` raises the first failure.
                try {
                    loaded.tasks.emplace_back(YamlResultParser::build_task(item));
                } catch (...) {
                    loaded.tasks.emplace_back(std::current_exception());
                }
            }
            return loaded;
        };
        loads.push_back(runtime::run_blocking(std::move(piece)));
    }
    // Last: the pieces first find a worker each, none of them taking two while one still wakes.
    auto skeleton = [text, pieces] { return Loaded{yaml::load(pieces->skeleton), {}}; };
    loads.push_back(runtime::run_blocking(std::move(skeleton)));
    // Waits for every job, including those that fail.
    auto outcomes = co_await runtime::gather(std::move(loads));
    for (const auto& outcome : outcomes) {
        // Cancellation is passed on. Any other failure can only be a piece or the skeleton failing
        // to load, because task build errors are already caught inside each job.
        runtime::rethrow_if_cancelled(outcome.error());
        if (!outcome.ok()) co_return std::nullopt;
    }
    // The skeleton is the last outcome. Its task list is rejoined with empty lists, since the
    // tasks were already built on the workers.
    auto document = yaml::join(std::move(outcomes.back().value().skeleton), kTaskKeys,
                               std::vector<yaml::List>(pieces->pieces.size()));
    if (!document) co_return std::nullopt;
    std::vector<YamlResultParser::TaskBuild> tasks;
    // `i + 1 < size` leaves out the skeleton slot. Taking pieces in order keeps the tasks in
    // document order.
    for (std::size_t i = 0; i + 1 < outcomes.size(); ++i)
        for (auto& task : outcomes[i].value().tasks) tasks.push_back(std::move(task));
    co_return YamlResultParser::LoadedReport{report_of(std::move(*document)), std::move(tasks)};
}

} // namespace

// Reads the file on a worker, then tries the cut load, and falls back to loading the whole text.
boost::asio::awaitable<YamlResultParser::LoadedReport> YamlResultParser::load_yaml_report(std::string path) {
    auto read = [path = std::move(path)] { return std::make_shared<const std::string>(os::read_file(path)); };
    const auto text = co_await runtime::run_blocking(std::move(read));
    if (auto loaded = co_await load_apart(text)) co_return std::move(*loaded);
    // Errors from this whole load are the parse's own; they are not caught.
    auto whole = [text] { return report_of(yaml::load(*text)); };
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    Node report = co_await runtime::run_blocking(std::move(whole));
    // No prebuilt tasks, so `_parse_job` takes them from the tree.
    co_return LoadedReport{std::move(report), std::nullopt};
}

// Parses the JSON text, then returns its `report` converted to a tree.
Node YamlResultParser::read_json_report(const std::string& path) {
    std::string text = py::TextFile(path).read();
    // The JSON decoder takes no byte order mark.
    if (text.starts_with("\xEF\xBB\xBF")) throw py::ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    Json document;
    try {
        IntegerChecking builder(document);
        // Builds the tree through `IntegerChecking`, so oversized integers fail rather than
        // turning into floats.
        Json::sax_parse(text, &builder);
    } catch (const Json::exception& error) {
        // Library parse errors surface as ValueError with the library's message.
        throw py::ValueError(error.what());
    }
    // Releases the text before the tree is built, so the text and both trees are not all held at
    // once.
    text = std::string();
    // The whole document is bounded in depth, not only `report`.
    Node tree = yaml::from_json(document);
    // Frees the JSON tree before the report is extracted.
    document = Json();
    return report_of(std::move(tree));
}

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> YamlResultParser::parse() {
    // When both files exist, the JSON one is used.
    std::string json_path = py::posixpath::join(archive->dir, "results.json");
    std::string yaml_path = py::posixpath::join(archive->dir, "results.yaml");
    LoadedReport loaded;
    if (os::exists(json_path)) {
        auto job = [path = std::move(json_path)] { return read_json_report(path); };
        // Reading JSON never prebuilds tasks; they are built in `_parse_job`.
        loaded.report = co_await runtime::run_blocking(std::move(job));
    } else if (os::exists(yaml_path)) {
        loaded = co_await load_yaml_report(std::move(yaml_path));
    } else {
        throw py::FileNotFoundError("Cannot find results.json or reuslts.yaml");
    }
    // The order matters: `_parse_job_summary` may write a `total` into the report's summary
    // counters.
    _parse_job_info(loaded.report);
    _parse_job_summary(loaded.report);
    // Prebuilt tasks are passed only when the YAML text loaded in pieces.
    co_await _parse_job(loaded.report, loaded.tasks ? &*loaded.tasks : nullptr);
    co_return base_parse();
}

// ---- job information -----------------------------------------------------------------

void YamlResultParser::_parse_job_info(const Node& root_element) {
    // Room for the 19 keys set below.
    Json info = new_record(19);
    info["suite_name"] = yaml::to_json(root_element.at("name"));
    // A `result_id` already set on the parser wins over the report's `id`.
    info["result_id"] = !result_id.empty() ? result_id : _parse_result_id(root_element.at("id"));
    info["result_format"] = "yaml";
    info["submitter"] = yaml::to_json(root_element.at("submitter"));
    const Node* extra = root_element.find("extra");
    // Without `extra`, or with an `extra` that has no `testbed`, the testbed is null.
    info["testbed"] = extra != nullptr ? get_or(*extra, "testbed", nullptr) : Json();
    info["run_time"] = _process_runtime(root_element.at("runtime"));
    info["start_time"] = _process_datetime(root_element.at("starttime"));
    info["stop_time"] = _process_datetime(root_element.at("stoptime"));
    info["qor_tree"] = get_or(root_element, "tevikpath", "");
    info["exec_host"] = get_or(root_element, "host", "");
    info["extra"] = extra != nullptr ? yaml::to_json(*extra) : Json();
    Json job = info["suite_name"]; // copied first: inserting "job" may move the entries
    info["job"] = std::move(job);
    // With no archive this fails with Python's message for an attribute read on None.
    if (!archive) throw py::TypeError("'NoneType' object has no attribute 'file'");
    info["archive_location"] = archive->file;
    info["totaltasks"] = get_or(root_element, "totaltasks", nullptr);
    info["related_id"] = related_id;
    info["component"] = component;
    info["branch"] = branch;
    info["created_by"] = created_by;
    info["meta_info"] = meta_info;
    (*results)["meta"] = std::move(info);
}

std::string YamlResultParser::_parse_result_id(const Node& str_) {
    // An `id` that is not text fails with the message Python's regex functions give.
    if (!str_.is_str())
        throw py::TypeError(std::string("expected string or bytes-like object, got '") + str_.type_name() + "'");
    return parse_result_id(str_.as_str());
}

// The runtime is passed through as its JSON value.
Json YamlResultParser::_process_runtime(const Node& runtime) { return yaml::to_json(runtime); }

Json YamlResultParser::_process_datetime(const Node& dt) {
    // A datetime is written to the second, with no fraction and no zone.
    if (dt.is_datetime()) return py::strftime(dt.as_datetime(), "%Y-%m-%dT%H:%M:%S");
    // Numbers, null and any other value that is neither a datetime nor text give null.
    if (!dt.is_str()) return Json();
    std::string text = dt.as_str();
    // The blank between date and time sits at character 10, not byte 10.
    const std::size_t pos = py::first_code_points(text, 10).size();
    // Only when the 11th character is a blank is the first blank in the text turned into 'T'. Text
    // of ten characters or fewer stays unchanged.
    if (pos < text.size() && text[pos] == ' ') text[text.find(' ')] = 'T';
    return text;
}

// ---- summaries -----------------------------------------------------------------------

Json YamlResultParser::_parse_summary(Node& element) {
    if (!element.is_map()) no_attribute(element, "get");
    // These are the same counters held in the document; a computed `total` is written back into
    // them.
    yaml::Map& counters = element.as_map();
    Json summary = new_record(12);
    // Pairs of output name and counter name. A missing counter gives 0.
    static constexpr std::pair<const char*, const char*> keys[] = {
        {"pass", "passed"},        {"passx", "passx"},     {"fail", "failed"},
        {"skip", "skipped"},       {"unknown", "unknown"}, {"block", "blocked"},
        {"abort", "aborted"},      {"error", "errored"},   {"success_rate", "success_rate"},
        {"never_run", "never_run"}};
    // These ten keys plus `total_tasks` and `applicable_tasks` make the 12 reserved.
    for (const auto& [out, in] : keys) summary[out] = get_or(element, in, 0);

    if (counters.find("total") == nullptr) {
        Node sum(0);
        for (const auto& entry : counters) {
            if (entry.key.is_str() && entry.key.as_str() == "success_rate") continue;
            // Sums every counter except `success_rate`, with Python-style addition. For example,
            // pass 3, fail 1 and success_rate 75 give a total of 4.
            sum = yaml::add(sum, entry.value);
        }
        // The total is stored in the counters, so the map lookup just below always finds it.
        counters.set(Node("total"), std::move(sum));
    }
    const Node& total = *counters.find("total");
    summary["total_tasks"] = yaml::to_json(total);
    const Node* skip = counters.find("skipped");
    // Applicable is total minus `skipped`, or 0 when it is absent. For example, total 4 and
    // skipped 1 give 3.
    summary["applicable_tasks"] = yaml::to_json(yaml::subtract(total, skip != nullptr ? *skip : Node(0)));
    return summary;
}

void YamlResultParser::_parse_job_summary(Node& element) {
    Node* counters = find_mut(element, "summary");
    // A missing job summary is a failure of the whole parse.
    if (counters == nullptr) throw py::KeyError("'summary'");
    (*results)["summary"] = _parse_summary(*counters);
    // The plugin counters stand in for a job that counted nothing; any failure keeps the first.
    try {
        if (equals_zero(key_at(key_at(*results, "summary"), "total_tasks"))) {
            Node* plugin_counters = find_mut(element, "pluginsummary");
            if (plugin_counters == nullptr) throw py::KeyError("'pluginsummary'");
            (*results)["summary"] = _parse_summary(*plugin_counters);
        }
    } catch (const std::exception&) {}
}

// ---- script list ---------------------------------------------------------------------

namespace {

// Each task's records are numbered from one by a reader of its own; this moves them past
// the `offset` numbers drawn before the task. Every number and parent reference in a task's
// records is drawn inside the task.
void shift_numbers(Json& entry, std::int64_t offset) {
    // An offset of zero means no numbers were drawn before the task, so there is nothing to move.
    if (offset == 0) return;
    auto& parts = entry.get_ref<Json::object_t&>();
    const auto sections = parts.find("sections");
    // An entry without a `sections` list is left as it is.
    if (sections == parts.end() || !sections->second.is_array()) return;
    auto shifted_id = [offset](Json& id) {
        if (!id.is_string()) return;
        const std::string& text = id.get_ref<const std::string&>();
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // Only text that is wholly a decimal integer moves. For example, "3" with offset 10
        // becomes "13", while "3a" stays as written.
        if (error == std::errc() && end == text.data() + text.size()) id = std::to_string(number + offset);
    };
    for (Json& record : sections->second) {
        if (!record.is_object()) continue;
        auto& fields = record.get_ref<Json::object_t&>();
        if (auto it = fields.find("sequence_number"); it != fields.end() && it->second.is_number_integer())
            it->second = it->second.get<std::int64_t>() + offset;
        if (auto it = fields.find("id"); it != fields.end()) shifted_id(it->second);
        if (auto it = fields.find("parent_id"); it != fields.end()) shifted_id(it->second);
        // For example, `parents` [1, 2] with offset 10 becomes [11, 12]; items that are not
        // integers are left alone.
        if (auto it = fields.find("parents"); it != fields.end() && it->second.is_array())
            for (Json& parent : it->second)
                if (parent.is_number_integer()) parent = parent.get<std::int64_t>() + offset;
    }
}

} // namespace

YamlResultParser::BuiltTask YamlResultParser::build_task(Node& task) {
    // A parser of its own, without an archive, so tasks on different workers share no counter.
    YamlResultParser apart(nullptr);
    Json entry = apart._parse_task(task);
    task = Node(); // freed on the worker, not by the loop
    // Returns the entry and the number of sequence numbers the task drew.
    return {std::move(entry), apart._sequence_number};
}

boost::asio::awaitable<void> YamlResultParser::_parse_job(Node& root_element, std::vector<TaskBuild>* built) {
    (*results)["scripts"] = Json::array();
    auto append = [this](Json entry) { results->find("scripts")->push_back(std::move(entry)); };

    // Missing `plugins`, or a missing `pre` or `post` list under it, gives no entries.
    auto job_plugins = [&](std::string_view which) {
        Node* plugins = find_mut(root_element, "plugins");
        for (Node& plugin : items_of(plugins != nullptr ? find_mut(*plugins, which) : nullptr))
            append(_parse_job_plugins(plugin));
    };

    // Pre-job plugins draw their numbers before any task, so every task's numbers are offset past
    // them.
    job_plugins("pre");
    // A large job's tasks are built side by side on the workers, from the tasks moved out of
    // the document into their own shared list: a worker still at one when the parse is
    // cancelled reads nothing of the document. As when they are built one after the other, the
    // tasks before the first failure keep their entries and that failure is the parse's.
    std::vector<TaskBuild> outcomes;
    if (built != nullptr) {
        // The tasks already built from the cut load.
        outcomes = std::move(*built);
    } else {
        // The tasks are moved out of the document; the tree keeps only moved-from nodes in their
        // places.
        const std::span<Node> listed = items_of(find_mut(root_element, "tasks"));
        const auto tasks = std::make_shared<std::vector<Node>>(std::make_move_iterator(listed.begin()),
                                                               std::make_move_iterator(listed.end()));
        std::vector<runtime::Task<BuiltTask>> builds;
        builds.reserve(tasks->size());
        for (std::size_t i = 0; i < tasks->size(); ++i) {
            auto job = [tasks, i] { return build_task((*tasks)[i]); };
            builds.push_back(runtime::run_blocking(std::move(job)));
        }
        outcomes = co_await runtime::gather(std::move(builds));
    }
    // For example, if the counter is 2 after the pre plugins and the first task drew 5, that task
    // gets 3 to 7 and the next task starts after 7.
    for (auto& outcome : outcomes) {
        // Entries before the failing task have already been appended to `scripts`.
        if (outcome.error()) std::rethrow_exception(outcome.error());
        BuiltTask task = std::move(outcome).value();
        shift_numbers(task.entry, _sequence_number);
        _sequence_number += task.drawn;
        append(std::move(task.entry));
    }
    // Post-job plugins are numbered after every task.
    job_plugins("post");
}

// The script's sections are built before its summary, so the script record takes the first number
// the task draws.
Json YamlResultParser::_parse_task(Node& task) {
    Json meta = _parse_script_info(task);
    Json sections = _parse_script(task);
    Node* counters = find_mut(task, "summary");
    if (counters == nullptr) throw py::KeyError("'summary'");
    Json summary = _parse_summary(*counters);
    try {
        // Falls back to the plugin counters when the task counted nothing, and keeps its own
        // summary if that fallback fails in any way.
        if (equals_zero(key_at(summary, "total_tasks"))) {
            Node* plugin_counters = find_mut(task, "pluginsummary");
            if (plugin_counters == nullptr) throw py::KeyError("'pluginsummary'");
            summary = _parse_summary(*plugin_counters);
        }
    } catch (const std::exception&) {}
    Json entry = Json::object();
    entry["meta"] = std::move(meta);
    entry["sections"] = std::move(sections);
    entry["summary"] = std::move(summary);
    return entry;
}

// Sections and summary are added only when they are present and truthy; a plugin with neither
// gives an entry with only `meta`.
Json YamlResultParser::_parse_job_plugins(Node& element) {
    if (!element.is_map()) no_attribute(element, "get");
    Json meta = Json::object();
    // The plugin's `name` becomes its `task_id` and its `logfile` becomes its `name`.
    meta["task_id"] = get_or(element, "name", "");
    meta["name"] = get_or(element, "logfile", "");
    meta["path"] = "";
    Json script = Json::object();
    script["meta"] = std::move(meta);
    if (const Node* sections = element.find("sections"); sections != nullptr && yaml::truthy(*sections))
        script["sections"] = _parse_top_level_plugin(element);
    if (Node* counters = find_mut(element, "summary"); counters != nullptr && yaml::truthy(*counters))
        script["summary"] = _parse_summary(*counters);
    return script;
}

Json YamlResultParser::_parse_script_info(const Node& script_element) {
    Json info = Json::object();
    info["task_id"] = yaml::to_json(script_element.at("id"));
    const Node& name = script_element.at("name");
    if (!name.is_str()) no_attribute(name, "endswith");
    // A name lacking ".py" gets it appended, so "check" becomes "check.py".
    info["name"] = py::endswith(name.as_str(), ".py") ? name.as_str() : name.as_str() + ".py";
    std::string path;
    if (const Node* testscript = script_element.find("testscript")) {
        if (!testscript->is_str())
            throw py::TypeError(std::string("expected str, bytes or os.PathLike object, not ") +
                                testscript->type_name());
        // The path is the directory of `testscript`, or empty text when there is none.
        path = py::posixpath::dirname(testscript->as_str());
    }
    info["path"] = std::move(path);
    return info;
}

Json YamlResultParser::_parse_script(const Node& element) {
    Json task = new_record(22);
    task["start_time"] = _process_datetime(element.at("starttime"));
    task["stop_time"] = _process_datetime(element.at("stoptime"));
    task["run_time"] = _process_runtime(element.at("runtime"));
    task["section_name"] = yaml::to_json(element.at("name"));
    task["section_id"] = yaml::to_json(element.at("id"));
    task["section_type"] = "testscript";
    task["log_file"] = get_or(element, "logfile", "");
    task["log_start"] = 0;
    task["log_size"] = -1;
    task["result"] = "";
    task["description"] = get_or(element, "description", "");
    task["parent_id"] = nullptr;
    task["parents"] = Json::array();
    Json full = fullid_or(element, task["section_id"]);
    task["fullid"] = std::move(full);
    task["source_file"] = get_or(element, "testscript", "");
    task["source_line"] = 0;
    // The task record draws its number before any of its plugins or sections draw theirs.
    draw_number(task);
    task["params"] = get_or(element, "params", nullptr);
    task["extra"] = get_or(element, "extra", nullptr);

    Json out = Json::array();
    out.push_back(nullptr); // the task record's place; it is filled in last
    const Node* plugins = element.find("plugins");
    for (const Node& plugin : items_of(plugins != nullptr ? plugins->find("pre") : nullptr))
        top_level_plugin_into(out, plugin, &task);
    // The task element itself goes through the section walk. A type of exactly "Task" adds no
    // record, so its processors and children attach to the task record.
    flat_sections_into(out, element, &task);
    for (const Node& plugin : items_of(plugins != nullptr ? plugins->find("post") : nullptr))
        top_level_plugin_into(out, plugin, &task);
    // The task record takes the first place even though it is completed only after its children.
    out[0] = std::move(task);
    return out;
}

// ---- plugins -------------------------------------------------------------------------

Json YamlResultParser::_parse_top_level_plugin(const Node& element, const Json* parent_dict) {
    // Collects one plugin and its flattened sections into a fresh list.
    Json out = Json::array();
    top_level_plugin_into(out, element, parent_dict);
    return out;
}

void YamlResultParser::top_level_plugin_into(Json& out, const Node& element, const Json* parent_dict) {
    Json plugin = new_record(21);
    plugin["start_time"] = _process_datetime(element.at("starttime"));
    plugin["stop_time"] = _process_datetime(element.at("stoptime"));
    plugin["run_time"] = _process_runtime(element.at("runtime"));
    const Node& name = element.at("name");
    plugin["section_name"] = yaml::to_json(name);
    const Node* id = element.find("id");
    // A plugin without `id` uses its name as `section_id`.
    plugin["section_id"] = yaml::to_json(id != nullptr ? *id : name);
    plugin["section_type"] = lower_text(element.at("type"));
    plugin["log_file"] = get_or(element, "logfile", "");
    plugin["log_start"] = 0;
    plugin["log_size"] = -1;
    plugin["result"] = "";
    plugin["description"] = get_or(element, "description", "");
    plugin["parents"] = parents_of(parent_dict);
    plugin["parent_id"] = present(parent_dict) ? parent_id_of(*parent_dict) : Json();
    Json full = fullid_or(element, plugin["section_id"]);
    plugin["fullid"] = std::move(full);
    plugin["source_file"] = get_or(element, "testscript", "");
    plugin["source_line"] = 0;
    // For example, a counter of 4 gives the plugin sequence number 5 and the id "5".
    ++_sequence_number;
    plugin["sequence_number"] = _sequence_number;
    plugin["steps"] = Json::array();
    plugin["params"] = get_or(element, "params", nullptr);
    plugin["extra"] = get_or(element, "extra", nullptr);
    plugin["id"] = std::to_string(_sequence_number);

    std::size_t slot = out.size();
    // The placeholder keeps the plugin record ahead of its sections.
    out.push_back(nullptr);
    if (const Node* sections = element.find("sections"); sections != nullptr && yaml::truthy(*sections))
        flat_plugin_sections_into(out, element, &plugin);
    out[slot] = std::move(plugin);
}

void YamlResultParser::flat_plugin_sections_into(Json& out, const Node& element, const Json* parent_dict) {
    std::string type = lower_text(element.at("type"));
    // A type ending in "plugin", or equal to "standalone", adds no record; its children attach to
    // the parent. "PrePlugin" lowers to "preplugin" and so adds none.
    bool own_record = !(py::endswith(type, "plugin") || type == "standalone");
    const Json* current = parent_dict;
    Json record;
    std::size_t slot = out.size();
    if (own_record) {
        record = _parse_section(element, parent_dict);
        out.push_back(nullptr);
        record["processors"] = Json::object();
        const Node* processors = element.find("processors");
        // Pre processors follow the record directly and come before its children.
        processors_into(out, processors != nullptr ? processors->find("pre") : nullptr, &record);
        current = &record;
    }
    if (const Node* sections = element.find("sections"); sections != nullptr && yaml::truthy(*sections))
        for (const Node& child : items_of(sections)) flat_plugin_sections_into(out, child, current);
    // Post processors need a present parent. An element without a record of its own under no
    // parent adds none.
    if (present(current)) {
        const Node* processors = element.find("processors");
        processors_into(out, processors != nullptr ? processors->find("post") : nullptr, current);
    }
    if (own_record) out[slot] = std::move(record);
}

// ---- sections and processors ---------------------------------------------------------

Json YamlResultParser::_flat_sections(const Node& element, Json* parent_dict) {
    Json out = Json::array();
    flat_sections_into(out, element, parent_dict);
    return out;
}

void YamlResultParser::flat_sections_into(Json& out, const Node& element, Json* parent_dict) {
    const Node& type = element.at("type");
    bool own_record = true;
    // Only "Task" spelled exactly so is matched before lowering; every other type is compared in
    // lower case.
    if (type.is_str() && type.as_str() == "Task") {
        own_record = false;
    } else {
        std::string lowered = lower_text(type);
        own_record = lowered != "prejobplugin" && lowered != "postjobplugin" && lowered != "standalone";
    }
    Json* current = parent_dict;
    Json record;
    std::size_t slot = out.size();
    if (own_record) {
        record = _parse_section(element, parent_dict);
        out.push_back(nullptr);
        current = &record;
    }
    // Without a record of its own, the element's processors and children hang on the parent.
    if (current == nullptr || !current->is_object())
        throw py::TypeError("'NoneType' object does not support item assignment");
    (*current)["processors"] = Json::object();

    const Node* processors = element.find("processors");
    // Pre processors go first, then the children in order, then post processors, all appended
    // after the element's own record.
    processors_into(out, processors != nullptr ? processors->find("pre") : nullptr, current);
    if (const Node* sections = element.find("sections"); sections != nullptr && yaml::truthy(*sections))
        for (const Node& child : items_of(sections)) flat_sections_into(out, child, current);
    processors_into(out, processors != nullptr ? processors->find("post") : nullptr, current);
    if (own_record) out[slot] = std::move(record);
}

Json YamlResultParser::_parse_section(const Node& element, const Json* parent_dict) {
    Json section = new_record(23);
    section["result"] = "";
    // The result fields are set only for a non-empty `result` map; otherwise `result` stays empty
    // text.
    if (const Node* result = element.find("result"); non_empty_map(result)) {
        section["result"] = get_or(*result, "value", "");
        section["result_reason"] = get_or(*result, "reason", nullptr);
        section["result_data"] = get_or(*result, "data", nullptr);
    }
    if (const Node* logs = element.find("logs"); non_empty_map(logs)) {
        // A non-empty `logs` map must contain `file`.
        section["log_file"] = yaml::to_json(logs->at("file"));
        section["log_start"] = get_or(*logs, "begin", 0);
        section["log_size"] = get_or(*logs, "size", -1);
    }
    if (const Node* xref = element.find("xref"); non_empty_map(xref)) {
        section["source_file"] = get_or(*xref, "file", "");
        section["source_line"] = get_or(*xref, "line", 0);
    }
    section["start_time"] = _process_datetime(element.at("starttime"));
    section["stop_time"] = _process_datetime(element.at("stoptime"));
    section["run_time"] = _process_runtime(element.at("runtime"));
    section["description"] = get_or(element, "description", "");
    section["parents"] = parents_of(parent_dict);
    section["details"] = get_or(element, "details", nullptr);
    section["extra"] = get_or(element, "extra", nullptr);
    section["section_type"] = lower_text(element.at("type"));
    const Node& name = element.at("name");
    const Node* id = element.find("id");
    section["section_id"] = yaml::to_json(id != nullptr ? *id : name);
    section["section_name"] = yaml::to_json(name);
    section["fullid"] = get_or(element, "fullid", "");
    // For example, an empty fullid under parent fullid "t.s" with section id "a" becomes "t.s.a";
    // without a parent it stays "".
    if (present(parent_dict) && !py::truthy(section["fullid"]))
        section["fullid"] = dotted(*parent_dict, section["section_id"]);
    // With no present parent the record has no `parent_id` key at all.
    if (present(parent_dict)) section["parent_id"] = parent_id_of(*parent_dict);
    // The number is drawn after `parents` is computed, so a record's own number is never among its
    // parents.
    draw_number(section);
    return section;
}

void YamlResultParser::processors_into(Json& out, const Node* element, const Json* parent_dict) {
    // A missing or falsy processor list adds nothing.
    if (element == nullptr || !yaml::truthy(*element)) return;
    for (const Node& processor : items_of(element)) {
        // A processor that is not a map fails as a missing `pop`.
        if (!processor.is_map()) no_attribute(processor, "pop");
        // The record is the processor map itself, rewritten: its other keys keep their places.
        Json record = yaml::to_json(processor);
        record.get_ref<Json::object_t&>().reserve(record.size() + 14);
        // Reads from the processor node and drops the key from the record; a missing key reads as
        // empty text, which the time helpers turn into "".
        auto take = [&](std::string_view key) -> const Node& {
            const Node* value = processor.find(key);
            record.erase(std::string(key));
            return value != nullptr ? *value : empty_text();
        };
        record["start_time"] = _process_datetime(take("starttime"));
        record["stop_time"] = _process_datetime(take("stoptime"));
        record["run_time"] = _process_runtime(take("runtime"));
        // A `logs` map that is empty or missing is kept in the record unchanged.
        if (const Node* logs = processor.find("logs"); non_empty_map(logs)) {
            record["log_file"] = yaml::to_json(logs->at("file"));
            record["log_start"] = get_or(*logs, "begin", 0);
            record["log_size"] = get_or(*logs, "size", -1);
            record.erase("logs");
        }
        // Parent links come only from a numbered parent; otherwise `parents` is empty and any
        // `parent_id` the processor carried stays as written.
        if (numbered(parent_dict)) {
            record["parent_id"] = parent_id_of(*parent_dict);
            record["parents"] = parents_of(parent_dict);
        } else {
            record["parents"] = Json::array();
        }
        if (const Node* result = processor.find("result"); non_empty_map(result)) {
            record["result_reason"] = get_or(*result, "reason", nullptr);
            record["result_data"] = get_or(*result, "data", nullptr);
            // The processor's `result` map is replaced by its `value`.
            record["result"] = get_or(*result, "value", "");
        } else {
            record["result"] = "";
        }
        const Node* type = processor.find("type");
        record.erase("type");
        // A processor without `type` gets an empty `section_type`.
        record["section_type"] = type != nullptr ? lower_text(*type) : std::string();
        const Node& name = take("name");
        record["section_name"] = yaml::to_json(name);
        const Json* old_id = find_key(record, "id");
        // The processor's own `id` becomes its `section_id`, otherwise its name does.
        Json section_id = old_id != nullptr ? *old_id : record["section_name"];
        record["section_id"] = std::move(section_id);
        draw_number(record);
        const Json* own_fullid = find_key(record, "fullid");
        Json fullid = own_fullid != nullptr ? *own_fullid : Json("");
        record["fullid"] = fullid;
        // With no fullid of its own, or an empty one, a processor under a present parent gets the
        // parent's fullid dotted with its section id.
        if (present(parent_dict) && !py::truthy(fullid)) record["fullid"] = dotted(*parent_dict, record["section_id"]);
        out.push_back(std::move(record));
    }
}

} // namespace tevik::log::commands::parser
