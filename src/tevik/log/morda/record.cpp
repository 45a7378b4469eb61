/*
 * Supplies the fields that MordaLogRecord adds and the line parts it splits into. Each record
 * draws its seqnum from the process-wide SequenceCounter under its process id, fills its tags with
 * the process (and the thread while more than one is active), and derives the application name,
 * severity and message name from the logger name and level. After the formatter sets `message`,
 * iterate calls prepare_parts, which builds one MordaLogRecordPart per line. Each part copies the
 * parent and tags itself with its position.
 */
#include "tevik/log/morda/record.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "tevik/proc/process.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::log {

const std::vector<std::pair<std::string, int>>& MORDA_MSG_SEV_MAP() {
    // Never freed, so the table stays valid even while static objects are being destroyed at exit.
    static const auto* map = new std::vector<std::pair<std::string, int>>{
        {"EMERGENCY", 0}, {"ALERT", 1},  {"CRITICAL", 2}, {"ERROR", 3},
        {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},     {"DEBUG", 7},
    };
    return *map;
}

// ---- sequence numbers ----

struct SequenceCounter::Counter {
    // The process id this counter serves, compared on the lock-free path.
    std::int64_t process;
    // The number the next draw returns; fetch_add hands it out and advances it.
    std::atomic<std::int64_t> next{0};
};

// Otherwise the mutex guards a find-or-create in the map, and last_ is pointed at that counter.
// Example: the first draw for process 42 creates its counter and returns 0; the next draw returns
// 1 through the fast path.
std::int64_t SequenceCounter::next(std::int64_t process) {
    // Nearly every draw is for the one process that runs: it takes no lock.
    if (Counter* last = last_.load(std::memory_order_acquire); last && last->process == process)
        return last->next.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    Counter*& counter = counters_[process];
    if (!counter) counter = new Counter{process}; // kept for the life of the process
    // The release store pairs with the acquire load above, so a thread that sees the pointer also
    // sees the counter's `process` field.
    last_.store(counter, std::memory_order_release);
    return counter->next.fetch_add(1, std::memory_order_relaxed);
}

SequenceCounter& LOG_SEQUENCE_COUNTER() {
    static SequenceCounter* counter = [] {
        auto* c = new SequenceCounter();
        // Another thread may hold the lock when some code forks: the child starts a new one.
        pthread_atfork(nullptr, nullptr, [] { new (&LOG_SEQUENCE_COUNTER()) SequenceCounter(); });
        return c;
    }();
    return *counter;
}

// ---- tags ----

MordaLogTags::MordaLogTags(std::initializer_list<std::pair<const std::string, Json>> entries) : entries_(entries) {}

std::shared_ptr<MordaLogTags> MordaLogTags::copy() const { return std::make_shared<MordaLogTags>(*this); }

void MordaLogTags::set(const std::string& key, Json value) { entries_.insert_or_assign(key, std::move(value)); }

