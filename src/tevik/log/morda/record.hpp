#pragma once
// The structured record of the task-log and screen lines: a per-process sequence number,
// the host name, tags naming the process (and the thread while several live), an
// application name, a severity and a message name; and its parts, one per message line.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tevik/logging/record.hpp"

namespace tevik::log {

// Level name to severity; a name that is not here counts as "INFO".
const std::vector<std::pair<std::string, int>>& MORDA_MSG_SEV_MAP();

// One counter per process identifier, created on first use, starting at 0. Every draw is
// atomic, so no two records or parts of one process share a number. A forked child draws
// from a new counter of its own identifier.
class SequenceCounter {
public:
    std::int64_t next(std::int64_t process);

private:
    struct Counter;
    std::mutex mutex_;
    std::map<std::int64_t, Counter*> counters_;
    std::atomic<Counter*> last_{nullptr};
};
SequenceCounter& LOG_SEQUENCE_COUNTER();

// A record's tags: text keys with values, shown ordered by key:
// "%[pid=42][pname=Main]: ", or "" without entries.
class MordaLogTags {
public:
    MordaLogTags() = default;
    MordaLogTags(std::initializer_list<std::pair<const std::string, Json>> entries);
    virtual ~MordaLogTags() = default;

    // A new map of the same class with the same entries (a derived class overrides this).
    virtual std::shared_ptr<MordaLogTags> copy() const;

    void set(const std::string& key, Json value);
    const Json* get(std::string_view key) const;
    const std::map<std::string, Json, std::less<>>& entries() const { return entries_; }

    std::string text() const;

private:
    std::map<std::string, Json, std::less<>> entries_;
};

class MordaLogRecordPart;

class MordaLogRecord : public logging::LogRecord {
public:
    // The framework record's arguments, passed on unchanged; then the six fields.
    MordaLogRecord(std::string name, int level, std::string pathname, int lineno, std::string msg, Json args,
                   std::exception_ptr exc_info, std::string funcName = {},
                   std::optional<std::string> stack_info = std::nullopt);

    std::shared_ptr<logging::LogRecord> clone() const override;
    std::optional<Json> field(std::string_view key) const override;

    // Iteration over the line parts of `message` (which the formatter has set): the record
    // itself for fewer than two lines (the message unchanged, a final line end included),
    // else one part per line, made at the first such iteration and kept in `parts`.
    template <class Fn>
    void iterate(Fn&& fn);

    std::int64_t seqnum = 0;
    std::string hostname;
    std::shared_ptr<MordaLogTags> tags;
    std::string morda_appname;
    int morda_sev = 6;
    std::string morda_msgname;
    std::optional<std::vector<std::shared_ptr<MordaLogRecordPart>>> parts;

    MordaLogRecord(const MordaLogRecord&) = default;

private:
    // False for fewer than two lines; otherwise makes the parts once.
    bool prepare_parts();
};

// One line of a multi-line record: the parent's fields, with `seqnum` drawn anew from the
// second part on, the parent's tags plus "part" = "{parent seqnum}.{index}/{total}", and
// the line as `message`.
class MordaLogRecordPart : public MordaLogRecord {
public:
    MordaLogRecordPart(const MordaLogRecord& record, std::string message, int index, int total);
    std::shared_ptr<logging::LogRecord> clone() const override;
};

template <class Fn>
void MordaLogRecord::iterate(Fn&& fn) {
    if (!prepare_parts()) {
        fn(static_cast<logging::LogRecord&>(*this));
        return;
    }
    for (const auto& part : *parts) fn(static_cast<logging::LogRecord&>(*part));
}

// The application name of a logger name (upper case): "SCRIPT" for "__main__" and the
// test scripts, "TCL" for the Tcl bridge, the second component below "tevik.",
// "morda_shared.", "regression." and "dlm_shared.", else the first component.
std::string morda_appname(std::string_view name);
// The level name, or for a Tcl bridge logger "tevik.log.tcl.X..." the component X upper-cased.
std::string morda_msgname(std::string_view name, const std::string& levelname);
int morda_sev(std::string_view levelname);

// The factory that the formatters install: every record of the process is a MordaLogRecord.
std::shared_ptr<logging::LogRecord> make_morda_record(std::string name, int level, std::string pathname, int lineno,
                                                      std::string msg, Json args, std::exception_ptr exc_info,
                                                      std::string funcName, std::optional<std::string> stack_info);

} // namespace tevik::log
