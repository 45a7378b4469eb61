#pragma once
// The job reporter's client: the section events of a running job and the test-suite tree so
// far, over the run directory's "reporter.sock" (protocol.hpp).
//
//     ReportClient client(runinfo.socketpath);     // on the loop thread
//     client.connect();                             // OSError when nothing listens
//     runtime::spawn(client.subscribe(on_event));   // runs until the job ends
//     ...
//     auto job = [&client] { return Explorer(client).testsuite; };  // on the worker pool
//     Json tree = co_await runtime::run_blocking(std::move(job));
//     ...
//     client.subscribed = false;
//     client.close();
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

// Lives on one executor (the event loop by default); every member but `socketpath` is used
// from that thread only. The client must outlive its subscription's task unless it has been
// closed first.
class ReportClient {
public:
    // One section event: runs to its end before the next event is read.
    using Callback = std::function<boost::asio::awaitable<void>(Json event)>;

    // `max_line` bounds each line read from the reporter, its subscription's and its
    // snapshots' (MAX_LINE; tests pass less).
    explicit ReportClient(std::string socketpath, std::size_t max_line = MAX_LINE);
    ReportClient(std::string socketpath, boost::asio::any_io_executor executor, std::size_t max_line = MAX_LINE);
    ~ReportClient();
    ReportClient(const ReportClient&) = delete;
    ReportClient& operator=(const ReportClient&) = delete;

    // Opens the connection (a plain call: a local connect does not wait). Nothing when it is
    // open already. OSError when the socket is missing or refuses (FileNotFoundError,
    // "[Errno 111] Connection refused: '<path>'").
    void connect();

    // Asks for the section events and hands each to `callback`, in order, one at a time.
    // Connects first when the connection is not open (after close(), it returns at once).
    // A callback that fails is logged at debug level and the next event follows. Ends
    // normally when `subscribed` is found false, when the peer hangs up (the reporter does
    // after "stop_testsuite") or when close() is called; `_socket` is then empty. Raises
    // OSError when it cannot connect, and ValueError when the reporter refuses the request
    // or breaks the protocol (a line that is not a JSON object or exceeds `max_line`); the
    // connection is closed first.
    boost::asio::awaitable<void> subscribe(Callback callback);

    // Closes the connection; a pending read ends the subscription. Safe to call again.
    void close() noexcept;

    const std::string socketpath;
    const std::size_t max_line;
    // True while a subscription delivers events; set it false to end the subscription
    // before its next event.
    bool subscribed = false;
    // The open connection; empty once closed or once the subscription saw the peer hang up.
    std::shared_ptr<Socket> _socket;

private:
    boost::asio::any_io_executor executor_;
    bool closed_ = false;
    bool reading_ = false;
    // Tells a subscription that resumes after the client is gone not to touch it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The bounds of one snapshot. A reporter may take its time over a large tree as long as it
// keeps sending: connecting, the first byte of the reply and every gap between its bytes may
// each take `silence`. `whole` bounds the exchange, far above what a real snapshot takes (a
// tree of 100,000 sections is 47 MB), against a reporter that never stops dripping.
inline constexpr std::chrono::milliseconds EXPLORER_SILENCE{10'000};
inline constexpr std::chrono::milliseconds EXPLORER_WHOLE{5 * 60'000};
struct ExplorerBounds {
    std::chrono::milliseconds silence = EXPLORER_SILENCE;
    std::chrono::milliseconds whole = EXPLORER_WHOLE;
};

// A bound as a snapshot's failure says it: in seconds below a minute ("10 s", "0.5 s"), else
// in minutes ("1 minute", "5 minutes").
std::string bound_text(std::chrono::milliseconds bound);

// The test-suite tree so far, taken over a short connection of its own by the constructor.
// It blocks: build it on the worker pool, never on the loop thread. The tree's nodes are JSON
// objects whose keys are the node attributes; an absent key is a missing attribute.
class Explorer {
public:
    // OSError when the socket cannot be reached or a bound passes: "timed out: the reporter
    // sent nothing for 10 s", "timed out: the reporter's reply took more than 5 minutes" (the
    // bounds given, in seconds below a minute); ValueError when the reporter refuses the
    // request or breaks the protocol.
    explicit Explorer(const ReportClient& client, ExplorerBounds bounds = {});

    // The root (the test suite); null before the job has started.
    Json testsuite;
};

} // namespace tevik::reporter
