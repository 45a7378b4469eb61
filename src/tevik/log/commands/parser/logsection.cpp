/*
 * Wraps a section record, shared as a Json map, with its log span and archive, and serves the
 * section's log as a byte window, a line window, a copyable span, Robot Framework messages, or a
 * split into executions. The constructor reads log_start, log_size and log_file, and keeps any
 * overflow of the span so that it fails only when the span is read. split() runs the
 * ExecutionSplitter on the pool through run_blocking, over the span file in blocks or over
 * output.xml messages. With a memo and outside Robot Framework, it caches the executions and their
 * JSON text under a key made from the span. child_execute, all_executions, all_executions_text and
 * get_execution all read that one split.
 */
#include "tevik/log/commands/parser/logsection.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/log/commands/memo.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/log/commands/spans.hpp"
#include "tevik/log/commands/windows.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/textfile.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/xml/xml.hpp"

namespace tevik::log::commands::parser {
namespace {

using runtime::run_blocking;

// The ends that span values saturate to.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// int() of a span value. A value beyond 64 bits saturates and sets `overflow`: Python
// would hold it and fail only when it is used for reading.
std::int64_t span_int(const Json& value, bool& overflow) {
    // Reset first, so the flag describes only this value.
    overflow = false;
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // An unsigned value above 2**63-1 saturates to kMax and flags the overflow.
            if (n <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int64_t>(n);
            overflow = true;
            return kMax;
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // NaN and infinities go to int_from_float so they fail the way Python's int() does.
            if (std::isnan(d) || std::isinf(d)) return py::int_from_float(d); // Python's failures
            // The bounds are ±2**63 as doubles: 1e19 gives kMax with the flag set, and -1e19 gives
            // kMin.
            if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
                overflow = true;
                return d > 0 ? kMax : kMin;
            }
            return py::int_from_float(d);
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            try {
                return py::int_from_text(text);
            } catch (const py::OverflowError&) {
                overflow = true;
                // An overflowing text saturates toward its own sign.
                return py::strip(text).starts_with('-') ? kMin : kMax;
            }
        }
        default:
            // Null, arrays and objects have no int().
            throw py::TypeError(
                std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                py::type_name(value) + "'");
    }
}

using py::find_key;

// Copies the value, and keeps a key set to null apart from an absent key.
std::optional<Json> optional_entry(const Json& map, std::string_view key) {
    const Json* found = find_key(map, key);
    return found ? std::optional<Json>(*found) : std::nullopt;
}

// What a message window keeps, read from the record on the loop.
struct MessageFilter {
    // Section types other than these three keep no message.
    enum Mode { none, testscript, testcase, testsection } mode = none;
    bool type_missing = false;          // the record has no section_type: fails after the parse
    std::optional<Json> section_id;     // testcase
    std::optional<Json> parent_id;      // testsection
    std::optional<Json> parent_test_id; // testsection: section_id of the record parent_id names
    std::optional<Json> section_name;   // testsection
};

// The KeyError is raised only when a message reaches this check, so a missing key in a file
// without matching messages does not fail.
const Json& required(const std::optional<Json>& value, const char* key) {
    if (!value) throw py::KeyError(std::string("'") + key + "'");
    return *value;
}

std::string required_attribute(const xml::Element& element, const char* name) {
    auto value = element.get(name);
    if (!value) throw py::KeyError(std::string("'") + name + "'");
    return std::move(*value);
}

// A non-string value never equals attribute text, so a numeric id matches nothing.
bool same_text(const Json& value, const std::string& text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Blocking: every message of the file that belongs to the section, as [timestamp, level, text].
Json kept_messages(const std::string& path, const MessageFilter& filter) {
    // The file is parsed before the section_type check, so an unreadable file fails first.
    const auto document = xml::Document::load_file(path);
    if (filter.type_missing) throw py::KeyError("'section_type'");
    Json kept = Json::array();
    if (filter.mode == MessageFilter::none) return kept;
    // Only messages at exactly this depth under the root are read; the parents are a keyword and
    // its test.
    for (const auto& message : document.root().xpath("suite/test/kw/msg")) {
        const auto keyword = *message.parent();
        const auto test = *keyword.parent();
        if (filter.mode == MessageFilter::testcase) {
            const auto id = required_attribute(test, "id");
            // A test case keeps the messages of the test whose id is its section_id.
            if (!same_text(required(filter.section_id, "section_id"), id)) continue;
        } else if (filter.mode == MessageFilter::testsection) {
            const auto id = required_attribute(test, "id");
            // parent_id must be present, but what is compared is the parent record's section_id;
            // without one, no message is kept. The keyword's name must also equal section_name.
            required(filter.parent_id, "parent_id");
            if (!filter.parent_test_id || !same_text(*filter.parent_test_id, id)) continue;
            const auto name = required_attribute(keyword, "name");
            if (!same_text(required(filter.section_name, "section_name"), name)) continue;
        }
        // An empty <msg/> counts as empty text.
        std::string text = message.text().value_or("");
        std::string timestamp = required_attribute(message, "timestamp");
        std::string level = required_attribute(message, "level");
        kept.push_back(Json::array({std::move(timestamp), std::move(level), std::move(text)}));
    }
    return kept;
}

} // namespace

