#include "tevik/log/commands/liveshare.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevik::log::commands {
namespace {

namespace asio = boost::asio;
using runtime::Task;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

} // namespace

SnapshotFlights::Flight::Flight(std::uint64_t joins)
    : joins(joins), done(runtime::io(), asio::steady_timer::time_point::max()) {}

Task<sio::Message> SnapshotFlights::share(std::function<Task<sio::Message>()> take) {
    const auto asked = joins;
    for (;;) {
        auto flight = flying;
        if (!flight) {
            flight = flying = std::make_shared<Flight>(joins);
            // Not the asker's task: its askers share it, whichever of them goes first.
            runtime::spawn(fly(shared_from_this(), flight, take()));
        }
        while (!flight->outcome) co_await flight->done.async_wait(use_tuple);
        if (flight->joins >= asked) co_return flight->outcome->value();
    }
}

Task<void> SnapshotFlights::fly(std::shared_ptr<SnapshotFlights> self, std::shared_ptr<Flight> flight,
                                Task<sio::Message> take) {
    flight->outcome.emplace(co_await runtime::settle(std::move(take)));
    if (self->flying == flight) self->flying.reset();
    flight->done.cancel();
}

} // namespace tevik::log::commands
