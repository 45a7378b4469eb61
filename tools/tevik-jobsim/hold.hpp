#pragma once
// Holding the simulated job between its steps until the one who runs it lets it go on, so a
// test can bring the job to the point it needs whatever the machine's speed. Orders come one
// a line on standard input:
//   step [N]             take N steps (default 1), then hold again
//   until EVENT [WHAT]   run on until an event EVENT ("start_task", "stop_section", ...) of an
//                        element whose name or type is WHAT (any element without WHAT) has
//                        been told, and hold right after it, before the job does anything more
//   go                   run on without holding; the end of standard input does the same
// Each time the job holds it prints "held after EVENT NAME" (or "held at the start") on a
// line of its own; an order it cannot read gets "refused: LINE" and the job stays held.
//
//     Hold hold(STDIN_FILENO);
//     co_await hold.step();                     // before each step of the job
//     co_await hold.told("start_task", element); // after each event
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

#include "tevik/runtime/loop.hpp"
#include "tools/tevik-jobsim/tree.hpp"

namespace tevik::jobsim {

class Hold {
public:
    // Reads its orders from a copy of `input`; a descriptor that cannot be read lets the job go.
    explicit Hold(int input);
    // Leaves the input's file status flags as they were found.
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Returns once the job may take its next step: at once while orders allow it, else after
    // the announcement and as many orders as it takes.
    runtime::Task<void> step();

    // An event was told: returns at once, unless an `until` order waits for it. Then the job
    // holds here, so that what it is seen doing is the event asked for, not the events that
    // the same step tells after it. The steps of a `step` order given here count from the end
    // of the step the job is in.
    runtime::Task<void> told(const std::string& event, const Element& element);

private:
    enum class Mode { held, stepping, until, free };

    // Announces the hold, then obeys orders until one lets the job go on.
    runtime::Task<void> wait_for_orders();
    // Reads and applies the next order; the end of the input lets the job go.
    runtime::Task<void> obey();
    bool apply(const std::string& order);

    std::optional<boost::asio::posix::stream_descriptor> input_;
    int input_flags_ = -1; // the input's file status flags when the hold began
    boost::asio::streambuf buffer_;
    Mode mode_ = Mode::held;
    int steps_ = 0;
    std::string event_, what_; // the awaited event of an `until` order
    std::string last_ = "at the start";
};

} // namespace tevik::jobsim
