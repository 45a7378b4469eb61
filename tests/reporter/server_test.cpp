// The reporter end closing while its subscribers are behind: one that reads gets every event
// published before, the end of the test suite last; one that takes nothing is hung up.
#include "tevik/reporter/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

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
        server.close(50ms);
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
