#pragma once
// Work that the clients of the live channel (livecore.hpp) share: done once for all who ask
// while it is under way, however many they are, so that a crowd of pages costs what one does.
//
//   auto snapshots = std::make_shared<SnapshotFlights>();
//   ++snapshots->joins;                                   // a client joined
//   sio::Message reply = co_await snapshots->share(take); // the snapshot in flight, or take()'s
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "tevik/runtime/loop.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::log::commands {

// The test-suite snapshot being taken, which later askers wait for and share. A client shares
// only a snapshot begun since it joined: one begun before might miss the events broadcast
// between it and the join, which the client then never sees.
struct SnapshotFlights : std::enable_shared_from_this<SnapshotFlights> {
    struct Flight {
        explicit Flight(std::uint64_t joins);
        std::uint64_t joins; // the clients joined when it began
        std::optional<runtime::Outcome<sio::Message>> outcome;
        boost::asio::steady_timer done; // cancelled once the outcome is in
    };

    // The outcome of the snapshot in flight, when it began after every join so far, or else
    // of one `take` starts once that one is in: never more than one in flight.
    runtime::Task<sio::Message> share(std::function<runtime::Task<sio::Message>()> take);

    static runtime::Task<void> fly(std::shared_ptr<SnapshotFlights> self, std::shared_ptr<Flight> flight,
                                   runtime::Task<sio::Message> take);

    std::uint64_t joins = 0;
    std::shared_ptr<Flight> flying;
};

} // namespace tevik::log::commands
