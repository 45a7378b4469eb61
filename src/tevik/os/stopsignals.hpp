#pragma once
// The stop signals (SIGINT, SIGTERM, SIGHUP) of a program's start: while a StartStopSignals
// lives they no longer end the process at once; the start ends at its next stop point with
// Stopped, removing what it made as it unwinds, and the process then ends as the signal would
// have ended it (end_as_stopped_at_exit). What the start waits for without a bound of its own
// (a name look-up, a request to a slow peer) is left behind at once: abandonable().
//
//   int main() { os::end_as_stopped_at_exit(); ... }   // first, so that it runs last
//   os::StartStopSignals catching;                      // first thing of the start
//   os::stop_point();                                   // between steps, and in long walks
//   const auto name = os::abandonable([host] { return slow_look_up(host); });
//   http::run_app(app, fd);      // serving catches the signals itself, from its start on
//
// Guarantees:
// - From the catch's start until serving takes the signals over, a stop signal ends the start
//   at the next stop point, or at once in abandonable() and in what polls stop_descriptor().
// - System calls that the signal interrupts are restarted: what the start was writing is
//   written, and it goes on to its next stop point.
// - A process whose start a stop signal ended ends by that signal (its exit status is the
//   signal's: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP, as where it came before the
//   catch), once the exit hooks registered after end_as_stopped_at_exit have run.
#include <signal.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"

namespace tevik::os {

// The start ended by stop signal `signal()`. Not a std::exception, as a failure of the start
// is: the handlers that report failures and go on must let it through.
class Stopped {
public:
    explicit Stopped(int signal) noexcept : signal_(signal) {}
    int signal() const noexcept { return signal_; }
    // The status of a process that the signal ended: 128 and its number.
    int exit_status() const noexcept { return 128 + signal_; }

private:
    int signal_;
};

// Catches the stop signals for a program's start (see the top). The actions they had before
// come back when it goes, and a signal it caught that no stop point took is forgotten.
class StartStopSignals {
public:
    StartStopSignals();
    ~StartStopSignals();
    StartStopSignals(const StartStopSignals&) = delete;
    StartStopSignals& operator=(const StartStopSignals&) = delete;

private:
    std::array<struct sigaction, 3> former_{};
};

// The stop signal caught while a StartStopSignals lives; 0 when none came.
int caught_stop_signal() noexcept;

// Stopped, where a stop signal was caught; else nothing.
void stop_point();

// A descriptor that turns readable once a stop signal is caught, for a wait to poll beside its
// own; -1 while no StartStopSignals lives.
int stop_descriptor() noexcept;

// Has the process end by the signal that ended its start (a Stopped thrown by a stop point),
// at its normal exit, once the exit hooks registered after this call have run: call it first
// in main, so that what the start left is removed by its hooks before the process goes.
void end_as_stopped_at_exit();

namespace detail {
// Notes that the start ends by `signal`, and gives its Stopped.
Stopped stopping(int signal) noexcept;
// Waits until `done` turns readable, or Stopped once a stop signal is caught.
void wait_or_stop(int done);
} // namespace detail

// `work()` on a thread of its own, waited for: its value, or its failure. A stop signal caught
// meanwhile gives Stopped at once and leaves the work behind to end on its own (its value is
// dropped), so `work` must own what it uses. Without the catch, `work()` runs here.
template <class Work>
std::invoke_result_t<Work&> abandonable(Work work) {
    using Value = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<Value> && !std::is_reference_v<Value>, "abandonable work gives a value");
    if (stop_descriptor() < 0) return work();
    stop_point();
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    Pipe done; // its read end wakes the waiter once the work closes the write end
    std::thread worker([outcome, work = std::move(work), finish = std::move(done.write_end)]() mutable {
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->failure = std::current_exception();
        }
        finish.reset(); // the waiter wakes: what it reads is written
    });
    try {
        detail::wait_or_stop(done.read_end.get());
    } catch (const Stopped&) {
        worker.detach();
        throw;
    }
    worker.join();
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->value);
}

} // namespace tevik::os
