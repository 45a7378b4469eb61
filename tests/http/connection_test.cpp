#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "support/captured_log.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/logging/stream.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/os/stopsignals.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::http {
namespace {

using testing::Client;
using testing::serve_while;
using namespace std::chrono_literals;

Handler reply_with(std::string text) {
    return [text](Request&) -> runtime::Task<Response> { co_return text_response(text); };
}

// What hooks, handlers and jobs did, in order, from whichever thread.
class Events {
public:
    void operator()(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(Connections, KeepAliveServesSeveralRequestsOnOneConnection) {
    Application app;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        for (int i = 0; i < 3; ++i) {
            const auto reply = client.get("/a");
            EXPECT_EQ(reply.body, "a");
            EXPECT_NE(reply.header("Connection"), "close");
        }
        EXPECT_EQ(client.get("/missing").status, 404);
        EXPECT_EQ(client.get("/a", "Connection: close\r\n").body, "a");
        EXPECT_TRUE(client.closed_by_server());

        Client old(port);
        old.send("GET /a HTTP/1.0\r\n\r\n");
        EXPECT_EQ(old.read().body, "a");
        EXPECT_TRUE(old.closed_by_server());
    });
}

TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
    Application app;
    // The first request's handler leaves the loop thread and comes back, so an
    // out-of-order server would finish the second one first.
    app.add_get("/slow", [](Request&) -> runtime::Task<Response> {
        for (int i = 0; i < 5; ++i) co_await runtime::run_blocking([] {});
        co_return text_response("slow");
    });
    app.add_get("/fast", reply_with("fast"));
    serve_while(app, [&](unsigned short port) {
        Client client(port);
        client.send(
            "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nHEAD /fast HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client.read().body, "slow");
        const auto head = client.read(true);
        EXPECT_EQ(head.header("Content-Length"), "4");
        EXPECT_EQ(client.read().body, "fast");
    });
}

TEST(Connections, HalfSentRequestDoesNotHoldUpOthersAndStopClosesIt) {
    Application app;
    app.add_get("/a", reply_with("a"));
    serve_while(
        app,
        [&](unsigned short port) {
            Client stalled(port);
            stalled.send("GET /a HT");
            for (int i = 0; i < 3; ++i) {
                Client other(port);
                EXPECT_EQ(other.get("/a").body, "a");
            }
            Client idle(port);
            EXPECT_EQ(idle.get("/a").body, "a");
            app.stop();
            EXPECT_TRUE(stalled.closed_by_server());
            EXPECT_TRUE(idle.closed_by_server());
        },
        false);
}

TEST(Connections, OversizedRequestsAreRefusedAndClosed) {
    struct Case {
        std::string name, request;
        int status;
    };
    const std::string long_path = "/a" + std::string(10 * 1024, 'x');
    const std::string longer_path = "/a" + std::string(20 * 1024, 'x');
    const std::vector<Case> cases = {
        {"long target", "GET " + long_path + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"target beyond the header limit", "GET " + longer_path + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"long header", "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 * 1024, 'y') + "\r\n\r\n", 431},
        {"many headers",
         "GET /a HTTP/1.1\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 2000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
                 return lines;
             }() +
             "\r\n",
         431},
        {"large body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"not HTTP", "NONSENSE\r\n\r\n", 400},
    };
    Application app;
    app.add_get("/a", reply_with("a"));
    app.add_get("/{tail:.+}", reply_with("tail"));
    serve_while(app, [&](unsigned short port) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Client client(port);
            client.send(c.request);
            EXPECT_EQ(client.read().status, c.status);
            EXPECT_TRUE(client.closed_by_server());
        }
        // A target just under the limit is served.
        Client client(port);
        EXPECT_EQ(client.get("/" + std::string(8 * 1024 - 1, 'z')).body, "tail");
    });
}

TEST(TimeOuts, AConnectionSilentPastTheHeaderTimeOutIsClosedWithoutAReply) {
    Application app;
    app.limits.header_timeout = 100ms;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) {
        Client silent(port);
        EXPECT_TRUE(silent.closed_by_server());
        Client partial(port);
        partial.send("GET /a HT");
        EXPECT_TRUE(partial.closed_by_server());
        // A request that is there when the server starts reading is served, however slowly this
        // thread sent it: the server's loop is held until the server side has taken it in. The
        // idle time after the reply counts as waiting for a header.
        std::promise<void> held, release;
        boost::asio::post(runtime::io(), [&held, released = release.get_future()] {
            held.set_value();
            released.wait();
        });
        held.get_future().wait();
        Client idle(port);
        idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        idle.wait_until_received();
        release.set_value();
        EXPECT_EQ(idle.read().body, "a");
        EXPECT_TRUE(idle.closed_by_server());
    });
}

