/*
 * Splits a section's log lines into device command executions and renders each one's record.
 * ExecutionSplitter takes elements one at a time (feed) or blocks of whole lines (feed_lines). A
 * task-log line holding "+++" whose banner matches a pattern opens an execution; the next task-log
 * line closes it, and the open ExecuteValues becomes a LogExecute in closed_. An execution without
 * a title keeps its first lines as its logs. LogExecute writes its record as Json or as JSON text,
 * and reads its own lines back through the FileHandler it holds.
 */
#include "tevik/log/commands/parser/logexecute.hpp"

#include <cstring>
#include <type_traits>

#include "tevik/log/commands/filehandler.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/uuid.hpp"

namespace tevik::log::commands::parser {
namespace {

// Previewed lines of an execution without title.
constexpr std::size_t kPreview = 10;

// Lines of whole lines joined: their "\n", and one more when the last lacks it.
std::int64_t count_lines(std::string_view lines) {
    // An empty text is 0 lines. "a\nb" has one "\n" plus an unterminated last line, so 2; "a\nb\n"
    // is also 2.
    if (lines.empty()) return 0;
    std::int64_t n = 0;
    for (const char c : lines) n += c == '\n'; // vectorised by the compiler
    return n + (lines.back() != '\n');
}

// An absent type stays absent. Only these two spellings change, so "execute", "config" and "ping"
// from the banner patterns pass through as they are.
void format_type(std::optional<std::string>& execute_type) {
    if (!execute_type) return;
    if (*execute_type == "executing")
        *execute_type = "execute";
    else if (*execute_type == "configure")
        *execute_type = "config";
}

// Null when the line has fewer than two ": " separators or its third piece has no "T".
Json time_value(std::string_view line) {
    auto time = get_time(line);
    return time ? Json(*time) : Json(nullptr);
}

// An unset attribute throws KeyError with its name, so read_logs fails before any read when any
// field it needs is missing.
template <class T>
const T& attribute(const std::optional<T>& value, const char* name) {
    if (!value) throw py::KeyError(std::string("'LogExecute' object has no attribute '") + name + "'");
    return *value;
}

} // namespace

// A function-local static is built once, on the first call, even when threads race. The title
// takes everything, newlines included, up to the last "' +++" of the banner.
const py::Regex& Pattern::pattern_command() {
    static const py::Regex regex(
        R"(^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(executing|execute|configure)) command '(?P<title>[\s\S]+)' \+\+\+$)",
        py::Regex::UNICODE);
    return regex;
}

// A bare "config" or "ping" banner, which carries no title; a ping takes its title from a later
// line.
const py::Regex& Pattern::pattern_config_ping() {
    static const py::Regex regex(R"(^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(config|ping)) \+\+\+$)",
                                 py::Regex::UNICODE);
    return regex;
}

// Dotted digits only: the one source of a ping's title.
const py::Regex& Pattern::pattern_ping_ip() {
    static const py::Regex regex(R"(^Target IP address: (?P<ip>[\d\.]+)$)", py::Regex::UNICODE);
    return regex;
}

// The type is normalised here too, so a LogExecute built directly matches one built by the split.
LogExecute::LogExecute(std::shared_ptr<FileHandler> archive, ExecuteValues values)
    : ExecuteValues(std::move(values)), archive(std::move(archive)) {
    _format_type();
}

void LogExecute::_format_type() { format_type(execute_type); }

// This order is the key order of both to_json and append_json. Only these six attributes form the
// record; line numbers, logfile and the span stay out.
template <class Visit>
void LogExecute::visit_record(Visit&& visit) const {
    if (execute_id) visit("execute_id", *execute_id);
    if (title) visit("title", *title);
    if (execute_type) visit("execute_type", *execute_type);
    if (device) visit("device", *device);
    if (start_time) visit("start_time", *start_time);
    if (logs) visit("logs", *logs);
}

Json LogExecute::to_json() const {
    Json record = Json::object();
    visit_record([&](const char* key, const auto& value) { record[key] = value; });
    return record;
}

void LogExecute::append_json(std::string& out) const {
    // A long log has many executions: their records go straight to text.
    out += '{';
    bool first = true;
    visit_record([&](std::string_view key, const auto& value) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        // start_time is a Json (text or null) and is written as JSON; every other value is a
        // std::string and is written as a quoted JSON string.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Json>)
            tevik::append_json(out, value);
        else
            append_json_string(out, value);
    });
    out += '}';
}

