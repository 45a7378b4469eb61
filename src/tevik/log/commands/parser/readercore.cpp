/*
 * Implements the shared part of every results reader: building job meta, numbering section
 * records, indexing sections and reading the filled model. A concrete reader fills `results`, then
 * base_parse() stores pointers to its meta, scripts and summary and has prepare_sections() build
 * one LogSection per section record. The same pass builds a SectionRecords index, which every view
 * shares through its ResultContext. get_overview() and get_task_names() need that base parse
 * first, while get_section() runs it itself.
 */
#include "tevik/log/commands/parser/readercore.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/regex.hpp"
#include "tevik/py/value.hpp"

namespace tevik::log::commands::parser {
namespace {

using py::find_key;

// Python's message for iterating over something that is not a list.
[[noreturn]] void not_iterable(const Json* value) {
    // A missing value is reported as Python's None, so the message matches the Python one.
    const char* kind = value == nullptr ? "NoneType" : py::type_name(*value);
    throw py::TypeError(std::string("'") + kind + "' object is not iterable");
}

} // namespace

std::string parse_result_id(std::string_view job_id) {
    // The job's number may be run together with other words.
    static const py::Regex job_number("\\d{6,}", py::Regex::UNICODE);
    // search() takes the first match anywhere, so "12345-x" has no six-digit run and comes back
    // whole.
    auto match = job_number.search(job_id);
    return match ? *match->group() : std::string(job_id);
}

bool is_robot_result(const Json& results) {
    // A missing result_format, or any value other than the text "robot", gives false.
    const Json* format = find_key(find_key(results, "meta"), "result_format");
    return format != nullptr && *format == "robot";
}

// Members initialise in declaration order, and uuid is declared before result_id, so an empty uuid
// copies result_id before result_id is moved; reordering those members would leave uuid empty.
BaseResultsParser::BaseResultsParser(std::shared_ptr<ArchiveFiles> archive, std::string result_id, std::string uuid,
                                     bool store_results, std::string related_id, std::string component,
                                     std::string branch, std::string created_by, std::optional<Json> meta_info)
    : archive(std::move(archive)),
      results(std::make_shared<Json>(Json::object())),
      uuid(uuid.empty() ? result_id : std::move(uuid)),
      result_id(std::move(result_id)),
      store_results(store_results),
      related_id(std::move(related_id)),
      component(std::move(component)),
      branch(std::move(branch)),
      created_by(std::move(created_by)),
      meta_info(meta_info ? std::move(*meta_info) : Json::object()) {}

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> BaseResultsParser::parse() { co_return base_parse(); }

std::shared_ptr<BaseResultsParser> BaseResultsParser::base_parse() {
    // These are pointers into the model, null where a key is missing, and must be taken again if
    // `results` is replaced.
    meta = find_key(*results, "meta");
    scripts = find_key(*results, "scripts");
    summary = find_key(*results, "summary");
    prepare_sections();
    // shared_from_this() requires that the reader is already owned by a shared_ptr.
    return shared_from_this();
}

ResultContext BaseResultsParser::result_context() const { return {is_robot_result(*results), section_records}; }

void BaseResultsParser::prepare_sections() {
    // The map is set before the scripts check, so after a TypeError get_section() finds nothing
    // instead of parsing again.
    sections_dict.emplace();
    if (scripts == nullptr || !scripts->is_array()) not_iterable(scripts);
    // Filled below with the views' index; the views read it only once the parse is done.
    auto records = std::make_shared<SectionRecords>();
    records->model = results;
    // This is stored before result_context() is called, so the context handed to every view
    // carries the index.
    section_records = records;
    const ResultContext context = result_context();
    // Sized once: a large job has hundreds of thousands of records.
    std::size_t count = 0;
    // Only sections arrays of object scripts are counted; any other script throws in the loop
    // below.
    for (const auto& script : *scripts)
        if (const Json* sections = script.is_object() ? find_key(script, "sections") : nullptr;
            sections != nullptr && sections->is_array())
            count += sections->size();
    records->by_id.reserve(count);
    sections_dict->reserve(count);
    // The record pointers stay valid: nothing grows a sections list after the index.
    for (auto& script : *scripts) {
        if (!script.is_object())
            throw py::TypeError(std::string("'") + py::type_name(script) + "' object has no attribute 'get'");
        auto sections = script.find("sections");
        if (sections == script.end()) continue;
        if (!sections->is_array()) not_iterable(&*sections);
        for (auto& record : *sections) {
            // The meta check sits inside the loop, so a model with no section records never needs
            // a meta.
            if (meta == nullptr || !meta->is_object()) throw py::TypeError("'NoneType' object has no attribute 'get'");
            std::optional<std::string> host;
            if (const Json* exec_host = find_key(meta, "exec_host"); exec_host != nullptr && exec_host->is_string())
                host = exec_host->get<std::string>();
            // This is an aliasing pointer: it shares ownership of `results` but points at this
            // record.
            auto view = std::make_shared<LogSection>(archive, std::shared_ptr<Json>(results, &record), std::move(host),
                                                     uuid, context);
            auto id = record.find("id");
            // A record without an id throws even though its view is already built; a record with a
            // non-text id is built and then dropped. With duplicate ids the later record wins in
            // both maps.
            if (id == record.end()) throw py::KeyError("'id'");
            // Only a text id can be asked for.
            if (id->is_string()) {
                records->by_id[id->get<std::string>()] = &record;
                (*sections_dict)[id->get<std::string>()] = std::move(view);
            }
        }
    }
}

std::shared_ptr<LogSection> BaseResultsParser::get_section(const std::string& section_uuid) {
    // A reader loaded bare, with `results` set but never parsed, is indexed here on first use.
    if (!sections_dict) base_parse();
    auto it = sections_dict->find(section_uuid);
    return it == sections_dict->end() ? nullptr : it->second;
}

Json BaseResultsParser::get_overview() const {
    // A missing meta raises "'NoneType' object is not iterable", just as iterating None would.
    if (meta == nullptr || !meta->is_object()) not_iterable(meta);
    Json overview = Json::object();
    for (const auto& [key, value] : meta->items()) overview[key] = value;
    // A missing summary is given as null, not left out.
    overview["summary"] = summary != nullptr ? *summary : Json();
    return overview;
}

Json BaseResultsParser::get_task_names() const {
    if (scripts == nullptr || !scripts->is_array()) not_iterable(scripts);
    Json names = Json::array();
    // Numbers follow script order and start at 0, unlike the section counter, which starts at 1.
    std::int64_t position = 0;
    for (const auto& script : *scripts) {
        const Json* script_meta = find_key(script, "meta");
        if (script_meta == nullptr) throw py::KeyError("'meta'");
        const Json* task_id = find_key(script_meta, "task_id");
        if (task_id == nullptr) throw py::KeyError("'task_id'");
        Json entry = Json::object();
        entry["task_id"] = *task_id;
        entry["sequence_number"] = position++;
        names.push_back(std::move(entry));
    }
    return names;
}

Json BaseResultsParser::blank_job_info(std::span<const std::string_view> keys, const std::string& _format) const {
    // The message matches Python's for reading `file` off None.
    if (!archive) throw py::TypeError("'NoneType' object has no attribute 'file'");
    // The keys that do not start as BLANK.
    const std::pair<std::string_view, Json> own[] = {{"result_id", result_id},
                                                     {"result_format", _format},
                                                     {"start_time", nullptr},
                                                     {"stop_time", nullptr},
                                                     {"archive_location", archive->file},
                                                     {"related_id", related_id},
                                                     {"component", component},
                                                     {"branch", branch},
                                                     {"created_by", created_by},
                                                     {"meta_info", meta_info}};
    Json info = Json::object();
    for (std::string_view key : keys) {
        // Keys in `keys` that are not in `own` get BLANK; entries of `own` that are not in `keys`
        // are left out.
        auto it = std::find_if(std::begin(own), std::end(own), [&](const auto& entry) { return entry.first == key; });
        info[std::string(key)] = it != std::end(own) ? it->second : Json(BLANK);
    }
    return info;
}

void BaseResultsParser::draw_number(Json& record) {
    // The counter is raised first, so a fresh reader's first record gets 1 and id "1".
    ++_sequence_number;
    record["sequence_number"] = _sequence_number;
    record["id"] = std::to_string(_sequence_number);
}

void BaseResultsParser::number_section(Json& record, const Json* parent, bool with_parent_id) {
    draw_number(record);
    Json parents = Json::array();
    Json parent_id = nullptr;
    if (parent != nullptr) {
        // The parent must already be numbered, or at() throws. A parent with parents [1] and
        // sequence_number 3 gives its child parents [1, 3].
        parents = parent->at("parents");
        parents.push_back(parent->at("sequence_number"));
        parent_id = parent->at("id");
    }
    record["parents"] = std::move(parents);
    // When with_parent_id is false the key is not written at all, rather than set to null.
    if (with_parent_id) record["parent_id"] = std::move(parent_id);
}

} // namespace tevik::log::commands::parser