TEST(TimeOuts, ABodyThatStopsComingIsClosedWithoutAReply) {
    Application app;
    app.limits.body_timeout = 50ms;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) {
        Client stalled(port);
        stalled.send("GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
        EXPECT_TRUE(stalled.closed_by_server());
        Client whole(port);
        whole.send("GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
        EXPECT_EQ(whole.read().body, "a");
    });
}

TEST(TimeOuts, AReplyTheClientDoesNotReadEndsAtTheWriteTimeOut) {
    const std::size_t size = 8 << 20; // far more than the two socket buffers hold
    Application app;
    app.limits.write_timeout = 50ms;
    app.add_get("/big", [&](Request&) -> runtime::Task<Response> { co_return text_response(std::string(size, 'x')); });
    app.add_get("/a", reply_with("a"));
    // The HTTP layer's access lines: each is written once its reply has ended, one way or the other.
    tevik::testing::CapturedLog access("tevik.http");
    serve_while(app, [&](unsigned short port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int small = 16 * 1024; // no growing receive buffer
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // Nothing is read until the server has given the reply up.
        ASSERT_TRUE(access.wait_for("\"GET /big HTTP/1.1\" 200"));
        std::size_t received = 0;
        char buffer[64 * 1024];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(got);
        ::close(fd);
        EXPECT_GT(received, 0u);
        EXPECT_LT(received, size);
        // A reply that is read goes out whole.
        Client reader(port);
        EXPECT_EQ(reader.get("/a").body, "a");
    });
}

TEST(Connections, BytesTakenTellHowMuchOfTheRepliesTheClientHasRead) {
    const std::size_t size = 8 << 20; // more than the two socket buffers hold
    Application app;
    std::function<std::optional<std::uint64_t>()> taken;
    app.add_get("/big", [&](Request& request) -> runtime::Task<Response> {
        taken = request.bytes_taken;
        co_return text_response(std::string(size, 'x'));
    });
    // Asked on the loop, from another connection.
    app.add_get("/taken", [&](Request&) -> runtime::Task<Response> {
        const auto bytes = taken ? taken() : 0;
        co_return text_response(bytes ? std::to_string(*bytes) : "none");
    });
    serve_while(app, [&](unsigned short port) {
        const auto taken_now = [port] { return Client(port).get("/taken").body; };
        std::uint64_t before = 0;
        {
            Client reader(port);
            reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(tevik::testing::eventually([&] { return taken_now() != "0"; }));
            before = std::stoull(taken_now());
            EXPECT_LT(before, size) << "the reply is not read yet";
            EXPECT_EQ(reader.read().body.size(), size);
            // The header and the whole body, once the client's kernel has acknowledged them.
            EXPECT_TRUE(tevik::testing::eventually([&] {
                const auto now = std::stoull(taken_now());
                return now > size && now < size + 1024;
            }));
        }
        EXPECT_TRUE(tevik::testing::eventually([&] { return taken_now() == "none"; })) << "the connection closed";
    });
}

TEST(Serving, SigintStopsAcceptingClosesConnectionsAndRunsCleanUp) {
    Events record;
    Application app;
    app.on_startup.push_back([&]() -> runtime::Task<void> {
        record("startup 1");
        co_await runtime::run_blocking([] {});
        record("startup 2");
    });
    app.on_cleanup.push_back([&]() -> runtime::Task<void> {
        record("cleanup");
        co_return;
    });
    app.add_get("/a", [&](Request&) -> runtime::Task<Response> {
        record("request");
        co_return text_response("a");
    });
    serve_while(
        app,
        [&](unsigned short port) {
            Client idle(port);
            EXPECT_EQ(idle.get("/a").body, "a");
            ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
            EXPECT_TRUE(idle.closed_by_server());
        },
        false);
    EXPECT_EQ(record.list(), (std::vector<std::string>{"startup 1", "startup 2", "request", "cleanup"}));
}

