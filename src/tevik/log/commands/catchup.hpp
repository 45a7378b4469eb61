#pragma once
// What goes to every client of the live channel: each section of the run as it starts and
// stops, and the run's end. It is offered: queued for each client that can take it now, never
// waited for, never the end of a client. What a client cannot take now is noted as missed and
// sent once it can: each section it missed once, as the kept suite has it then, a parent before
// its children, and the run's end after them. So a client behind costs what it missed, never
// more than the suite however large the run, and is sent no faster than it reads.
//
// A client says at its join which of two forms it takes (Takes):
// - sections: one "section" message a section event, as the channel has always sent them; it
//   can take one while the viewer's queue for it has room.
// - batches: "sections" messages, {cmd: "sections", data: [LiveSectionRecord...]}, each with
//   the latest records of the sections that changed since the one before, parents first, and
//   an acknowledgement id that the client acknowledges once it has taken the batch in. A page
//   takes one message of hundreds of records in a fraction of the time that hundreds of messages
//   take it, and the bytes that a page has not acknowledged tell how far behind it is, however
//   much its browser and the links between hold for it: past PACE_BYTES it is sent nothing more
//   until it has taken what passes it, and is then sent what it missed, with as much in flight
//   as a client that keeps up.
// The clients that keep up share one batch, made every BATCH_DELAY from the section events that
// came meanwhile, and one "section" message an event. What a client missed is kept small
// however large the run: one bit a section for each client behind, and one message a section
// for the clients of sections behind that missed it.
//
//   Broadcast broadcast(*sio, "/liveview", kept);
//   broadcast.joined(sid, Broadcast::Takes::batches);   // as a client joins the namespace
//   const bool taken = kept->apply(record);
//   co_await broadcast.section(record, taken);          // each section event
//   broadcast.acknowledged(sid, id);                     // a client acknowledged a batch
//   co_await broadcast.flush();                          // before a word that must follow them
//   co_await broadcast.after_sections(sid, word);        // a word that must follow them
//   co_await broadcast.terminate(payload);               // the run's end
//   co_await broadcast.greeted(sid);                     // after its greeting: the end, if it came
//   broadcast.left(sid);                                 // however a client left, greeted or not
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "tevik/log/commands/parser/live.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::log::commands {

// The module logger "tevik.log.commands.catchup": clients joining, falling behind and leaving,
// at debug level.
logging::Logger& catchup_logger();

// Bytes of batches a client may have unacknowledged: past them it is behind, and is sent a
// batch of what it missed whenever it is within them again, as a client that keeps up is sent
// the shared ones: so one that acknowledges a second late still takes a megabyte a second. A
// page at a quarter of a laptop's speed takes a megabyte of records in well under a second.
inline constexpr std::size_t PACE_BYTES = 1024 * 1024;
// A batch closes after this many bytes of records, and a shared batch once this many section
// events wait for it or BATCH_DELAY after the first: short enough for a page to take one
// between two frames on a slow machine, and for a reader not to see the delay.
inline constexpr std::size_t BATCH_BYTES = 256 * 1024;
inline constexpr std::size_t BATCH_EVENTS = 1024;
inline constexpr std::chrono::milliseconds BATCH_DELAY{25};

// The "section" message of a record on namespace `nsp`: {cmd: "section", data: record}.
sio::Message section_message(const std::string& nsp, const Json& record);
// One "sections" message, asking for the acknowledgement id `ack`, its records written into it
// as they are added: close() makes the message of that text. `room`: bytes of records to make
// room for at once.
class SectionsBatch {
public:
    SectionsBatch(std::string nsp, std::uint64_t ack, std::size_t room = 0);
    void add(const Json& record);
    bool empty() const noexcept { return count_ == 0; }
    // Bytes of the records written so far.
    std::size_t bytes() const noexcept;
    sio::Message close() &&;

private:
    sio::MessageWriter writer_;
    std::size_t count_ = 0;
};

// The sections one client missed, by their number in the kept suite: one bit each.
class SectionsBehind {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // False when it was noted already.
    bool add(std::size_t serial);
    bool contains(std::size_t serial) const noexcept;
    // The lowest number noted, left noted.
    std::optional<std::size_t> first();
    // False when it was not noted.
    bool take(std::size_t serial) noexcept;
    // The number to send next, taken off: the lowest noted, or the highest ancestor of it that
    // is noted too (a section may have been numbered before its parent, which a client places
    // a child below); none once nothing is noted.
    std::optional<std::size_t> take_next(const parser::KeptTestSuite& kept);

private:
    std::vector<std::uint64_t> words_;
    std::size_t first_word_ = 0; // no bit is set below it
    std::size_t count_ = 0;
};

// The "section" messages of the sections that clients of that form missed: one for all of
// them, made of the kept suite's record, dropped once every client that missed it has taken it.
class MissedSections {
public:
    explicit MissedSections(std::string nsp) : nsp_(std::move(nsp)) {}

    // The message of a record.
    sio::Message encode(const Json& record) const { return section_message(nsp_, record); }

