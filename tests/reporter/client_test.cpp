// The reporter client against the reporter end of tevik::reporter and against raw fakes that
// break the protocol: subscription, snapshots, closing, hang-ups, refusals and bad lines.
#include "tevik/reporter/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/captured_log.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/large_suite.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/reporter/server.hpp"
#include "tevik/runtime/pool.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace py = tevik::py;
namespace runtime = tevik::runtime;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tevik::Json;
using tevik::reporter::Explorer;
using tevik::reporter::ReportClient;
using tevik::reporter::ReporterServer;

template <class T>
T run(asio::awaitable<T> task) {
    return runtime::run_until_complete(std::move(task));
}

Json event(int seq_num, const std::string& name = "start_section") {
    return {{"event", name}, {"seq_num", seq_num}, {"type", "Section"}, {"name", "s" + std::to_string(seq_num)}};
}

// Records the events its callback is given, and whether two callbacks ever ran at once.
struct Recorder {
    std::vector<Json> events;
    int running = 0;
    bool overlapped = false;
    std::function<void(const Json&)> also = [](const Json&) {};

    ReportClient::Callback callback(std::chrono::milliseconds pause = 0ms) {
        return [this, pause](Json event) -> asio::awaitable<void> {
            overlapped |= running++ > 0;
            co_await runtime::sleep_for(pause);
            --running;
            events.push_back(event);
            also(event);
            if (event.value("fail", false)) throw py::ValueError("callback failed");
        };
    }
};

