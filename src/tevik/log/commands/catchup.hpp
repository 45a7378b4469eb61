#pragma once
// What clients of the live channel missed of the run's sections for want of room when they
// came (a page busy with a large reply, a slow link), kept small however large the run: one bit
// a section for each such client, and one encoded message a section for all the clients that
// missed it. A client is sent each section it missed once, as the kept suite has it when the
// client has room again, whatever happened to the section meanwhile.
//
//   MissedSections missed(encode);
//   missed.miss(client.behind, serial, &message, kept.stamp_of(serial));  // no room for it now
//   while (auto next = missed.next(client.behind, kept)) co_await send(std::move(*next), sid);
//   missed.forget(client.behind);                                          // the client left
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tevik/log/commands/parser/live.hpp"
#include "tevik/py/json.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::log::commands {

// The sections one client missed, by their number in the kept suite: one bit each, taken
// lowest first (a parent before its children).
class SectionsBehind {
public:
    bool empty() const noexcept { return count_ == 0; }
    // False when it was noted already.
    bool add(std::size_t serial);
    std::optional<std::size_t> take_first();

private:
    std::vector<std::uint64_t> words_;
    std::size_t first_word_ = 0; // no bit is set below it
    std::size_t count_ = 0;
};

// The messages of the sections that clients missed: one for all of them, made of the kept
// suite's record, dropped once every client that missed it has taken it.
class MissedSections {
public:
    // The message a client is sent for a record.
    using Encode = std::function<sio::Message(const Json& record)>;
    explicit MissedSections(Encode encode) : encode_(std::move(encode)) {}

    // Notes that the client of `behind` missed the section numbered `serial`. `current`, when
    // given, is its message made of the record that the kept suite has now, stamped `stamp`
    // (KeptTestSuite::stamp_of): kept for every client that missed it.
    void miss(SectionsBehind& behind, std::size_t serial, const sio::Message* current, std::uint64_t stamp);
    // The message of the lowest section the client of `behind` missed, as `kept` has it now,
    // taken off; none once it missed nothing.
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

    Encode encode_;
    std::unordered_map<std::size_t, Entry> entries_;
};

} // namespace tevik::log::commands