// An empty value turns off light_logviewer_url.
std::string ADVERTISED_URL{settings::ADVERTISED_URL};

LogSection::LogSection(std::shared_ptr<FileHandler> archive, std::shared_ptr<Json> section,
                       std::optional<std::string> host, const std::string& result_id, ResultContext result)
    : data(std::move(section)), archive(std::move(archive)), result_(std::move(result)) {
    // Null and non-map records are refused before any key is read.
    if (!data || !data->is_object()) throw py::TypeError("a section record must be a map");
    bool start_overflow = false;
    bool size_overflow = false;
    // Each span value is set only when its key is present; an overflowing value is kept saturated
    // and flagged.
    if (const Json* value = find_key(*data, "log_start")) log_start = span_int(*value, start_overflow);
    if (const Json* value = find_key(*data, "log_size")) log_size = span_int(*value, size_overflow);
    // A size below -2**63 still means "to the end of the file".
    span_overflow_ = start_overflow || (size_overflow && log_size > 0);
    // A falsy log_file (empty text, null, 0) leaves logfile empty, and a truthy non-string is a
    // TypeError. The name is joined to the archive directory.
    if (const Json* value = find_key(*data, "log_file"); value != nullptr && py::truthy(*value)) {
        if (!value->is_string())
            throw py::TypeError(std::string("expected str, bytes or os.PathLike object, not ") + py::type_name(*value));
        logfile = py::posixpath::join(this->archive->dir, value->get_ref<const std::string&>());
    }
    this->host = std::move(host);
    // Written into the shared record, so every holder of `data` sees the URL. A record without an
    // id gets a URL ending in "/section/".
    if (!ADVERTISED_URL.empty() && !result_id.empty()) {
        const Json* id = find_key(*data, "id");
        (*data)["light_logviewer_url"] = ADVERTISED_URL + "light-logviewer/results/" + result_id + "/section/" +
                                         (id != nullptr ? py::str(*id) : std::string());
    }
}

const Json& LogSection::operator[](std::string_view key) const { return py::key_at(*data, key); }

Json LogSection::get(std::string_view key, Json fallback) const {
    const Json* value = find_key(*data, key);
    return value != nullptr ? *value : std::move(fallback);
}

bool LogSection::contains(std::string_view key) const { return find_key(*data, key) != nullptr; }

void LogSection::set(const std::string& key, Json value) { (*data)[key] = std::move(value); }

// A missing key is a KeyError carrying its repr.
void LogSection::erase(std::string_view key) {
    auto it = data->find(key);
    if (it == data->end()) throw py::KeyError(py::repr_text(key));
    data->erase(it);
}

std::size_t LogSection::size() const { return data->size(); }

std::optional<std::string> LogSection::_get_time(std::string_view line) { return get_time(line); }

// Hashes by address: two LogSections of one record hash differently.
std::size_t LogSection::hash() const noexcept { return std::hash<const void*>{}(this); }

void LogSection::check_span() const {
    // The overflow flagged in the constructor surfaces here, when the span is used.
    if (span_overflow_) throw py::OverflowError("log span out of range");
}

void LogSection::fail_no_logfile() const {
    throw py::Exception("Section " + py::str((*this)["id"]) + " doesn't have a logfile.");
}

