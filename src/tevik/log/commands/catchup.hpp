#pragma once
// What goes to every client of the live channel: each section of the run as it starts and
// stops, and the run's end. It is offered: queued for each client that has room for it now,
// never waited for, never the end of a client. A client that had no room (a page busy with a
// large reply, a slow link) is caught up once it has room again, then told the run's end when
// that came meanwhile. A client that missed a few of the suite's sections is sent each of them
// once, as the kept suite has it then, a parent before its children; one that missed many is
// sent the suite as it stands, in one "get_testsuite" message: a page takes one message of
// thousands of records in a fraction of the time that thousands of messages take it. What a
// client missed is kept small however large the run: one bit a section for each such client,
// and one encoded message a section, or one suite, for all the clients that missed it. The
// broadcast knows its clients itself: each is told it as it joins and leaves.
//
//   auto suite = std::make_shared<KeptSuiteReply>("/liveview", kept);
//   Broadcast broadcast(*sio, "/liveview", kept, suite);
//   broadcast.joined(sid);                        // as a client joins the namespace
//   const bool taken = kept->apply(record);
//   co_await broadcast.section(record, taken);    // each section event
//   co_await broadcast.terminate(payload);        // the run's end
//   co_await broadcast.greeted(sid);              // after its greeting: the end, if it came
//   broadcast.left(sid);                          // however a client left, greeted or not
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tevik/log/commands/parser/live.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::log::commands {

// The module logger "tevik.log.commands.catchup": clients joining and leaving, at debug level.
logging::Logger& catchup_logger();

// A client that missed at least one section in this many of those kept is sent the suite
// whole rather than a message a section.
inline constexpr std::size_t SUITE_CATCH_UP_DIVISOR = 16;

// The "section" message of a record on namespace `nsp`: {cmd: "section", data: record}.
sio::Message section_message(const std::string& nsp, const Json& record);
// The "get_testsuite" message with `sections` (LiveSectionRecord maps) on namespace `nsp`:
// {cmd: "get_testsuite", data: {event: "get_testsuite", sections}}. Written straight into the
// message: a large suite is never copied on the way.
sio::Message testsuite_reply(const std::string& nsp, const Json& sections);

// The sections one client missed, by their number in the kept suite: one bit each.
class SectionsBehind {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // Calls visit(serial) for each number noted, lowest first.
    template <class Visit>
    void each(Visit visit) const {
        for (std::size_t word = first_word_; word < words_.size(); ++word)
            for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1)
                visit(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    }
    // False when it was noted already.
    bool add(std::size_t serial);
    bool contains(std::size_t serial) const noexcept;
    // The lowest number noted, left noted.
    std::optional<std::size_t> first();
    // False when it was not noted.
    bool take(std::size_t serial) noexcept;

private:
    std::vector<std::uint64_t> words_;
    std::size_t first_word_ = 0; // no bit is set below it
    std::size_t count_ = 0;
};

// The messages of the sections that clients missed: one for all of them, made of the kept
// suite's record, dropped once every client that missed it has taken it.
class MissedSections {
public:
    explicit MissedSections(std::string nsp) : nsp_(std::move(nsp)) {}

    // The message of a record.
    sio::Message encode(const Json& record) const { return section_message(nsp_, record); }

    // Notes that the client of `behind` missed the section numbered `serial`. `current`, when
    // given, is its message made of the record that the kept suite has now, stamped `stamp`
    // (KeptTestSuite::stamp_of): kept for every client that missed it.
    void miss(SectionsBehind& behind, std::size_t serial, const sio::Message* current, std::uint64_t stamp);
    // The message of a section the client of `behind` missed, as `kept` has it now, taken off:
    // the lowest numbered, or a parent of it that the client missed too (a section may have
    // been numbered before its parent); none once it missed nothing.
    std::optional<sio::Message> next(SectionsBehind& behind, const parser::KeptTestSuite& kept);
    // The client of `behind` has left: what it missed goes.
    void forget(SectionsBehind& behind);
    // The client of `behind` is sent the suite as it was at `version`: what it missed that has
    // not changed since goes.
    void forget_through(SectionsBehind& behind, const parser::KeptTestSuite& kept, std::uint64_t version);
    // How many of the sections the client of `behind` missed have not changed since `version`.
    static std::size_t unchanged_since(const SectionsBehind& behind, const parser::KeptTestSuite& kept,
                                       std::uint64_t version);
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

// The "get_testsuite" message of the kept suite as it stands: encoded on the pool, once a
// version of the suite for all who ask meanwhile, and kept for the clients behind that can
// share it until the suite has changed too much since.
class KeptSuiteReply {
public:
    struct Encoded {
        std::uint64_t version; // of the suite it holds
        sio::Message message;
    };

    KeptSuiteReply(std::string nsp, std::shared_ptr<const parser::KeptTestSuite> kept)
        : nsp_(std::move(nsp)), kept_(std::move(kept)) {}
    KeptSuiteReply(const KeptSuiteReply&) = delete;
    KeptSuiteReply& operator=(const KeptSuiteReply&) = delete;

    // The message of the suite as it was when asked, or later.
    runtime::Task<Encoded> current();
    // The message last made, if it is still kept.
    const std::optional<Encoded>& last() const noexcept { return last_; }
    // Lets go of the message last made once a sixteenth of the suite's sections (as many as
    // make a client behind be sent the suite) have changed since: a client behind would then
    // get most of them again after it. Its text goes once the queues that hold it have sent it.
    void drop_stale() noexcept;

private:
    std::string nsp_;
    std::shared_ptr<const parser::KeptTestSuite> kept_;
    runtime::AsyncLock turn_; // held while it encodes
    std::optional<Encoded> last_;
};

// The run's sections and its end, to every client of one namespace that joined and has not
// left, with the clients that had no room caught up.
class Broadcast {
public:
    Broadcast(sio::Server& sio, std::string nsp, std::shared_ptr<parser::KeptTestSuite> kept,
              std::shared_ptr<KeptSuiteReply> suite);
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // A client joined the namespace: it is sent the run's sections from now on. Nothing when
    // it has left meanwhile.
    void joined(const std::string& sid);
    // The record of a section event, to every client; `taken`: the kept suite took it (it
    // holds that very record now). A translation error's record has no section: a client
    // behind misses it.
    runtime::Task<void> section(const Json& record, bool taken);
    // The event "terminate" with `payload`, to every client after what it missed, and to each
    // client greeted later.
    runtime::Task<void> terminate(Json payload);
    // A client was greeted: told of the run's end when that came before.
    runtime::Task<void> greeted(const std::string& sid);
    // A client left, however and whenever: what it missed goes, and so does its catching up.
    void left(const std::string& sid);

private:
    struct Client;
    // Starts the client's catch_up, unless it runs or the client missed nothing.
    void fall_behind(const std::string& sid, const std::shared_ptr<Client>& client);
    // Sends the client what it missed, each when it has room; what it misses meanwhile joins in.
    runtime::Task<void> catch_up(std::string sid, std::shared_ptr<Client> client);
    // Whether `count` sections missed are enough of the suite to send it whole instead.
    bool much(std::size_t count) const;
    // Sends the client the suite: the one last made when it holds what the client has and
    // enough of what it missed, else one made now. What it holds of what the client missed goes.
    runtime::Task<void> send_suite(const std::string& sid, const std::shared_ptr<Client>& client);

    sio::Server& sio_;
    std::string nsp_;
    std::shared_ptr<parser::KeptTestSuite> kept_;
    std::shared_ptr<KeptSuiteReply> suite_;
    MissedSections missed_;
    std::map<std::string, std::shared_ptr<Client>> clients_;
    // What "terminate" carried, once it went out.
    std::optional<Json> terminated_;
};

} // namespace tevik::log::commands