// Blocking socket calls for the raw fakes.
std::string read_request(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return; // the client has gone
        sent += static_cast<std::size_t>(n);
    }
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A reporter that accepts one connection on a thread of its own and plays `script` on it.
class RawReporter {
public:
    RawReporter(const std::string& path, std::function<void(int)> script) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(path);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen on " + path);
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~RawReporter() {
        ::shutdown(listener_, SHUT_RDWR); // wakes an accept that never got a client
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

class ReporterLink : public ::testing::Test {
protected:
    // The snapshot as the live channel takes it: on the worker pool.
    static Json snapshot(const ReportClient& client) {
        auto job = [&client] { return Explorer(client).testsuite; };
        return run(runtime::run_blocking(std::move(job)));
    }

    tevik::testing::Scratch dir_;
    std::string path_ = (dir_ / "reporter.sock").string();
};

TEST_F(ReporterLink, EventsArriveInOrderOneCallbackAtATimeUntilTheEndOfTheTestSuite) {
    ReporterServer server(path_);
    ReportClient client(path_);
    client.connect();
    EXPECT_TRUE(client._socket);
    const std::vector<Json> sent = {event(1, "start_task"), event(2), event(3, "stop_section"),
                                    event(4, "stop_testsuite")};
    // Named: a coroutine lambda's captures live in the lambda, not in its frame.
    auto publisher = [&]() -> asio::awaitable<void> {
        co_await server.wait_for_subscribers(1);
        for (const auto& e : sent) server.publish(e);
    };
    runtime::spawn(publisher());
    Recorder recorder;
    recorder.also = [&](const Json&) { EXPECT_TRUE(client.subscribed); };
    run(client.subscribe(recorder.callback(5ms)));
    EXPECT_EQ(recorder.events, sent);
    EXPECT_FALSE(recorder.overlapped);
    // The reporter hangs up after the end of the test suite.
    EXPECT_FALSE(client._socket);
    EXPECT_FALSE(client.subscribed);
}

TEST_F(ReporterLink, SnapshotsTakeShortConnectionsOfTheirOwnWhileTheSubscriptionRuns) {
    ReporterServer server(path_);
    ReportClient client(path_);
    EXPECT_EQ(snapshot(client), Json()); // before the job starts
    const Json tree = {{"seq_num", 1}, {"name", "suite"}, {"tasks", Json::array()}};
    server.set_testsuite([&] { return tree; });
    Json during;
    // Named: a coroutine lambda's captures live in the lambda, not in its frame.
    auto publisher = [&]() -> asio::awaitable<void> {
        co_await server.wait_for_subscribers(1);
        auto job = [&client] { return Explorer(client).testsuite; };
        during = co_await runtime::run_blocking(std::move(job));
        server.publish(event(9, "stop_testsuite"));
    };
    runtime::spawn(publisher());
    Recorder recorder;
    run(client.subscribe(recorder.callback()));
    EXPECT_EQ(during, tree);
    EXPECT_EQ(recorder.events.size(), 1u);
}

// About 47 MB on the wire, far past the 16 MiB a line once had.
TEST_F(ReporterLink, ASnapshotOfAHundredThousandSectionsComesWhole) {
    // 40 tasks of 2,500 sections, copies of one: a Json built node by node costs tens of
    // microseconds a key under the sanitizers, a copy far less.
    Json tree = tevik::testing::large_testsuite(2'500);
    const Json task = tree["tasks"].at(0);
    for (int n = 2; n <= 40; ++n) tree["tasks"].push_back(task);
    ReporterServer server(path_);
    server.set_testsuite([&] { return tree; });
    ReportClient client(path_);
    // A time-out as the bound of a stuck test only: bench/reporter_bench.cpp tells how long
    // it takes.
    auto job = [&client] { return Explorer(client, {.silence = 600s, .whole = 600s}).testsuite; };
    const Json got = run(runtime::run_blocking(std::move(job)));
    EXPECT_TRUE(got == tree);
}

TEST_F(ReporterLink, CloseOrTheClearedFlagEndsTheSubscriptionBeforeTheNextEvent) {
    const std::pair<const char*, std::function<void(ReportClient&)>> ends[] = {
        {"close", [](ReportClient& client) { client.close(); }},
        {"the flag", [](ReportClient& client) { client.subscribed = false; }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        ReporterServer server(path_);
        ReportClient client(path_);
        Recorder recorder;
        recorder.also = [&](const Json&) { end(client); };
        // Named: a coroutine lambda's captures live in the lambda, not in its frame.
        auto publisher = [&]() -> asio::awaitable<void> {
            co_await server.wait_for_subscribers(1);
            server.publish(event(1));
            server.publish(event(2));
        };
        runtime::spawn(publisher());
        run(client.subscribe(recorder.callback()));
        EXPECT_EQ(recorder.events, std::vector<Json>{event(1)});
        EXPECT_FALSE(client._socket);
        EXPECT_NO_THROW(client.close());
        EXPECT_NO_THROW(client.close());
        // A closed client does not subscribe again by itself.
        run(client.subscribe(recorder.callback()));
        EXPECT_EQ(recorder.events.size(), 1u);
        fs::remove(path_);
    }
}

TEST_F(ReporterLink, AFailingCallbackIsLoggedAndTheNextEventFollows) {
    ReporterServer server(path_);
    ReportClient client(path_);
    tevik::testing::CapturedLog log("tevik.reporter");
    Json failing = event(1);
    failing["fail"] = true;
    // Named: a coroutine lambda's captures live in the lambda, not in its frame.
    auto publisher = [&]() -> asio::awaitable<void> {
        co_await server.wait_for_subscribers(1);
        server.publish(failing);
        server.publish(event(2, "stop_testsuite"));
    };
    runtime::spawn(publisher());
    Recorder recorder;
    run(client.subscribe(recorder.callback()));
    EXPECT_EQ(recorder.events, (std::vector<Json>{failing, event(2, "stop_testsuite")}));
    EXPECT_THAT(log.messages(), ::testing::Contains("The reporter's event callback failed"));
}

TEST_F(ReporterLink, APeerThatHangsUpMidStreamEndsTheSubscriptionQuietly) {
    RawReporter reporter(path_, [](int fd) {
        read_request(fd);
        send_all(fd,
                 "{\"op\":\"subscribed\",\"protocol\":1}\n{\"op\":\"event\",\"event\":{\"seq_num\":1}}\n"
                 "{\"op\":\"event\",\"eve");
    });
    ReportClient client(path_);
    Recorder recorder;
    run(client.subscribe(recorder.callback()));
    EXPECT_EQ(recorder.events, (std::vector<Json>{Json{{"seq_num", 1}}}));
    EXPECT_FALSE(client._socket);
    EXPECT_FALSE(client.subscribed);
}

TEST_F(ReporterLink, ARefusedConnectionFailsConnectSubscribeAndSnapshot) {
    ReportClient missing(path_);
    EXPECT_THROW(missing.connect(), py::FileNotFoundError);
    EXPECT_THROW(run(missing.subscribe(Recorder().callback())), py::FileNotFoundError);
    EXPECT_THROW(snapshot(missing), py::FileNotFoundError);

    // A socket file that nobody listens on any more.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(path_);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ReportClient refused(path_);
    try {
        refused.connect();
        ADD_FAILURE() << "connected to nothing";
    } catch (const py::OSError& error) {
        EXPECT_EQ(std::string(error.what()), "[Errno 111] Connection refused: '" + path_ + "'");
    }
    EXPECT_FALSE(refused._socket);
    EXPECT_THROW(snapshot(refused), py::OSError);
}

TEST_F(ReporterLink, ALineThatIsNotAJsonObjectOrTooLongEndsTheConnection) {
    constexpr std::size_t kBound = 4096;
    const std::string subscribed = "{\"op\":\"subscribed\",\"protocol\":1}\n";
    struct Case {
        std::string name, bytes, failure;
    };
    const Case cases[] = {
        {"not JSON", subscribed + "not json\n", "parse error"},
        {"not an object", subscribed + "[1, 2]\n", "not a JSON object"},
        {"an event that is no object", subscribed + "{\"op\":\"event\",\"event\":3}\n", "not a JSON object"},
        {"over the limit", subscribed + std::string(kBound + 1, 'x'), "exceeds the limit"},
        {"a refusal", "{\"op\":\"error\",\"message\":\"busy\"}\n", "reporter refused the request: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        RawReporter reporter(path_, [&](int fd) {
            read_request(fd);
            send_all(fd, c.bytes);
        });
        ReportClient client(path_, kBound);
        Recorder recorder;
        try {
            run(client.subscribe(recorder.callback()));
            ADD_FAILURE() << "the subscription ended without a failure";
        } catch (const py::ValueError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.failure));
        }
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_FALSE(client._socket);
    }
}

// The reply of a reporter that writes its snapshot a blank at a time (JSON allows any number
// between the tokens), a byte every `gap`, for at least `drip` before it ends the line; or,
// while `stop` holds, until the client hangs up.
void drip_reply(
    int fd, std::chrono::milliseconds gap, std::chrono::milliseconds drip,
    const std::function<bool()>& stop = [] { return true; }) {
    read_request(fd);
    send_all(fd, "{\"op\":\"testsuite\",\"testsuite\":");
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < drip || !stop()) {
        if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return; // the client gave up
        std::this_thread::sleep_for(gap);
    }
    send_all(fd, "null}\n");
}