const Json* MordaLogTags::get(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

// Strings go in without quotes; other JSON values, such as an integer pid, go through py::str. The
// map keeps keys in sorted order, so "pid" precedes "pname" and "tid".
std::string MordaLogTags::text() const {
    if (entries_.empty()) return {};
    std::string out = "%";
    for (const auto& [key, value] : entries_) {
        out += '[';
        out += key;
        out += '=';
        if (value.is_string())
            out += value.get_ref<const std::string&>();
        else
            out += py::str(value);
        out += ']';
    }
    out += ": ";
    return out;
}

// ---- names ----

namespace {

// The `index`th piece of `name` split at every "." (empty pieces count).
std::string_view component(std::string_view name, std::size_t index) {
    // Example: for "tevik.log.tcl.foo", index 1 gives "log" and index 3 gives "foo". An index past
    // the last piece gives an empty view.
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        auto dot = name.find('.', start);
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
    // For the last piece, find returns npos and substr takes the rest of the name.
    return name.substr(start, name.find('.', start) - start);
}

constexpr std::string_view kTclPrefix = "tevik.log.tcl.";

std::string hostname() {
    char buffer[HOST_NAME_MAX + 1];
    if (::gethostname(buffer, sizeof buffer) != 0) py::raise_os_error(errno);
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
    buffer[HOST_NAME_MAX] = '\0';
    return buffer;
}

} // namespace

// The checks run in order, so "tevik.log.tcl.x" gives "TCL" before the "tevik." rule could give
// "LOG". Example: "regression.foo.bar" gives "FOO" and "myapp.sub" gives "MYAPP".
std::string morda_appname(std::string_view name) {
    if (name == "__main__") return "SCRIPT";
    if (name.starts_with(kTclPrefix)) return "TCL";
    if (name.starts_with("tevik.zentar.testscript.")) return "SCRIPT";
    for (std::string_view prefix : {"tevik.", "morda_shared.", "regression.", "dlm_shared."})
        if (name.starts_with(prefix)) return py::upper(component(name, 1));
    return py::upper(component(name, 0));
}

std::string morda_msgname(std::string_view name, const std::string& levelname) {
    // Example: "tevik.log.tcl.io.read" gives "IO".
    if (name.starts_with(kTclPrefix)) return py::upper(component(name, 3));
    return levelname;
}

int morda_sev(std::string_view levelname) {
    for (const auto& [name, severity] : MORDA_MSG_SEV_MAP())
        if (name == levelname) return severity;
    // A level name missing from the table gets 6, the severity of INFO.
    return 6;
}

// ---- records ----

MordaLogRecord::MordaLogRecord(std::string name_, int level, std::string pathname_, int lineno_, std::string msg_,
                               Json args_, std::exception_ptr exc_info_, std::string funcName_,
                               std::optional<std::string> stack_info_)
    : logging::LogRecord(std::move(name_), level, std::move(pathname_), lineno_, std::move(msg_), std::move(args_),
                         std::move(exc_info_), std::move(funcName_), std::move(stack_info_)) {
    // The number is drawn when the record is constructed, so within a process the numbers follow
    // creation order.
    seqnum = LOG_SEQUENCE_COUNTER().next(process);
    hostname = log::hostname();
    tags = std::make_shared<MordaLogTags>(MordaLogTags{{"pid", process}, {"pname", processName}});
    // Thread tags appear only while more than one thread is active, which keeps single-threaded
    // lines shorter.
    if (proc::active_thread_count() > 1) {
        tags->set("tid", thread);
        tags->set("tname", threadName);
    }
    morda_appname = log::morda_appname(name);
    morda_sev = log::morda_sev(levelname);
    morda_msgname = log::morda_msgname(name, levelname);
}

// The default copy shares the tags object and any built parts with the original.
std::shared_ptr<logging::LogRecord> MordaLogRecord::clone() const { return std::make_shared<MordaLogRecord>(*this); }

std::optional<Json> MordaLogRecord::field(std::string_view key) const {
    if (key == "seqnum") return seqnum;
    if (key == "hostname") return hostname;
    // A record without tags renders the field as an empty string.
    if (key == "tags") return tags ? tags->text() : std::string();
    if (key == "morda_appname") return morda_appname;
    if (key == "morda_sev") return morda_sev;
    if (key == "morda_msgname") return morda_msgname;
    return logging::LogRecord::field(key);
}

bool MordaLogRecord::prepare_parts() {
    // Calling this before the formatter has set `message` raises KeyError('message').
    if (!message) throw py::KeyError(py::repr(Json("message")));
    std::vector<std::string> lines = py::splitlines(*message);
    // A one-line or empty message, and a single line with a final line end, is formatted as the
    // record itself.
    if (lines.size() < 2) return false;
    // Once built, the parts are reused without splitting `message` again.
    if (parts) return true;
    std::vector<std::shared_ptr<MordaLogRecordPart>> made;
    made.reserve(lines.size());
    // Example: "a\nb" on a record with seqnum 7 gives parts tagged part=7.1/2 and 7.2/2. The first
    // part keeps 7 and the second draws the next number.
    int total = static_cast<int>(lines.size());
    for (int i = 0; i < total; ++i)
        made.push_back(
            std::make_shared<MordaLogRecordPart>(*this, std::move(lines[static_cast<std::size_t>(i)]), i + 1, total));
    parts = std::move(made);
    return true;
}

MordaLogRecordPart::MordaLogRecordPart(const MordaLogRecord& record, std::string line, int index, int total)
    : MordaLogRecord(record) {
    // The copied parent may carry parts of its own; clearing them keeps a part from iterating over
    // the parent's list.
    parts.reset();
    // Part 1 keeps the parent's number because the parent itself is not printed once parts exist.
    if (index > 1) seqnum = LOG_SEQUENCE_COUNTER().next(process);
    // The tags are copied rather than shared, so the "part" entry never reaches the parent or the
    // sibling parts.
    tags = record.tags ? record.tags->copy() : std::make_shared<MordaLogTags>();
    tags->set("part", std::to_string(record.seqnum) + "." + std::to_string(index) + "/" + std::to_string(total));
    message = std::move(line);
}

std::shared_ptr<logging::LogRecord> MordaLogRecordPart::clone() const {
    return std::make_shared<MordaLogRecordPart>(*this);
}

std::shared_ptr<logging::LogRecord> make_morda_record(std::string name, int level, std::string pathname, int lineno,
                                                      std::string msg, Json args, std::exception_ptr exc_info,
                                                      std::string funcName, std::optional<std::string> stack_info) {
    return std::make_shared<MordaLogRecord>(std::move(name), level, std::move(pathname), lineno, std::move(msg),
                                            std::move(args), std::move(exc_info), std::move(funcName),
                                            std::move(stack_info));
}

} // namespace tevik::log
