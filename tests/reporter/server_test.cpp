// The reporter end closing while its subscribers are behind: one that reads, slowly too, gets
// every event published before, the end of the test suite last; one that takes nothing is hung
// up, and so is one still behind at the drain's bound.
#include "tevik/reporter/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/files.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/reporter/client.hpp"
#include "tevik/runtime/loop.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runtime = tevik::runtime;
using namespace std::chrono_literals;
using tevik::Json;
using tevik::reporter::DrainBounds;
using tevik::reporter::ReportClient;
using tevik::reporter::ReporterServer;

// Events of about 1 KiB: a few thousand are far more than the sockets between the two ends
// hold, so that most of them wait in the reporter when the subscriber reads nothing.
Json event(int seq_num, const std::string& name = "start_section") {
    return {{"event", name}, {"seq_num", seq_num}, {"type", "Section"}, {"name", std::string(1000, 'x')}};
}
constexpr int kEvents = 4000;

// A flag that a coroutine can wait for.
class Signal {
public:
    Signal() : timer_(runtime::io(), asio::steady_timer::time_point::max()) {}
    void set() {
        set_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        while (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

class ReporterEnd : public ::testing::Test {
protected:
    tevik::testing::Scratch dir_;
    std::string path_ = (dir_ / "reporter.sock").string();
};

TEST_F(ReporterEnd, ASubscriberThatReadsOnlyOnceTheReporterClosesGetsEveryEventTheEndLast) {
    ReporterServer server(path_);
    ReportClient client(path_);
    Signal closing;
    bool closed = false;
    // Named: a coroutine lambda's captures live in the lambda, not in its frame.
    auto job = [&]() -> asio::awaitable<void> {
        co_await server.wait_for_subscribers(1);
        for (int n = 1; n <= kEvents; ++n) server.publish(event(n));
        server.publish(event(0, "stop_testsuite"));
        server.close();
        EXPECT_FALSE(fs::exists(path_)); // a finished job's run is no longer listed
        closing.set();
        co_await server.closed();
        closed = true;
    };
    runtime::spawn(job());
    std::vector<Json> events;
    // The subscriber is held at its first event until the job has closed its reporter.
    auto take = [&](Json event) -> asio::awaitable<void> {
        events.push_back(std::move(event));
        co_await closing.wait();
    };
    runtime::run_until_complete(client.subscribe(take));
    ASSERT_EQ(events.size(), kEvents + 1u);
    for (int n = 1; n <= kEvents; ++n) ASSERT_EQ(events[n - 1].at("seq_num"), n);
    EXPECT_EQ(events.back().at("event"), "stop_testsuite");
    EXPECT_FALSE(client._socket); // hung up after the end
    runtime::run_until_complete([&]() -> asio::awaitable<void> { co_await server.closed(); }());
    EXPECT_TRUE(closed);
}

// A raw subscriber that asks and then reads nothing until told to.
int subscribe_raw(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    const std::string request = "{\"op\": \"subscribe\", \"protocol\": 1}\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    return fd;
}

std::string read_to_end(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

TEST_F(ReporterEnd, ASubscriberThatTakesNothingWhileTheReporterClosesIsHungUpAfterTheBound) {
    ReporterServer server(path_);
    const int fd = subscribe_raw(path_);
    ASSERT_GE(fd, 0);
    runtime::run_until_complete([&]() -> asio::awaitable<void> {
        co_await server.wait_for_subscribers(1);
        for (int n = 1; n <= kEvents; ++n) server.publish(event(n));
        server.publish(event(0, "stop_testsuite"));
        server.close({.silence = 50ms});
        co_await server.closed();
    }());
    EXPECT_EQ(server.subscribers(), 0u);
    // What reached its socket before, and then the end of the stream, without the end of the
    // test suite.
    const std::string got = read_to_end(fd);
    ::close(fd);
    EXPECT_THAT(got, ::testing::StartsWith("{\"op\":\"subscribed\",\"protocol\":1}\n"));
    EXPECT_LT(got.size(), kEvents * 1000u);
    EXPECT_EQ(got.find("stop_testsuite"), std::string::npos);
}

// A raw subscriber that reads at a steady pace on a thread of its own: `chunk` bytes, then a
// `pause`, to the end of the stream, or until it has read `stop_after` bytes. hurry() has it
// read the rest at once.
class SteadyReader {
public:
    SteadyReader(int fd, std::size_t chunk, std::chrono::milliseconds pause, std::size_t stop_after = SIZE_MAX)
        : thread_([this, fd, chunk, pause, stop_after] { run(fd, chunk, pause, stop_after); }) {}
    ~SteadyReader() { finish(); }
    void hurry() { hurry_ = true; }
    // What it read, once the stream has ended.
    const std::string& finish() {
        hurry();
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    void run(int fd, std::size_t chunk, std::chrono::milliseconds pause, std::size_t stop_after) {
        std::string buffer(std::max<std::size_t>(chunk, 65536), '\0');
        for (;;) {
            const bool paced = !hurry_;
            if (paced && got_.size() >= stop_after) { // stopped, until told to hurry
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const ssize_t n = ::read(fd, buffer.data(), paced ? chunk : buffer.size());
            if (n <= 0) break;
            got_.append(buffer.data(), static_cast<std::size_t>(n));
            if (paced) std::this_thread::sleep_for(pause);
        }
        ::close(fd);
    }

    std::atomic<bool> hurry_{false};
    std::string got_;
    std::thread thread_; // last: it starts once the rest is made
};

// Enough 1 KiB events that what the kernel holds between the two ends (some 200 KiB) is most
// of them, but not all: a slow reader takes seconds for what it holds.
constexpr int kSlowEvents = 240;

// Publishes kSlowEvents and the end of the test suite, closes with `bounds` and returns once
// every subscriber is hung up.
void publish_and_close(ReporterServer& server, DrainBounds bounds) {
    runtime::run_until_complete([&]() -> asio::awaitable<void> {
        co_await server.wait_for_subscribers(1);
        for (int n = 1; n <= kSlowEvents; ++n) server.publish(event(n));
        server.publish(event(0, "stop_testsuite"));
        server.close(bounds);
        co_await server.closed();
    }());
}

// The seq_num of each event in `stream`, in order, and whether it ends with the end of the
// test suite.
std::pair<std::vector<int>, bool> events_in(const std::string& stream) {
    std::vector<int> numbers;
    bool ended = false;
    std::size_t at = stream.find('\n') + 1; // past the "subscribed" reply
    for (std::size_t end; (end = stream.find('\n', at)) != std::string::npos; at = end + 1) {
        const Json line = Json::parse(stream.substr(at, end - at));
        ended = line.at("event").at("event") == "stop_testsuite";
        if (!ended) numbers.push_back(line.at("event").at("seq_num").get<int>());
    }
    return {numbers, ended};
}

// 16 KiB/s: it takes each write of ours (8 KiB) in half a second, well within the silence
// bound of 2 s, while what the kernel holds takes it some 12 s.
constexpr std::size_t kChunk = 2048;
constexpr auto kPause = 125ms;

TEST_F(ReporterEnd, ASubscriberThatReadsSlowlyIsWaitedForAndOneThatStopsIsHungUpAtTheSilenceBound) {
    struct Case {
        const char* name;
        std::size_t stop_after; // bytes read before it stops reading
        bool gets_the_end;
    };
    const Case cases[] = {
        {"reads to the end", SIZE_MAX, true},
        {"stops after 64 KiB", 64 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReporterServer server(path_); // the one before removed the socket file as it closed
        const int fd = subscribe_raw(path_);
        ASSERT_GE(fd, 0);
        SteadyReader reader(fd, kChunk, kPause, c.stop_after);
        publish_and_close(server, {.silence = 2s});
        const auto [numbers, ended] = events_in(reader.finish());
        EXPECT_EQ(ended, c.gets_the_end);
        // In order, none lost; all of them when it read to the end, else fewer.
        std::vector<int> expected(numbers.size());
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(numbers, expected);
        if (c.gets_the_end) {
            EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kSlowEvents));
        } else {
            EXPECT_LT(numbers.size(), static_cast<std::size_t>(kSlowEvents));
        }
    }
}

TEST_F(ReporterEnd, ASubscriberThatKeepsReadingIsHungUpAtTheDrainBound) {
    ReporterServer server(path_);
    const int fd = subscribe_raw(path_);
    ASSERT_GE(fd, 0);
    SteadyReader reader(fd, kChunk, kPause);
    // Never silent for a minute: only the drain's bound ends it, long before it is through.
    publish_and_close(server, {.silence = 60s, .whole = 1s});
    const auto [numbers, ended] = events_in(reader.finish());
    EXPECT_FALSE(ended);
    EXPECT_LT(numbers.size(), static_cast<std::size_t>(kSlowEvents));
}

TEST_F(ReporterEnd, DrainBoundsComeFromTheEnvironmentForTests) {
    struct Case {
        const char* value;
        DrainBounds expected;
    };
    const Case cases[] = {
        {"250,4000", {.silence = 250ms, .whole = 4000ms}},
        {"250", {}},
        {"0,4000", {}},
        {"250,-1", {}},
        {"x,4000", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("TEVIK_REPORTER_DRAIN_MS", c.value, 1);
        const DrainBounds bounds = DrainBounds::from_environment();
        EXPECT_EQ(bounds.silence, c.expected.silence);
        EXPECT_EQ(bounds.whole, c.expected.whole);
    }
    ::unsetenv("TEVIK_REPORTER_DRAIN_MS");
    EXPECT_EQ(DrainBounds::from_environment().silence, tevik::reporter::SUBSCRIBER_SILENCE);
}

TEST_F(ReporterEnd, ClosingWithoutSubscribersEndsAtOnceAndAgainIsHarmless) {
    ReporterServer server(path_);
    server.close();
    EXPECT_FALSE(fs::exists(path_));
    runtime::run_until_complete([&]() -> asio::awaitable<void> { co_await server.closed(); }());
    EXPECT_NO_THROW(server.close());
    ReportClient late(path_);
    EXPECT_THROW(late.connect(), tevik::py::OSError);
}

} // namespace