boost::asio::awaitable<Json> LogExecute::read_logs() const {
    const auto& path = attribute(logfile, "logfile");
    const auto start = attribute(start_line, "start_line");
    const auto end = attribute(end_line, "end_line");
    const auto span_start = attribute(section_log_start, "section_log_start");
    const auto span_size = attribute(section_log_size, "section_log_size");
    const std::int64_t limit = py::checked_sub(end, start);
    co_return co_await archive->read_lines(path, start, limit, span_start, span_size);
}

bool has_line_prefix(const std::optional<std::string>& host, std::string_view line) {
    // A null host fails before any test, even on lines that could never match.
    if (!host) throw py::TypeError("'in <string>' requires string as left operand, not NoneType");
    if (line.find(*host) == std::string_view::npos) return false;
    // At least five pieces between ": " separators.
    int separators = 0;
    // The search restarts past each separator, so overlapping ": " are not counted twice. "h: a:
    // b: c: d" has four separators and passes; a line that does not hold the host fails first.
    for (std::size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 2))
        if (++separators == 4) return true;
    return false;
}

// Example "x: y: aTbTc: z": the third piece is "aTbTc", after its first "T" it is "bTc", and up to
// the next "T" it is "b". With no second "T", the rest of the piece is returned.
std::optional<std::string> get_time(std::string_view line) {
    // The third piece between ": " separators, then the text between its first two "T".
    std::size_t begin = 0;
    for (int i = 0; i < 2; ++i) {
        const std::size_t at = line.find(": ", begin);
        if (at == std::string_view::npos) return std::nullopt;
        begin = at + 2;
    }
    std::string_view piece = line.substr(begin);
    piece = piece.substr(0, piece.find(": "));
    const std::size_t t = piece.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    piece.remove_prefix(t + 1);
    return std::string(piece.substr(0, piece.find('T')));
}

ExecutionSplitter::ExecutionSplitter(Section section, std::shared_ptr<FileHandler> archive)
    : section_(std::move(section)), archive_(std::move(archive)) {}

void ExecutionSplitter::feed(std::string_view element) {
    const std::string stripped = py::strip(element);
    // Closing comes first, so one task-log line can end the open execution and then open the next.
    if (open_ && has_line_prefix(section_.host, stripped)) close(stripped);
    bool done = false;
    // While an open ping lacks a title, every line is tried only for the IP. It is never
    // considered as an opening banner, whether it matches or not.
    if (open_ && open_->execute_type == "ping" && !open_->title) {
        if (auto match = Pattern::pattern_ping_ip().match(stripped)) open_->title = *match->group("ip");
        done = true;
    }
    if (!done && stripped.find("+++") != std::string::npos && has_line_prefix(section_.host, stripped)) open(stripped);
    // The preview keeps the unstripped element, and it starts with the banner, since open() runs
    // before this push.
    if (open_ && preview_.size() < kPreview) preview_.emplace_back(element);
    // Counting after the tests makes start_line and end_line the indexes of the opening and
    // closing lines.
    ++line_number_;
}

// When any of these holds, feed_lines must hand over each line. The preview still needs lines, a
// titleless ping must test each line for its IP, and an empty host would be found in every line
// anyway.
bool ExecutionSplitter::every_line() const {
    if (!open_) return false;
    // The preview, a ping's title, and a host that every line holds.
    return preview_.size() < kPreview || (open_->execute_type == "ping" && !open_->title) || !section_.host ||
           section_.host->empty();
}