TEST(Serving, StopCancelsAHandlerThatIsStillWaiting) {
    std::promise<void> started;
    bool cancelled = false;
    Application app;
    app.add_get("/wait", [&](Request&) -> runtime::Task<Response> {
        started.set_value();
        try {
            co_await runtime::sleep_for(1h);
        } catch (const boost::system::system_error&) {
            cancelled = true;
            throw;
        }
        co_return text_response("late");
    });
    serve_while(
        app,
        [&](unsigned short port) {
            Client client(port);
            client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_EQ(started.get_future().wait_for(tevik::testing::hang_bound), std::future_status::ready);
            app.stop();
            EXPECT_TRUE(client.closed_by_server());
        },
        false);
    EXPECT_TRUE(cancelled);
}

TEST(Serving, EachStopSignalEndsServingWithoutWaitingForARunningJob) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        Events record;
        std::promise<void> started, release, ended;
        Application app;
        app.on_cleanup.push_back([&]() -> runtime::Task<void> {
            record("cleanup");
            co_return;
        });
        app.add_get("/long", [&](Request&) -> runtime::Task<Response> {
            // Held until the test lets it go (30 s at most: a server that waits for it fails
            // the test instead of hanging it).
            auto job = [&, released = release.get_future().share()] {
                started.set_value();
                released.wait_for(30s);
                record(runtime::job_cancelled() ? "job ended, told to stop" : "job ended");
                ended.set_value();
            };
            co_await runtime::run_blocking(std::move(job));
            co_return text_response("late");
        });
        serve_while(
            app,
            [&](unsigned short port) {
                Client client(port);
                client.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
                started.get_future().wait();
                ASSERT_EQ(::kill(::getpid(), signal), 0);
                EXPECT_TRUE(client.closed_by_server());
            },
            false);
        release.set_value();
        ended.get_future().wait();
        EXPECT_EQ(record.list(), (std::vector<std::string>{"cleanup", "job ended, told to stop"}));
    }
}

// A stop signal that a program's start caught ends the start where serving would begin: serving
// does not begin (no hook runs), and the signal reaches the caller. One that no serving took is
// forgotten with the catch.
TEST(Serving, AStopSignalTheStartCaughtEndsItBeforeServingBegins) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        Events record;
        Application app;
        app.on_startup.push_back([&]() -> runtime::Task<void> {
            record("startup");
            co_return;
        });
        app.on_cleanup.push_back([&]() -> runtime::Task<void> {
            record("cleanup");
            co_return;
        });
        const os::StartStopSignals catching;
        ASSERT_EQ(::raise(signal), 0); // handled before raise returns
        boost::asio::ip::tcp::acceptor acceptor(runtime::io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        try {
            run_app(app, acceptor);
            ADD_FAILURE() << "served";
        } catch (const os::Stopped& stop) {
            EXPECT_EQ(stop.signal(), signal);
        }
        EXPECT_EQ(record.list(), std::vector<std::string>{});
    }
    {
        const os::StartStopSignals catching;
        ASSERT_EQ(::raise(SIGINT), 0);
    }
    const os::StartStopSignals catching;
    Application app;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) { EXPECT_EQ(Client(port).get("/a").body, "a"); });
}

TEST(Serving, ConnectionsBeyondTheCapAreAnswered503AndClosed) {
    Application app;
    app.limits.max_connections = 2;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) {
        auto first = std::make_unique<Client>(port);
        Client second(port);
        EXPECT_EQ(first->get("/a").body, "a");
        EXPECT_EQ(second.get("/a").body, "a");
        for (int i = 0; i < 2; ++i) {
            Client over(port);
            const auto reply = over.get("/a");
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, "503: Service Unavailable");
            EXPECT_EQ(reply.header("Connection"), "close");
            EXPECT_TRUE(over.closed_by_server());
        }
        // A place that frees up is taken again once the server has seen the close, which ends
        // the connection's task a moment after the client sees it: asked until a newcomer is
        // served, not for a time (the bound only ends a stuck test).
        EXPECT_EQ(first->get("/a", "Connection: close\r\n").body, "a");
        EXPECT_TRUE(first->closed_by_server());
        first.reset();
        EXPECT_TRUE(tevik::testing::eventually([&] { return Client(port).get("/a").status == 200; }));
    });
}