// A reporter that keeps sending is waited for however long its reply takes, up to the bound of
// the whole; one that falls silent, before its reply or amid it, is given up on.
TEST_F(ReporterLink, ASnapshotBoundsTheReportersSilenceAndTheWholeNotItsLength) {
    // The reply takes two silences; its bytes come a hundred times closer together than one.
    const tevik::reporter::ExplorerBounds bounds{.silence = 1s, .whole = 600s};
    {
        RawReporter reporter(path_, [&](int fd) { drip_reply(fd, 10ms, 2 * bounds.silence); });
        const ReportClient client(path_);
        EXPECT_EQ(Explorer(client, bounds).testsuite, Json());
    }
    // The failure says which bound ran out.
    struct Case {
        std::string name;
        std::function<void(int)> script;
        tevik::reporter::ExplorerBounds bounds;
        std::string failure;
    };
    const Case cases[] = {
        {"no reply",
         [](int fd) {
             read_request(fd);
             read_request(fd); // until the client gives up and closes
         },
         bounds, "OSError: timed out: the reporter sent nothing for 1 s"},
        {"silent amid the reply",
         [](int fd) {
             read_request(fd);
             send_all(fd, "{\"op\":\"testsuite\",");
             read_request(fd);
         },
         bounds, "OSError: timed out: the reporter sent nothing for 1 s"},
        {"dripping for ever",
         [](int fd) { drip_reply(fd, 10ms, 0ms, [] { return false; }); },
         {.silence = 600s, .whole = 500ms},
         "OSError: timed out: the reporter's reply took more than 0.5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        RawReporter reporter(path_, c.script);
        const ReportClient client(path_);
        EXPECT_EQ(tevik::testing::failure_description([&] { Explorer(client, c.bounds); }), c.failure);
    }
}

// The bounds as the failures say them, the defaults among them.
TEST(ExplorerBounds, AreSaidInSecondsBelowAMinuteAndInMinutesFromOne) {
    const std::pair<std::chrono::milliseconds, std::string> cases[] = {
        {500ms, "0.5 s"},  {1250ms, "1.25 s"},   {tevik::reporter::EXPLORER_SILENCE, "10 s"},    {59s, "59 s"},
        {60s, "1 minute"}, {90s, "1.5 minutes"}, {tevik::reporter::EXPLORER_WHOLE, "5 minutes"},
    };
    for (const auto& [bound, text] : cases) EXPECT_EQ(tevik::reporter::bound_text(bound), text);
}

// What a snapshot that fails says: the reporter's own reason when it gives one.
TEST_F(ReporterLink, AFailedSnapshotSaysWhatWentWrong) {
    constexpr std::size_t kBound = 4096;
    struct Case {
        std::string name, bytes, failure;
    };
    const Case cases[] = {
        {"no reply", "", "OSError: reporter hung up without a reply: '" + path_ + "'"},
        {"half a reply", "{\"op\":\"testsuite\",", "OSError: reporter hung up without a reply: '" + path_ + "'"},
        {"a line over the bound", std::string(kBound + 1, ' '),
         "ValueError: reporter line exceeds the limit of 4,096 bytes"},
        {"a refusal", "{\"op\":\"error\",\"message\":\"busy\"}\n", "ValueError: reporter refused the request: busy"},
        {"a refusal without a reason", "{\"op\":\"error\"}\n",
         "ValueError: reporter refused the request: no reason given"},
        {"another reply", "{\"op\":\"subscribed\"}\n", "ValueError: unexpected reporter reply: {'op': 'subscribed'}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        RawReporter reporter(path_, [&](int fd) {
            read_request(fd);
            send_all(fd, c.bytes);
        });
        const ReportClient client(path_, kBound);
        EXPECT_EQ(tevik::testing::failure_description([&] { Explorer{client}; }), c.failure);
    }
}

