#pragma once
// The reporter's end of the protocol (protocol.hpp), for the job simulator and for tests:
// it serves "reporter.sock", answers "testsuite" requests with the tree so far, and sends
// each published event to every subscriber, in order.
//
//     ReporterServer reporter(run_dir + "/reporter.sock");     // listening at once
//     reporter.set_testsuite([&] { return tree; });
//     reporter.publish(start_task);                           // returns at once
//     ...
//     reporter.publish(stop_testsuite);    // each subscriber is closed once it has this
//     reporter.close();                    // no new subscribers; the socket file goes
//     co_await reporter.closed();          // each subscriber has had every event
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tevik/py/json.hpp"
#include "tevik/reporter/protocol.hpp"

namespace tevik::reporter {

// A subscriber that takes nothing of what waits for it for this long while the reporter
// closes is hung up with it: a job's end waits for a viewer that is behind, not for one that
// is stuck. One that reads, however slowly, is waited for up to SUBSCRIBER_DRAIN.
inline constexpr std::chrono::milliseconds SUBSCRIBER_SILENCE{10'000};
// However it reads, a subscriber still behind this long after the reporter closed is hung up
// with it: one that takes a little now and then never holds the job's end for good.
inline constexpr std::chrono::milliseconds SUBSCRIBER_DRAIN{5 * 60'000};
struct DrainBounds {
    std::chrono::milliseconds silence = SUBSCRIBER_SILENCE;
    std::chrono::milliseconds whole = SUBSCRIBER_DRAIN;
    // The defaults, or for tests TEVIK_REPORTER_DRAIN_MS="SILENCE,WHOLE" (milliseconds, both
    // positive; anything else leaves the defaults).
    static DrainBounds from_environment();
};
// What one write to a subscriber hands the kernel at most. The kernel lets go of what a
// subscriber was sent a write at a time, once it has read all of that write, and only that
// shows a reader at work: small writes let one that reads slowly be seen reading.
inline constexpr std::size_t PIECE_BYTES = 8 * 1024;

// Lives on one executor (the event loop by default) and is used from that thread only.
class ReporterServer {
public:
    using TreeProvider = std::function<Json()>;

    // Binds and listens on `socketpath` and accepts on `executor`. OSError when the socket
    // cannot be made (a file is in the way, the directory is missing, the name is too long).
    // `max_line` bounds each line it reads or writes (MAX_LINE; tests pass less).
    explicit ReporterServer(std::string socketpath, std::size_t max_line = MAX_LINE);
    ReporterServer(std::string socketpath, boost::asio::any_io_executor executor, std::size_t max_line = MAX_LINE);
    // Hangs up every subscriber at once, whatever waits for it, and removes the socket file.
    ~ReporterServer();
    ReporterServer(const ReporterServer&) = delete;
    ReporterServer& operator=(const ReporterServer&) = delete;

    // What a "testsuite" request is answered with, asked anew for each request; the tree is
    // null until a provider is set. A tree whose reply would exceed `max_line`, or a provider
    // that throws, gets the request an "error" reply that says so.
    void set_testsuite(TreeProvider provider);

    // Queues the event for every subscriber and returns; each subscriber's events go out in
    // the order published. After an event named "stop_testsuite", the subscriber's
    // connection is closed. ValueError when the event's line would exceed `max_line`.
    void publish(Json event);

    // Subscribers connected now.
    std::size_t subscribers() const;
    // Returns once at least `n` subscribers are connected.
    boost::asio::awaitable<void> wait_for_subscribers(std::size_t n);

    // Stops accepting and removes the socket file. Each subscriber is hung up once it has
    // been sent every event published before (the end of the test suite last); before that,
    // once it has taken nothing for `bounds.silence`, counted from the close or from the last
    // bytes it was seen taking, whichever is later, and at the latest `bounds.whole` after the
    // close. A subscriber is seen taking bytes a write of ours at a time (PIECE_BYTES at most),
    // so one that takes less than that in `silence` counts as silent. Returns at once:
    // closed() waits for the hang-ups. Safe to call again.
    void close(DrainBounds bounds = {}) noexcept;
    // Returns once close() has been called and every subscriber is hung up.
    boost::asio::awaitable<void> closed();

    const std::string socketpath;

    struct State; // the listener and the subscribers, shared with the connections' tasks

private:
    std::shared_ptr<State> state_;
};

} // namespace tevik::reporter