TEST(Serving, ConnectionsPastTheRefusalsInFlightAreAnswered503AtOnce) {
    Application app;
    app.limits.max_connections = 1;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) {
        Client served(port);
        EXPECT_EQ(served.get("/a").body, "a");
        // A refusal stays open while its client may still be sending; past the 64 that may
        // do so at once, a newcomer gets its 503 all the same, and is closed after.
        std::vector<std::unique_ptr<Client>> refused;
        for (int i = 0; i < 80; ++i) {
            refused.push_back(std::make_unique<Client>(port));
            const auto reply = refused.back()->get("/a");
            EXPECT_EQ(reply.status, 503) << "connection " << i;
            EXPECT_EQ(reply.body, "503: Service Unavailable");
            EXPECT_EQ(reply.header("Connection"), "close");
        }
        EXPECT_TRUE(refused.back()->closed_by_server());
    });
}

// The soft limit of open files lowered until it is restored.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(Serving, AConnectionThatComesWhenNoDescriptorIsLeftIsAnswered503) {
    Application app;
    app.add_get("/a", reply_with("a"));
    serve_while(app, [&](unsigned short port) {
        // A request first: the sanitizer's type checks open a pipe when they meet a type for
        // the first time, which they cannot do once the descriptors are taken (they then report
        // the object as having no valid type).
        EXPECT_EQ(Client(port).get("/a").body, "a");
        {
            // Every descriptor of the process taken but the one the client's socket takes:
            // the server has none left to accept it with.
            std::vector<os::UniqueFd> taken;
            const LoweredDescriptorLimit limit(4096);
            for (;;) {
                os::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (!fd) break;
                taken.push_back(std::move(fd));
            }
            ASSERT_FALSE(taken.empty());
            taken.pop_back();
            Client late(port);
            const auto reply = late.get("/a");
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, "503: Service Unavailable");
            EXPECT_TRUE(late.closed_by_server());
        }
        // Descriptors free again, connections are served again.
        EXPECT_EQ(Client(port).get("/a").body, "a");
    });
}

TEST(Serving, FailedStartUpStillRunsCleanUpAndReachesTheCaller) {
    bool cleaned = false;
    Application app;
    app.on_startup.push_back([]() -> runtime::Task<void> {
        throw std::runtime_error("no reporter");
        co_return;
    });
    app.on_cleanup.push_back([&]() -> runtime::Task<void> {
        cleaned = true;
        co_return;
    });
    boost::asio::ip::tcp::acceptor acceptor(runtime::io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_THROW(run_app(app, acceptor), std::runtime_error);
    EXPECT_TRUE(cleaned);
    // The socket is still the caller's, and the application can serve on it again.
    EXPECT_TRUE(acceptor.is_open());
    app.on_startup.clear();
    serve_while(app, [&](unsigned short) {});
}

TEST(Serving, ServesOnAListeningDescriptorAndLeavesItOpen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    Application app;
    app.add_get("/a", reply_with("a"));
    std::string body;
    std::thread client([&] {
        try {
            body = Client(ntohs(address.sin_port)).get("/a").body;
        } catch (...) {}
        app.stop();
    });
    run_app(app, fd);
    client.join();
    EXPECT_EQ(body, "a");
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

TEST(Serving, AccessLinesGoToTheHttpLoggerAtDebugOnly) {
    auto quiet = std::make_shared<logging::StringStream>();
    auto previous = logging::stderr_stream();
    logging::set_stderr_stream(quiet);
    Application app;
    app.add_get("/boom", [](Request&) -> runtime::Task<Response> {
        throw std::runtime_error("boom");
        co_return Response{};
    });
    auto exchange = [&] {
        serve_while(app, [&](unsigned short port) {
            Client client(port);
            EXPECT_EQ(client.get("/boom?x=1").status, 500);
            EXPECT_EQ(client.get("/%00").status, 400);
            Client big(port);
            big.send("GET /a HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'y') + "\r\n\r\n");
            EXPECT_EQ(big.read().status, 431);
        });
    };
    // At the default levels nothing reaches stderr.
    exchange();
    EXPECT_EQ(quiet->str(), "");

    std::vector<std::string> lines;
    {
        tevik::testing::CapturedLog access("tevik.http");
        exchange();
        lines = access.messages();
    }
    logging::set_stderr_stream(previous);

    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("127.0.0.1 \"GET /boom?x=1 HTTP/1.1\" 500 26")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("\"GET /%00 HTTP/1.1\" 400"));
}

} // namespace
} // namespace tevik::http