// Values of long texts (a field that holds a whole log), each as JSON: the texts of units of
// lengths prime to a piece's put every offset of each unit where a piece ends (an escape, a
// character of two to four bytes, a surrogate pair); and values that do not decode.
std::vector<std::string> long_text_values() {
    constexpr std::size_t kMiB = 1 << 20;
    const auto repeated = [](const std::string& unit, std::size_t size) {
        std::string text;
        while (text.size() < size) text += unit;
        return text;
    };
    const std::string escapes = repeated("ab\\n\\\"\\\\\\/\\u00e9\\uD83D\\ude00x", 3 * kMiB);
    const std::string characters = repeated("\u00e9\u20ac\U0001F600 z", 3 * kMiB);
    return {
        "{\"name\":\"" + std::string(2 * kMiB, 'x') + "\",\"tasks\":[]}",
        "{\"name\":\"" + escapes + "\",\"logs\":[\"" + characters + "\",\"short\"]}",
        // A long key keeps its way; a short text that looks like a long one's mark stays as it is.
        "{\"" + std::string(kMiB, 'k') + "\":1,\"mark\":\"\\u00000\",\"name\":\"" + escapes + "\"}",
        // Of two equal keys the later wins, over a long text too.
        "{\"name\":\"" + escapes + "\",\"name\":\"later\"}",
        // Lines that fail: bytes that are not UTF-8, a control character, a broken escape.
        "{\"name\":\"" + std::string(kMiB, 'x') + "\xff" + std::string(kMiB, 'x') + "\"}",
        "{\"name\":\"" + std::string(kMiB, 'x') + "\x01" + std::string(kMiB, 'x') + "\"}",
        "{\"name\":\"" + std::string(2 * kMiB, 'x') + "\\uD83D\"}",
    };
}

// A snapshot's long texts are decoded apart, a piece at a time: the tree is the one the whole
// line makes, and a line that does not decode fails as it would whole.
TEST_F(ReporterLink, ASnapshotsLongTextsComeAsTheWholeLineMakesThem) {
    for (const auto& tree : long_text_values()) {
        const std::string line = "{\"op\":\"testsuite\",\"testsuite\":" + tree + "}";
        SCOPED_TRACE(line.substr(line.size() - 40));
        fs::remove(path_);
        RawReporter reporter(path_, [&](int fd) {
            read_request(fd);
            send_all(fd, line + "\n");
        });
        const ReportClient client(path_);
        const auto whole = [&] { return tevik::reporter::decode_line(line).at("testsuite"); };
        const auto expected = tevik::testing::failure_description([&] { whole(); });
        if (!expected.empty()) {
            EXPECT_EQ(tevik::testing::failure_description([&] { Explorer{client}; }), expected);
        } else {
            EXPECT_EQ(Explorer(client).testsuite, whole());
        }
    }
}