void ExecutionSplitter::feed_lines(std::string_view lines) {
    // Without an open execution only a line holding "+++" can open one; with one open, only a
    // line holding the host can close it (and open the next). Those strings are in the line
    // whenever they are in its stripped text, so the lines between them are only counted.
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t line_start = at;
        if (!every_line()) {
            const std::string_view needle = open_ ? std::string_view(*section_.host) : std::string_view("+++");
            // The needle is searched from `at` to the end of the block. Example: lines "x\ny
            // +++\n" with nothing open: "+++" is found at 4, the "\n" before it is at 1, so "x\n"
            // is counted and "y +++\n" is fed.
            const void* hit = ::memmem(lines.data() + at, lines.size() - at, needle.data(), needle.size());
            if (hit == nullptr) {
                const std::string_view rest = lines.substr(at);
                // No needle left: the rest, a partial last line included, is only counted.
                line_number_ += count_lines(rest);
                return;
            }
            const auto hit_at = static_cast<std::size_t>(static_cast<const char*>(hit) - lines.data());
            const std::size_t newline = lines.rfind('\n', hit_at);
            // No "\n" before the hit inside the unread part means the hit lies in the line that
            // starts at `at`.
            line_start = newline == std::string_view::npos || newline < at ? at : newline + 1;
            line_number_ += count_lines(lines.substr(at, line_start - at));
        }
        std::size_t end = lines.find('\n', line_start);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        feed(lines.substr(line_start, end - line_start));
        at = end;
    }
}

void ExecutionSplitter::close(std::string_view stripped) {
    ExecuteValues& execution = *open_;
    // end_line is the closing line's index, so the execution covers start_line up to end_line
    // minus one.
    execution.end_line = line_number_;
    execution.stop_time = time_value(stripped);
    if (!execution.title) {
        std::string logs;
        for (const auto& kept : preview_) logs += kept;
        // A short execution's preview is all of it, with trailing whitespace dropped. Example:
        // start_line 4 closed at 20 spans 16 lines, more than 10, so "(truncate)" is appended
        // instead.
        if (line_number_ - *execution.start_line <= static_cast<std::int64_t>(kPreview))
            logs = py::rstrip(logs);
        else
            logs += "(truncate)";
        execution.logs = std::move(logs);
    }
    // Each made once, where it closes: a long log closes many.
    closed_.push_back(std::make_shared<LogExecute>(archive_, std::move(execution)));
    open_.reset();
    preview_.clear();
}

void ExecutionSplitter::open(std::string_view stripped) {
    // The banner follows the tags' "]: "; without one, it starts at the third character.
    std::string_view banner = stripped;
    // Example "[a][b]: +++ r1: config +++" gives the banner "+++ r1: config +++".
    if (const std::size_t p = stripped.find("]: "); p != std::string_view::npos) {
        banner.remove_prefix(p + 3);
    } else {
        banner.remove_prefix(py::first_code_points(banner, 2).size());
    }
    // config/ping is tried first; only the command pattern supplies a title. A banner that matches
    // neither opens nothing.
    auto match = Pattern::pattern_config_ping().match(banner);
    const bool command = !match;
    if (command) match = Pattern::pattern_command().match(banner);
    if (!match) return;

    ExecuteValues execution;
    execution.start_line = line_number_;
    execution.start_time = time_value(stripped);
    execution.logfile = section_.logfile;
    execution.parent_id = section_.parent_id;
    // The id is a name-based UUID of the log file and the line, so splitting the same file again
    // gives the same ids.
    execution.execute_id = py::uuid3(py::NAMESPACE_X500, section_.logfile + std::to_string(line_number_)).str();
    execution.section_log_start = section_.log_start;
    execution.section_log_size = section_.log_size;
    execution.device = match->group("device");
    execution.execute_type = match->group("execute_type");
    format_type(execution.execute_type);
    if (command) execution.title = match->group("title");
    open_ = std::move(execution);
    // The preview restarts for the new execution; feed then adds the banner line as its first
    // element.
    preview_.clear();
}

// Rvalue-only, since it moves the closed list out. An execution still open at the end is not in
// it.
ExecutionMap ExecutionSplitter::finish() && { return std::move(closed_); }

} // namespace tevik::log::commands::parser