namespace {

// The window record of messages[offset:offset + limit] (every message for a limit of -1, which
// the execution split asks for); a page for a reply keeps its texts within WINDOW_BYTES.
Json robot_page(const Json& kept, std::int64_t offset, std::int64_t limit) {
    // With limit -1 there is no stop; otherwise the stop is offset+limit, added with saturation so
    // it cannot wrap, and applied only when it falls before the end.
    const auto total = static_cast<std::int64_t>(kept.size());
    std::optional<std::int64_t> stop;
    if (limit != -1) {
        const std::int64_t end = py::saturating_add(offset, limit);
        if (end < total) stop = end;
    }
    const auto [begin, end] = py::slice_bounds(kept.size(), offset, stop);
    Json page = Json::array();
    // One byte budget covers every text of the page. Example: room 100 and texts of 60 and 70
    // bytes leave 40 after the first, so the second is cut to at most 40 at a UTF-8 boundary, and
    // the page ends after that message.
    std::size_t room = limit == -1 ? std::numeric_limits<std::size_t>::max() : WINDOW_BYTES;
    bool cut = false;
    for (std::size_t i = begin; i < end && !cut; ++i) {
        Json message = kept[i];
        for (auto& item : message) {
            if (!item.is_string()) continue;
            auto& text = item.get_ref<std::string&>();
            if (text.size() > room) {
                text.resize(py::utf8_cut(std::string_view(text).substr(0, room)));
                cut = true;
            }
            room -= text.size();
        }
        page.push_back(std::move(message));
    }
    return window_record(total, std::move(page), cut);
}

} // namespace

boost::asio::awaitable<Json> LogSection::get_robot_log_content(std::int64_t offset, std::int64_t limit) const {
    MessageFilter filter;
    const Json section_type = get("section_type");
    // Missing and present-but-unknown section types differ: only a missing one fails, and only
    // after the parse.
    filter.type_missing = !contains("section_type");
    if (same_text(section_type, "testscript")) {
        filter.mode = MessageFilter::testscript;
    } else if (same_text(section_type, "testcase")) {
        filter.mode = MessageFilter::testcase;
        filter.section_id = optional_entry(*data, "section_id");
    } else if (same_text(section_type, "testsection")) {
        filter.mode = MessageFilter::testsection;
        filter.parent_id = optional_entry(*data, "parent_id");
        filter.section_name = optional_entry(*data, "section_name");
        // The test of a test section is the record its parent_id names.
        if (filter.parent_id && filter.parent_id->is_string() && result_.records) {
            const Json* parent = result_.records->find(filter.parent_id->get_ref<const std::string&>());
            if (parent != nullptr) filter.parent_test_id = optional_entry(*parent, "section_id");
        }
    }
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    auto job = [path = py::posixpath::join(archive->dir, "output.xml"), filter, offset, limit] {
        return robot_page(kept_messages(path, filter), offset, limit);
    };
    co_return co_await run_blocking(std::move(job));
}

struct LogSection::Split {
    ExecutionMap executions;
    std::string text; // the records as JSON text
};

namespace {

std::string records_text(const ExecutionMap& executions) {
    // Sized up front: regrowing a text of many megabytes costs more than writing it.
    std::size_t size = 2;
    for (const auto& execution : executions)
        size += 128 + (execution->title ? execution->title->size() : 0) +
                (execution->logs ? execution->logs->size() + execution->logs->size() / 8 : 0);
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& execution : executions) {
        // A comma goes before every record after the first, once the text holds more than "[".
        if (text.size() > 1) text += ',';
        execution->append_json(text);
    }
    text += ']';
    return text;
}

} // namespace