// So are an event's, with the lines around it that came in the same reads: the events are the
// ones the whole lines make, and a line that does not decode ends the subscription as it would
// whole, after the events before it.
TEST_F(ReporterLink, AnEventsLongTextsComeAsTheWholeLineMakesThem) {
    const std::string before = "{\"op\":\"event\",\"event\":{\"seq_num\":1}}";
    const std::string after = "{\"op\":\"event\",\"event\":{\"seq_num\":3}}";
    for (const auto& event : long_text_values()) {
        const std::string line = "{\"op\":\"event\",\"event\":" + event + "}";
        SCOPED_TRACE(line.substr(line.size() - 40));
        fs::remove(path_);
        RawReporter reporter(path_, [&](int fd) {
            read_request(fd);
            send_all(fd, "{\"op\":\"subscribed\",\"protocol\":1}\n" + before + "\n" + line + "\n" + after + "\n");
        });
        ReportClient client(path_);
        Recorder recorder;
        const auto whole = [&] { return tevik::reporter::decode_line(line).at("event"); };
        const auto expected = tevik::testing::failure_description([&] { whole(); });
        const auto failure = tevik::testing::failure_description([&] { run(client.subscribe(recorder.callback())); });
        EXPECT_EQ(failure, expected);
        const std::vector<Json> events = expected.empty()
                                             ? std::vector<Json>{Json{{"seq_num", 1}}, whole(), Json{{"seq_num", 3}}}
                                             : std::vector<Json>{Json{{"seq_num", 1}}};
        EXPECT_EQ(recorder.events, events);
    }
}

// A reply the reporter end cannot send is refused with the reason, and the next request is
// served as usual.
TEST_F(ReporterLink, TheReporterRefusesATestSuiteItCannotSendAndSaysWhy) {
    // {"op":"testsuite","testsuite":{"name":"..."}} and "\n" are 43 bytes around the name.
    constexpr std::size_t kBound = 10'000;
    const Json fits = {{"name", std::string(kBound - 43, 'x')}};
    const Json over = {{"name", std::string(kBound - 42, 'x')}};
    struct Case {
        std::string name;
        std::function<Json()> tree;
        std::string failure;
    };
    const Case cases[] = {
        {"one byte over", [&] { return over; },
         "ValueError: reporter refused the request: the test suite is 10,001 bytes as one line, more than the "
         "10,000 a line may hold"},
        {"a tree that fails", []() -> Json { throw py::KeyError("'seq_num'"); },
         "ValueError: reporter refused the request: the test suite could not be built: 'seq_num'"},
    };
    ReporterServer server(path_, kBound);
    ReportClient client(path_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_testsuite(c.tree);
        EXPECT_EQ(tevik::testing::failure_description([&] { snapshot(client); }), c.failure);
        server.set_testsuite([&] { return fits; });
        EXPECT_EQ(snapshot(client), fits);
    }
}

// The reporter end answers what is not a request of the protocol with an error, then hangs up.
TEST_F(ReporterLink, TheReporterRefusesRequestsOutsideTheProtocol) {
    ReporterServer server(path_);
    struct Case {
        std::string request, message;
    };
    const Case cases[] = {
        {"hello", "parse error"},
        {R"({"op": "dance", "protocol": 1})", "unknown request: 'dance'"},
        {R"({"op": "subscribe", "protocol": 2})", "unsupported protocol: 2; this reporter speaks 1"},
        {R"({"op": "testsuite"})", "unsupported protocol: None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto [reply, rest] = run([&]() -> asio::awaitable<std::pair<Json, std::optional<std::string>>> {
            tevik::reporter::Socket socket(co_await asio::this_coro::executor);
            co_await socket.async_connect(asio::local::stream_protocol::endpoint(path_), asio::use_awaitable);
            const std::string line = c.request + "\n";
            co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
            tevik::reporter::LineReader lines;
            const auto first = co_await lines.read_line(socket);
            const Json reply = tevik::reporter::decode_line(first.value());
            co_return std::pair{reply, co_await lines.read_line(socket)};
        }());
        EXPECT_EQ(reply.value("op", ""), "error");
        EXPECT_THAT(reply.value("message", ""), HasSubstr(c.message));
        EXPECT_EQ(rest, std::nullopt); // hung up
    }
    EXPECT_EQ(server.subscribers(), 0u);
}

} // namespace