    // Notes that the client of `behind` missed the section numbered `serial`. `current`, when
    // given, is its message made of the record that the kept suite has now, stamped `stamp`
    // (KeptTestSuite::stamp_of): kept for every client that missed it.
    void miss(SectionsBehind& behind, std::size_t serial, const sio::Message* current, std::uint64_t stamp);
    // The message of a section the client of `behind` missed, as `kept` has it now, taken off
    // (SectionsBehind::take_next); none once it missed nothing.
    std::optional<sio::Message> next(SectionsBehind& behind, const parser::KeptTestSuite& kept);
    // The client of `behind` has left: what it missed goes.
    void forget(SectionsBehind& behind);
    // Sections with a message or a client waiting for one.
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::optional<sio::Message> message;
        std::uint64_t stamp = 0; // of the record it was made of
        std::size_t clients = 0; // that missed the section and have not taken it
    };
    void taken(std::size_t serial);

    std::string nsp_;
    std::unordered_map<std::size_t, Entry> entries_;
};

// The run's sections and its end, to every client of one namespace that joined and has not
// left, with the clients that could not take them caught up.
class Broadcast {
public:
    // What a client takes of the sections (above).
    enum class Takes { sections, batches };

    // `batch_delay`: how long a shared batch waits for more records (tests hold it for good,
    // and flush when they choose).
    Broadcast(sio::Server& sio, std::string nsp, std::shared_ptr<parser::KeptTestSuite> kept,
              std::chrono::milliseconds batch_delay = BATCH_DELAY);
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast();

    // A client joined the namespace: it is sent the run's sections from now on, in the form it
    // takes. Nothing when it has left meanwhile.
    void joined(const std::string& sid, Takes takes);
    // The record of a section event, to every client; `taken`: the kept suite took it (it
    // holds that very record now). A translation error's record has no section: a client
    // behind misses it, and so does one of batches whose batch it is in when that goes.
    runtime::Task<void> section(parser::Record record, bool taken);
    // A client of batches acknowledged the one of id `id`, and all before it.
    void acknowledged(const std::string& sid, std::uint64_t id);
    // The records waiting for the shared batch go now: what must follow them comes after.
    runtime::Task<void> flush();
    // The event "terminate" with `payload`, to every client after what it missed, and to each
    // client greeted later.
    runtime::Task<void> terminate(Json payload);
    // A "liveview" message about the whole run (the reporter gone) to one client, after the
    // sections it missed, as "terminate" goes: now when it is not behind.
    runtime::Task<void> after_sections(const std::string& sid, Json message);
    // A client was greeted: told of the run's end when that came before, after what it missed.
    runtime::Task<void> greeted(const std::string& sid);
    // A client left, however and whenever: what it missed goes, and so does its catching up.
    void left(const std::string& sid);

private:
    struct Client;
    // The records waiting for the next shared batch: section numbers in the order they first
    // came, each once, and translation errors.
    struct Pending {
        std::vector<std::size_t> serials;
        std::vector<std::uint8_t> listed; // by serial: in `serials`
        std::vector<parser::Record> errors;
        std::size_t events = 0;
        bool empty() const noexcept { return events == 0; }
    };

    // Notes `serials` as missed by the client and starts its catching up.
    void missed(const std::string& sid, const std::shared_ptr<Client>& client, const std::vector<std::size_t>& serials);
    // Starts the client's catch_up, unless it runs or the client missed nothing.
    void fall_behind(const std::string& sid, const std::shared_ptr<Client>& client);
    // Sends the client what it missed, each when it can take it; what it misses meanwhile
    // joins in; then the run's end, if it came.
    runtime::Task<void> catch_up(std::string sid, std::shared_ptr<Client> client);
    // One batch of what a client of batches missed, sent; false when it missed nothing.
    runtime::Task<bool> send_missed_batch(const std::string& sid, const std::shared_ptr<Client>& client);
    // The room a batch makes at once for the next `records` records.
    std::size_t room_for(std::size_t records) const;
    // Sends `message`, a batch of `bytes`, to the client and counts it until acknowledged.
    runtime::Task<void> send_batch(const std::string& sid, const std::shared_ptr<Client>& client, sio::Message message);
    // Flushes after batch_delay_, unless the broadcast has gone meanwhile.
    static runtime::Task<void> flush_soon(Broadcast* self, std::shared_ptr<bool> alive);

    sio::Server& sio_;
    std::string nsp_;
    std::shared_ptr<parser::KeptTestSuite> kept_;
    std::chrono::milliseconds batch_delay_;
    MissedSections missed_;
    std::map<std::string, std::shared_ptr<Client>> clients_;
    Pending pending_;
    // Acknowledgement ids, one a batch, in the order batches are made.
    std::uint64_t next_ack_ = 1;
    // Bytes a record took in the last batch made, on average: a batch makes room for its
    // records at once by it, rather than grow by doublings that copied it again and again.
    std::size_t record_bytes_ = 512;
    // A flush_soon is under way.
    bool flush_due_ = false;
    runtime::AsyncLock flushing_;
    // What "terminate" carried, once it went out.
    std::optional<Json> terminated_;
    // False once it is destroyed: a flush_soon may wake after that.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tevik::log::commands
