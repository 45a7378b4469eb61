#include "tevik/log/commands/parser/live.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tevik/py/datetime.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"
#include "tevik/reporter/protocol.hpp"

namespace tevik::log::commands::parser {
namespace {

using py::find_key;
using py::key_at;

// The keys a section event's record may have: event, id, parent_id, section_type,
// section_name, fullid, start_time, result, stop_time, run_time, result_reason, result_data,
// source_file, source_line, logfile, log_file, log_start, log_size.
constexpr std::size_t RECORD_KEYS = 18;

// Holds a value that is not empty (null, false, 0, "", [], {}).
bool given(const Json& map, std::string_view key) {
    const Json* value = find_key(map, key);
    return value != nullptr && py::truthy(*value);
}

// Present and not null: the test the snapshot's attributes take.
const Json* not_null(const Json& node, std::string_view key) {
    const Json* value = find_key(node, key);
    return value != nullptr && !value->is_null() ? value : nullptr;
}

// dict.get(key, fallback) of a value that must be a map.
Json get(const Json& map, std::string_view key, Json fallback) {
    if (!map.is_object())
        throw py::TypeError("'" + std::string(py::type_name(map)) + "' object has no attribute 'get'");
    const Json* value = find_key(map, key);
    return value != nullptr ? *value : std::move(fallback);
}

std::string lowered_type(const Json& node) {
    const Json& type = key_at(node, "type");
    if (!type.is_string())
        throw py::TypeError("'" + std::string(py::type_name(type)) + "' object has no attribute 'lower'");
    return py::lower(type.get_ref<const std::string&>());
}

// A snapshot's record has `fullid` only when it says something.
void add_fullid(Json& record, const Json& node) {
    if (const Json& fullid = key_at(node, "fullid"); !fullid.is_null() && fullid != "") record["fullid"] = fullid;
}

// A step is shown by its own id and its name.
void name_step(Json& record, const Json& node) {
    if (record["section_type"] == "step")
        record["section_name"] = py::str(key_at(node, "id")) + " " + py::str(record["section_name"]);
}

void add_result(Json& record, const Json& result) {
    record["result"] = py::str(key_at(result, "value"));
    record["result_reason"] = key_at(result, "reason");
    record["result_data"] = key_at(result, "data");
}

void add_source(Json& record, const Json& xref) {
    record["source_file"] = get(xref, "file", "");
    record["source_line"] = get(xref, "line", 0);
}

void add_span(Json& record, const Json& logs) {
    record["log_file"] = key_at(logs, "file");
    record["log_start"] = get(logs, "begin", 0);
    record["log_size"] = get(logs, "size", -1);
}

// The whole log file of a task or a plugin.
Json whole_log(const Json& node) {
    Json span = Json::object();
    span["file"] = key_at(node, "logfile");
    return span;
}

const Json& list_of(const Json& value) {
    if (!value.is_array()) throw py::TypeError("'" + std::string(py::type_name(value)) + "' object is not iterable");
    return value;
}

// Each list of a map of lists, in the map's order.
template <class Visit>
void each_in_map_of_lists(const Json& map, Visit visit) {
    if (!map.is_object())
        throw py::TypeError("'" + std::string(py::type_name(map)) + "' object has no attribute 'items'");
    for (const auto& [key, items] : map.items())
        for (const Json& item : list_of(items)) visit(item);
}

// "%Y-%m-%dT%H:%M:%S" of a date-time, as py::strftime writes it: written here digit by digit,
// twice an event, where the general form takes a formatted print a field.
std::string seconds_text(const py::DateTime& value) {
    if (value.year < 1000 || value.year > 9999) return py::strftime(value, "%Y-%m-%dT%H:%M:%S");
    char text[] = "YYYY-MM-DDTHH:MM:SS";
    const auto put = [&text](std::size_t at, int number, int digits) {
        for (int i = digits - 1; i >= 0; --i, number /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + number % 10);
    };
    put(0, value.year, 4);
    put(5, value.month, 2);
    put(8, value.day, 2);
    put(11, value.hour, 2);
    put(14, value.minute, 2);
    put(17, value.second, 2);
    return std::string(text, sizeof text - 1);
}

// Values of an event that its record takes as they are: each key is given its place in the
// record now, and its value once the record is whole (done), moved out of the event.
class Moves {
public:
    void put(Json& record, const char* key, Json& value) {
        record[key] = nullptr;
        moves_[count_++] = {key, &value};
    }
    void done(Json& record) {
        for (std::size_t i = 0; i < count_; ++i) record[moves_[i].first] = std::move(*moves_[i].second);
    }

private:
    std::array<std::pair<const char*, Json*>, 5> moves_{};
    std::size_t count_ = 0;
};

// key_at of a map of one's own, whose value may be taken.
Json& value_at(Json& map, std::string_view key) { return const_cast<Json&>(key_at(std::as_const(map), key)); }

// The key of a record among the kept ones: its id as text, none for a record without an id.
std::optional<std::string> id_of(const Json& record) {
    const Json* id = record.is_object() ? find_key(record, "id") : nullptr;
    if (id == nullptr) return std::nullopt;
    return py::str(*id);
}

// Whether `record` may take the place of `kept`: a snapshot older than the events kept must
// not bring a finished section back to life.
bool may_replace(const Json& kept, const Json& record) { return is_running(kept) || !is_running(record); }

} // namespace

bool is_running(const Json& record) {
    const Json* result = find_key(record, "result");
    const Json* stop_time = find_key(record, "stop_time");
    return (result != nullptr && *result == "running") || stop_time == nullptr || stop_time->is_null();
}

Json KeptTestSuite::View::list() const {
    Json list = Json::array();
    each([&list](const Json& record) { list.push_back(record); });
    return list;
}

KeptTestSuite::Slices& KeptTestSuite::own_slices() {
    if (slices_.use_count() > 1) slices_ = std::make_shared<Slices>(*slices_);
    return *slices_;
}

void KeptTestSuite::put(std::size_t index, Record record) {
    auto& slice = own_slices()[index / SLICE];
    if (slice.use_count() > 1) slice = std::make_shared<Slice>(*slice);
    slice->records[index % SLICE] = std::move(record);
}

void KeptTestSuite::push(Record record) {
    auto& slices = own_slices();
    if (size_ % SLICE == 0) {
        slices.push_back(std::make_shared<Slice>());
        slices.back()->records.reserve(SLICE);
    } else if (slices.back().use_count() > 1) {
        auto copy = std::make_shared<Slice>();
        copy->records.reserve(SLICE);
        copy->records = slices.back()->records;
        slices.back() = std::move(copy);
    }
    slices.back()->records.push_back(std::move(record));
    ++size_;
}

void KeptTestSuite::snapshot(Json records) {
    const std::shared_ptr<const Slices> ours = slices_; // the records before, held while they are read
    const std::size_t our_size = size_;
    const auto our_at = [&ours](std::size_t index) -> const Record& {
        return (*ours)[index / SLICE]->records[index % SLICE];
    };
    slices_ = std::make_shared<Slices>();
    size_ = 0;
    std::unordered_map<std::string, Place> places;
    places.reserve(records.size() + places_.size());
    // A section known already keeps its number; a new one takes the next.
    const auto place = [&](const std::string& id, Record record) {
        const auto known = places_.find(id);
        const std::size_t serial = known != places_.end() ? known->second.serial : by_serial_.size();
        if (serial == by_serial_.size()) {
            by_serial_.push_back(0);
            stamps_.push_back(0);
        }
        by_serial_[serial] = size_;
        stamps_[serial] = version_ + 1; // the snapshot's version: any record may have changed
        places.emplace(id, Place{size_, serial});
        push(std::move(record));
    };
    for (Json& record : records) {
        const auto id = id_of(record);
        if (!id || places.contains(*id)) continue;
        const auto kept = places_.find(*id);
        if (kept != places_.end() && !may_replace(*our_at(kept->second.index), record)) {
            place(*id, our_at(kept->second.index));
        } else {
            place(*id, std::make_shared<const Json>(std::move(record)));
        }
    }
    // Sections that started after the snapshot was taken: their parents are above them.
    for (std::size_t index = 0; index < our_size; ++index) {
        const Record& record = our_at(index);
        std::string id = *id_of(*record); // only records with an id are kept
        if (places.contains(id)) continue;
        place(id, record);
    }
    places_ = std::move(places);
    has_snapshot_ = true;
    ++version_;
}

bool KeptTestSuite::apply(Record record) {
    const auto id = id_of(*record);
    if (!id) return false;
    if (const auto kept = places_.find(*id); kept != places_.end()) {
        if (!may_replace(*at(kept->second.index), *record)) return false;
        put(kept->second.index, std::move(record));
        stamps_[kept->second.serial] = ++version_;
        return true;
    }
    places_.emplace(*id, Place{size_, by_serial_.size()});
    by_serial_.push_back(size_);
    push(std::move(record));
    stamps_.push_back(++version_);
    return true;
}

std::optional<std::size_t> KeptTestSuite::serial_of(const Json& record) const {
    const auto id = id_of(record);
    if (!id) return std::nullopt;
    const auto kept = places_.find(*id);
    if (kept == places_.end()) return std::nullopt;
    return kept->second.serial;
}

Record KeptTestSuite::record_of(std::size_t serial) const {
    return serial < by_serial_.size() ? at(by_serial_[serial]) : nullptr;
}

std::optional<std::size_t> KeptTestSuite::parent_of(std::size_t serial) const {
    if (serial >= by_serial_.size()) return std::nullopt;
    const Json* parent = find_key(*at(by_serial_[serial]), "parent_id");
    if (parent == nullptr || parent->is_null()) return std::nullopt;
    const auto kept = places_.find(py::str(*parent));
    if (kept == places_.end()) return std::nullopt;
    return kept->second.serial;
}

std::uint64_t KeptTestSuite::stamp_of(std::size_t serial) const {
    return serial < stamps_.size() ? stamps_[serial] : 0;
}

logging::Logger& live_logger() {
    static const auto instance = logging::getLogger("tevik.log.commands.parser.live");
    return *instance;
}

Json SectionHandler::_process_datetime(const Json& dt) {
    if (!py::truthy(dt)) return nullptr;
    if (dt.is_string())
        if (const auto value = reporter::parse_datetime(dt.get_ref<const std::string&>())) return seconds_text(*value);
    throw py::ValueError("not a date-time: " + py::repr(dt));
}

Json SectionHandler::parse_section(Json section) const {
    try {
        Json record = Json::object();
        // Room for every key of a record at once: grown key by key, the record's list of keys
        // was allocated six times, the largest twice its size, for every event.
        record.get_ref<Json::object_t&>().reserve(RECORD_KEYS);
        // The event's values that the record keeps as they are go into it once the record is
        // whole: moved, not copied (a name or a reason may hold a whole log), and only then, so
        // that a translation that fails still shows the event as it came.
        Moves moves;
        const Json& event = key_at(section, "event");
        record["event"] = event;
        record["id"] = py::str(key_at(section, "seq_num"));
        const Json* parent = find_key(section, "parent_seq_num");
        record["parent_id"] = parent == nullptr             ? Json()
                              : parent->is_number_integer() ? Json(py::str(*parent))
                                                            : *parent;
        record["section_type"] = lowered_type(section);
        Json& name = value_at(section, "name");
        if (record["section_type"] == "step") {
            // A step is shown by its own id and its name.
            record["section_name"] = py::str(key_at(section, "id")) + " " + py::str(name);
        } else {
            moves.put(record, "section_name", name);
        }
        if (Json* fullid = find_key(section, "fullid")) {
            moves.put(record, "fullid", *fullid);
        } else {
            record["fullid"] = Json();
        }
        if (given(section, "starttime")) record["start_time"] = _process_datetime(key_at(section, "starttime"));
        record["result"] = "";
        if (given(section, "stoptime")) {
            record["stop_time"] = _process_datetime(key_at(section, "stoptime"));
            record["run_time"] = key_at(section, "runtime");
        } else {
            record["result"] = "running";
        }
        if (not_null(section, "result")) {
            Json& result = value_at(section, "result");
            record["result"] = py::str(key_at(result, "value"));
            moves.put(record, "result_reason", value_at(result, "reason"));
            moves.put(record, "result_data", value_at(result, "data"));
        }
        if (given(section, "xref")) add_source(record, key_at(section, "xref"));
        if (given(section, "logfile")) moves.put(record, "logfile", value_at(section, "logfile"));
        if (event == "start_task" || event == "stop_task") {
            record["log_file"] = key_at(section, "logfile");
            record["log_start"] = 0;
            record["log_size"] = -1;
        }
        if (given(section, "logs")) add_span(record, key_at(section, "logs"));
        moves.done(record);
        return record;
    } catch (const std::exception& error) {
        live_logger().debug("Failed to translate the section event", logging::ExcInfo());
        Json failure = Json::object();
        failure["error"] = error.what();
        failure["section"] = py::str(section);
        return failure;
    }
}

Json SectionHandler::parse_testsuite(Json testsuite) const {
    Json out = Json::array();
    if (testsuite.is_null()) return out;
    Json record = Json::object();
    record["id"] = py::str(key_at(testsuite, "seq_num"));
    add_fullid(record, testsuite);
    record["section_name"] = key_at(testsuite, "name");
    record["parent_id"] = nullptr;
    record["section_type"] = lowered_type(testsuite);
    if (const Json& start = key_at(testsuite, "starttime"); !start.is_null())
        record["start_time"] = _process_datetime(start);
    if (const Json& stop = key_at(testsuite, "stoptime"); !stop.is_null()) {
        record["stop_time"] = _process_datetime(stop);
        record["run_time"] = key_at(testsuite, "runtime");
    }
    const Json id = record["id"];
    out.push_back(std::move(record));
    list_of(key_at(testsuite, "tasks"));
    // Each task goes once its records are made: the tree and its records are never held
    // whole side by side.
    for (Json& task : *testsuite.find("tasks")) {
        const Json span = whole_log(task);
        translate(task, id, &span, out);
        task = Json();
    }
    return out;
}

void SectionHandler::translate(const Json& node, const Json& parent_id, const Json* span, Json& out) const {
    Json record = Json::object();
    record["id"] = py::str(key_at(node, "seq_num"));
    add_fullid(record, node);
    record["parent_id"] = parent_id;
    record["section_type"] = lowered_type(node);
    record["section_name"] = key_at(node, "name");
    name_step(record, node);
    if (const Json& start = key_at(node, "starttime"); !start.is_null())
        record["start_time"] = _process_datetime(start);
    record["result"] = "";
    if (const Json& stop = key_at(node, "stoptime"); !stop.is_null()) {
        record["stop_time"] = _process_datetime(stop);
        record["run_time"] = key_at(node, "runtime");
    } else {
        record["result"] = "running";
    }
    if (const Json* result = not_null(node, "result")) add_result(record, *result);
    if (const Json* xref = not_null(node, "xref")) add_source(record, *xref);
    if (const Json* logfile = not_null(node, "logfile")) record["logfile"] = *logfile;
    if (const Json* logs = span != nullptr ? span : not_null(node, "logs")) add_span(record, *logs);
    const Json id = record["id"];
    out.push_back(std::move(record));

    // Below a node: its processors, its plugins, then its child sections.
    if (const Json* processors = not_null(node, "processors"))
        each_in_map_of_lists(*processors, [&](const Json& processor) { translate(processor, id, nullptr, out); });
    if (const Json* plugins = not_null(node, "plugins"))
        each_in_map_of_lists(*plugins, [&](const Json& plugin) {
            const Json plugin_span = whole_log(plugin);
            translate(plugin, id, &plugin_span, out);
        });
    if (const Json* sections = find_key(node, "sections"))
        for (const Json& child : list_of(*sections)) translate(child, id, nullptr, out);
}

} // namespace tevik::log::commands::parser
