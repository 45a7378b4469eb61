// The job reporter that the live view tests (tests/live/*.test.mjs) and bench/live_probe.sh
// steer: a ReporterServer on RUN_DIR/reporter.sock, driven by one JSON object per line on
// standard input:
//   {"publish": EVENT}     the event goes to every subscriber
//   {"publish": EVENT, "long": {"key": K, "line": N}}
//                          the same, its text under K made of 100-byte lines (a log) so long
//                          that the event's line on the socket is N bytes
//   {"testsuite": TREE}    what "testsuite" requests are answered with from now on
//   {"subscribers": N}     waits until N subscribers are connected
//   {"close": true}        stops serving and removes the socket, as a finished job does: each
//                          subscriber has every event published before it is hung up (or is
//                          hung up at the drain's bounds, TEVIK_REPORTER_DRAIN_MS for tests);
//                          done once all are
//   {"hold": true}         "testsuite" requests are held unanswered, and the whole reporter
//                          with the first of them (a reporter slow to answer), until
//                          {"hold": false}
//   {"asked": true}        answers with the number of "testsuite" requests so far
// Prints "ready" once the socket listens, {"done": N} once the N-th line is handled
// ({"done": N, "asked": K} for "asked"), and {"asked": K} as the K-th "testsuite" request comes
// (before a hold holds it). The end of standard input ends it.
//   live_reporter RUN_DIR
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/reporter/protocol.hpp"
#include "tevik/reporter/server.hpp"
#include "tevik/runtime/loop.hpp"

using tevik::Json;
using tevik::reporter::ReporterServer;
using tevik::runtime::Task;

namespace {

std::mutex output;

void say(const std::string& line) {
    const std::lock_guard lock(output);
    std::cout << line << std::endl; // flushed: the test waits for it
}

// The hold of "testsuite" answers: set and lifted from the input's thread, waited for on the
// loop's (which the held answer stops, as a slow reporter would).
class Hold {
public:
    void set(bool on) {
        {
            const std::lock_guard lock(mutex_);
            on_ = on;
        }
        lifted_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        lifted_.wait(lock, [this] { return !on_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable lifted_;
    bool on_ = false;
};

// The event of a "publish" order, its long text made when it asks for one.
Json long_event(const Json& order) {
    Json event = order.at("publish");
    const auto found = order.find("long");
    if (found == order.end()) return event;
    const std::string key = found->at("key").get<std::string>();
    const std::size_t line = found->at("line").get<std::size_t>();
    event[key] = "";
    // The line as sent: {"op":"event","event":...} and its "\n"; each text line of 99 bytes and
    // "\n" takes 101 bytes there.
    const std::size_t bare = tevik::reporter::encode_line(tevik::reporter::event_message(event)).size();
    std::size_t room = line > bare ? line - bare : 0;
    std::string text;
    text.reserve(room);
    const std::string row = std::string(99, 'x') + '\n';
    for (; room >= row.size() + 1; room -= row.size() + 1) text += row;
    text.append(room, 'x');
    event[key] = std::move(text);
    return event;
}

// The orders for the reporter itself, which its loop runs one after the other.
class Orders {
public:
    // From the input's thread.
    void push(std::optional<std::pair<int, Json>> order) {
        boost::asio::post(tevik::runtime::io(), [this, order = std::move(order)] {
            queue_.push_back(order);
            arrived_.cancel();
        });
    }
    // On the loop; an empty order ends it.
    Task<void> run(ReporterServer& reporter, Json& tree, const int& asked) {
        for (;;) {
            while (queue_.empty()) co_await arrived_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            const auto order = std::move(queue_.front());
            queue_.pop_front();
            if (!order) co_return;
            const auto& [number, what] = *order;
            Json done = {{"done", number}};
            if (what.contains("publish")) reporter.publish(long_event(what));
            if (what.contains("testsuite")) tree = what.at("testsuite");
            if (what.contains("subscribers"))
                co_await reporter.wait_for_subscribers(what.at("subscribers").get<std::size_t>());
            if (what.contains("close")) {
                reporter.close(tevik::reporter::DrainBounds::from_environment());
                co_await reporter.closed();
            }
            if (what.contains("asked")) done["asked"] = asked;
            say(done.dump());
        }
    }

private:
    std::deque<std::optional<std::pair<int, Json>>> queue_;
    boost::asio::steady_timer arrived_{tevik::runtime::io(), boost::asio::steady_timer::time_point::max()};
};

// Reads the orders. The hold is set or lifted at once, so that it can be lifted while the
// loop waits in it; the others go to the loop.
void read_orders(Orders& orders, Hold& hold) {
    std::string line;
    for (int number = 1; std::getline(std::cin, line); ++number) {
        Json order = Json::parse(line);
        if (order.contains("hold")) {
            hold.set(order.at("hold").get<bool>());
            say(Json{{"done", number}}.dump());
            continue;
        }
        orders.push(std::pair{number, std::move(order)});
    }
    orders.push(std::nullopt);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: live_reporter RUN_DIR\n";
        return 2;
    }
    try {
        ReporterServer reporter(std::string(argv[1]) + "/reporter.sock");
        Json tree;
        Hold hold;
        int asked = 0;
        reporter.set_testsuite([&] {
            say(Json{{"asked", ++asked}}.dump());
            hold.wait();
            return tree;
        });
        Orders orders;
        say("ready");
        std::thread input(read_orders, std::ref(orders), std::ref(hold));
        tevik::runtime::run_until_complete(orders.run(reporter, tree, asked));
        input.join();
    } catch (const std::exception& error) {
        std::cerr << "live_reporter: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
