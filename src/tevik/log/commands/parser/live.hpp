#pragma once
// The job reporter's section events and test-suite tree as LiveSectionRecord maps, the
// section records of the live view. Records keep their keys in the order served; a key that
// does not apply is absent, not null.
//
//     SectionHandler handler;
//     Json record = handler.parse_section(std::move(event));  // on the loop, never throws
//     Json records = handler.parse_testsuite(explorer.testsuite);   // on the pool
//     kept.snapshot(records);  kept.apply(record);  kept.sections()  // on the loop
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"

namespace tevik::log::commands::parser {

// "tevik.log.commands.parser.live": failed event translations, at debug level.
logging::Logger& live_logger();

// Keeps nothing between calls: one handler serves the whole run, from the loop thread and
// from pool threads at once.
class SectionHandler {
public:
    SectionHandler() = default;

    // The record of one ReporterEvent: event, id, parent_id, section_type, section_name,
    // fullid, start_time, result, stop_time, run_time, result_reason, result_data,
    // source_file, source_line, logfile, log_file, log_start, log_size. A step's name is
    // "{id} {name}"; `result` is "running" until the section stops, the result's name once
    // it has one. Never throws: an event that cannot be translated gives {error: the
    // failure's text, section: the event as text}, logged at debug level. The event is taken:
    // the values its record keeps as they are (a name that holds a whole log) are moved.
    Json parse_section(Json section) const;

    // The test suite so far, depth first: the suite's record (id, fullid, section_name,
    // parent_id, section_type, start_time, stop_time, run_time), then each task with its
    // processors, plugins and sections below it. Null gives an empty list. Any failure
    // (a missing attribute, a time that is not a date-time, a malformed list) ends the whole
    // translation. The tree is taken: each task's subtree is freed once translated.
    Json parse_testsuite(Json testsuite) const;

    // "%Y-%m-%dT%H:%M:%S" of a protocol date-time, with neither zone conversion nor fraction;
    // null for an empty value. ValueError ("not a date-time: ...") for anything else.
    static Json _process_datetime(const Json& dt);

private:
    // Appends the records of `node` and its subtree below the record whose id is `parent_id`;
    // `span` replaces the node's `logs`.
    void translate(const Json& node, const Json& parent_id, const Json* span, Json& out) const;
};

// A record of a section that has not finished: its result says "running", or it has no stop
// time yet.
bool is_running(const Json& record);

// A section record as the channel keeps and sends it: one copy, shared by the kept suite and
// every message and batch made of it.
using Record = std::shared_ptr<const Json>;

// The test suite as a page that was told every snapshot and section event would hold it, for
// the time no snapshot can be taken any more: each record comes in place of the one of the
// same id, except that a running record never takes the place of a finished one (a snapshot
// taken before the latest events arrives after them). Records keep an order in which a parent
// comes before its children.
class KeptTestSuite {
    // Records in slices of a fixed size: a change copies the slice it falls in, and only while
    // a view handed out holds it, never the whole suite.
    struct Slice {
        std::vector<Record> records;
    };
    using Slices = std::vector<std::shared_ptr<Slice>>;

public:
    static constexpr std::size_t SLICE = 1024;

    // The records as they were when it was taken, in order; cheap to take and to hold (no
    // record is copied), and unchanged whatever the suite does after, so that it may be read
    // on another thread meanwhile.
    class View {
    public:
        std::size_t size() const noexcept { return size_; }
        const Json& at(std::size_t index) const { return *(*slices_)[index / SLICE]->records[index % SLICE]; }
        // Calls visit(record) for each record, in order.
        template <class Visit>
        void each(Visit visit) const {
            for (std::size_t index = 0; index < size_; ++index) visit(at(index));
        }
        // The records as one list, a copy: for a small suite, or a test.
        Json list() const;

    private:
        friend class KeptTestSuite;
        View(std::shared_ptr<const Slices> slices, std::size_t size) : slices_(std::move(slices)), size_(size) {}
        std::shared_ptr<const Slices> slices_;
        std::size_t size_ = 0;
    };

    // Whether a snapshot has come: before one, the records are only those of events.
    bool has_snapshot() const noexcept { return has_snapshot_; }

    // A snapshot's records (a parse_testsuite list): they come first, in its order, then the
    // records kept that it lacks (of sections that started after it was taken), in theirs.
    // Taken over, not copied: a large suite is held once.
    void snapshot(Json records);

    // A section event's record: in place of the one of its id, else last. A record without an
    // id (a translation error) is left out. Returns whether it was taken; a record taken is
    // held as it is, not copied.
    bool apply(Record record);
    bool apply(Json record) { return apply(std::make_shared<const Json>(std::move(record))); }

    // The records now.
    View sections() const { return View(slices_, size_); }
    // Changes whenever the records do: what was made of them may be kept until then.
    std::uint64_t version() const noexcept { return version_; }

    // The number of the section of `record` (of its id), none for a record without an id
    // or not kept. Sections are numbered as they are first kept, from 0, and keep their
    // number for the run whatever snapshots come. A parent mostly has a lower number than its
    // children, but not when a child's event came before any record of its parent: parent_of
    // tells.
    std::optional<std::size_t> serial_of(const Json& record) const;
    // The record of the section numbered `serial`; null for a number not given.
    Record record_of(std::size_t serial) const;
    // The number of the section that the record numbered `serial` names as its parent; none
    // when it names none, or one not kept.
    std::optional<std::size_t> parent_of(std::size_t serial) const;
    // The number of sections kept.
    std::size_t size() const noexcept { return by_serial_.size(); }
    // Changes whenever the record of the section numbered `serial` does.
    std::uint64_t stamp_of(std::size_t serial) const;

private:
    struct Place {
        std::size_t index;  // in the records
        std::size_t serial; // the section's number
    };
    const Record& at(std::size_t index) const { return (*slices_)[index / SLICE]->records[index % SLICE]; }
    // The record at `index` replaced, or one added last: the slices a view holds are copied first.
    void put(std::size_t index, Record record);
    void push(Record record);
    Slices& own_slices();

    std::shared_ptr<Slices> slices_ = std::make_shared<Slices>();
    std::size_t size_ = 0;
    std::unordered_map<std::string, Place> places_; // id -> where
    std::vector<std::size_t> by_serial_;            // serial -> index in the records
    std::vector<std::uint64_t> stamps_;             // serial -> the version that last changed its record
    bool has_snapshot_ = false;
    std::uint64_t version_ = 0;
};

} // namespace tevik::log::commands::parser