// The records' text is written off the loop: a long log has many.
boost::asio::awaitable<LogSection::Split> LogSection::with_text(ExecutionMap executions) {
    // The executions go into the job and come back with their text, so nothing is copied.
    auto job = [executions = std::move(executions)]() mutable {
        std::string text = records_text(executions);
        return Split{std::move(executions), std::move(text)};
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<std::shared_ptr<const LogSection::Split>> LogSection::split() const {
    // Without a memo, or for Robot Framework, every call splits again.
    const bool kept = archive->memo && !result_.robot;
    if (!kept) {
        ExecutionMap executions = co_await split_now();
        Split found = co_await with_text(std::move(executions));
        co_return std::make_shared<const Split>(std::move(found));
    }
    // The memo passes this to `make` along with the key.
    auto make = [self = this]() -> runtime::Task<Made<Split>> {
        FileSet files;
        // The log file is handed to the memo together with the value made from it.
        files.add(self->logfile);
        ExecutionMap executions = co_await self->split_now();
        Split split = co_await with_text(std::move(executions));
        auto found = std::make_shared<const Split>(std::move(split));
        // About what a small execution holds besides its record's text.
        const std::size_t bytes = found->text.size() + found->executions.size() * 512;
        co_return Made<Split>{std::move(found), bytes, std::move(files)};
    };
    // The identifiers derive from the path and the lines, the rest from the record's span.
    const std::string key = "split\n" + logfile + "\n" + std::to_string(log_start) + "\n" + std::to_string(log_size) +
                            "\n" + (host ? "=" + *host : std::string("none")) + "\n" + dump_json(get("section_id"));
    co_return co_await archive->memo->get<Split>(key, make);
}

boost::asio::awaitable<ExecutionMap> LogSection::child_execute() const {
    const auto found = co_await split();
    // The vector is copied, but its LogExecutes are shared with the cached split.
    co_return found->executions;
}

boost::asio::awaitable<std::shared_ptr<const std::string>> LogSection::all_executions_text() const {
    const auto found = co_await split();
    // Aliasing constructor: the text pointer shares ownership of the whole Split, so the text
    // stays alive while it is held.
    co_return std::shared_ptr<const std::string>(found, &found->text);
}

boost::asio::awaitable<ExecutionMap> LogSection::split_now() const {
    // Waits for the archive's files before any read.
    co_await archive->files_ready();
    ExecutionSplitter::Section section{logfile, host, get("section_id"), log_start, log_size};
    if (result_.robot) {
        // All messages are fetched (limit -1) and each one's text is split on "\n"; the pieces are
        // fed without their newlines.
        Json messages = co_await get_robot_log_content(0, -1);
        auto job = [section, archive = archive, messages = std::move(messages)] {
            ExecutionSplitter splitter(section, archive);
            for (const auto& message : messages.at("file_content"))
                for (const auto& piece : py::split(message.back().get_ref<const std::string&>(), "\n"))
                    splitter.feed(piece);
            return std::move(splitter).finish();
        };
        co_return co_await run_blocking(std::move(job));
    }
    // Span overflow fails before the pool job is started.
    check_span();
    // The lines stream through the splitter a block at a time; the span is never held whole.
    auto job = [base = archive->dir, section, archive = archive] {
        // The log path is checked against the archive directory before it is opened.
        confine_path(base, section.logfile);
        py::TextFile file(section.logfile);
        file.seek(section.log_start);
        SpanBlocks blocks(file, section.log_size);
        ExecutionSplitter splitter(section, archive);
        // SpanBlocks yields whole lines of the span a block at a time; an empty block ends the
        // span.
        for (auto lines = blocks.next(); !lines.empty(); lines = blocks.next()) splitter.feed_lines(lines);
        return std::move(splitter).finish();
    };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Json> LogSection::all_executions() const {
    const auto executions = co_await child_execute();
    Json records = Json::array();
    // Records follow the split's closing order.
    for (const auto& execution : executions) records.push_back(execution->to_json());
    co_return records;
}

boost::asio::awaitable<std::shared_ptr<LogExecute>> LogSection::get_execution(std::string execution_uuid) const {
    const auto executions = co_await child_execute();
    // A linear search; an unknown id gives nullptr.
    for (const auto& execution : executions)
        if (execution->execute_id == execution_uuid) co_return execution;
    co_return nullptr;
}

boost::asio::awaitable<Json> LogSection::read_logs(std::int64_t offset, std::int64_t limit) const {
    // Robot Framework sections page their messages and never touch logfile.
    if (result_.robot) co_return co_await get_robot_log_content(offset, limit);
    if (logfile.empty()) fail_no_logfile();
    check_span();
    co_return co_await archive->read_bytes(logfile, log_start, log_size, offset, limit);
}

boost::asio::awaitable<SpanCopy> LogSection::log_copy() const {
    // Robot Framework sections have no byte span to copy.
    if (result_.robot) throw py::TypeError("a Robot Framework section's log is no span");
    if (logfile.empty()) fail_no_logfile();
    check_span();
    co_await archive->files_ready();
    // The callable holds copies of the directory, path and span, so it does not refer to this
    // section when it runs.
    co_return [base = archive->dir, logfile = logfile, log_start = log_start, log_size = log_size](
                  const TextSink& sink) { return copy_span_text(base, logfile, log_start, log_size, sink); };
}

boost::asio::awaitable<Json> LogSection::read_log_lines(std::optional<std::int64_t> offset,
                                                        std::optional<std::int64_t> limit) const {
    if (logfile.empty()) fail_no_logfile();
    check_span();
    // An absent offset or limit is passed to the line window as absent.
    co_return co_await archive->read_lines(logfile, offset, limit, log_start, log_size);
}

} // namespace tevik::log::commands::parser
