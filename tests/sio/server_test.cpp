// An emit to one client keeps pace with that client's reading: while its queue is over the
// high-water mark the emit waits, so a client that pauses reading holds its producers back
// and is kept, where a queue that grew to its bound would end it. The client reads over
// polling through the engine's own handle(): a poll is one read, and no poll is a pause.
#include "tevik/sio/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sio/loop.hpp"
#include "support/captured_log.hpp"

namespace tevik::sio {
namespace {

using runtime::Task;

// A server and one client of its namespace "/", which reads over polling when asked to.
class Channel {
public:
    explicit Channel(engine::Options options) : Channel(Options{.engine = options}) {}
    explicit Channel(Options options) : server_(std::move(options)) {
        server_.engine().on_connection = [this, next = server_.engine().on_connection](const auto& session) {
            next(session);
            session_ = session;
        };
        server_.add_namespace("/");
        const auto opened = request("GET", "");
        EXPECT_EQ(opened.status, 200);
        EXPECT_EQ(request("POST", "40").body, "ok");
        EXPECT_EQ(server_.clients().size(), 1u);
        sid_ = server_.clients().front();
        read(); // the reply to the join
    }
    ~Channel() {
        server_.engine().close_all("test over");
        // Lets the heartbeats that the closes cancelled finish, so that none holds a session.
        runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    }

    Server& server() { return server_; }
    engine::Session& session() { return *session_; }
    const std::string& sid() const { return sid_; }

    // Posts Socket.IO packets, as its client does; `answered` is set once the POST is answered.
    void post_later(std::string body, bool& answered) {
        auto task = [](Channel& channel, std::string body, bool& answered) -> Task<void> {
            co_await channel.request_async("POST", std::move(body));
            answered = true;
        };
        runtime::spawn(task(*this, std::move(body), answered));
    }

    // What one poll takes, as it came. Only while something is queued or the session has ended.
    std::string poll() { return request("GET", "").body; }

    // Posts Socket.IO packets, as its client does, and waits for the answer.
    std::string post(std::string body) { return request("POST", std::move(body)).body; }

    // The arguments of the events one poll takes, each a list [event, data...]; none once
    // the session has ended. Only while something is queued or the session has ended.
    std::vector<Json> read() {
        std::vector<Json> events;
        const std::string body = poll();
        for (std::size_t at = 0; at < body.size();) {
            auto end = body.find('\x1e', at);
            if (end == std::string::npos) end = body.size();
            const std::string_view packet(body.data() + at, end - at);
            if (packet.starts_with("42")) {
                events.push_back(Json::parse(packet.substr(2)));
            } else if (!packet.starts_with("40")) {
                ADD_FAILURE() << "a close or another packet: " << packet;
            }
            at = end + 1;
        }
        return events;
    }

private:
    http::Response request(std::string method, std::string body) {
        return runtime::run_until_complete(request_async(std::move(method), std::move(body)));
    }

    Task<http::Response> request_async(std::string method, std::string body) {
        std::string target = "/socket.io/?EIO=4&transport=polling";
        if (session_) target += "&sid=" + session_->id();
        auto request = http::make_request(std::move(method), std::move(target), {}, std::move(body));
        co_return co_await server_.engine().handle(*request);
    }

    testing::CapturedLog log_{engine::logger_name}; // the warning of an ended session, off stderr
    Server server_;
    std::shared_ptr<engine::Session> session_;
    std::string sid_;
};

// One packet of the event "chunk": 100 bytes on the wire, `id` and the producer's `number`.
Json chunk(const std::string& id, int number) {
    std::string text = id + "-" + std::to_string(number);
    text.resize(100 - std::string(R"(2["chunk",""])").size(), '.');
    return text;
}

// Emits `count` chunks to the client, one after the other, each once the last has gone in.
Task<void> produce(Server& server, std::string sid, std::string id, int count, int& done) {
    for (int i = 0; i < count; ++i) co_await server.emit("chunk", chunk(id, i), sid);
    ++done;
}

// Wakes every task that waits on it.
class Signal {
public:
    void notify() { timer_.cancel(); }
    Task<void> wait() { co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }

private:
    boost::asio::steady_timer timer_{runtime::io(), boost::asio::steady_timer::time_point::max()};
};

engine::Options paced() {
    engine::Options options;
    options.high_water_bytes = 300;
    options.client_budget_bytes = 1000; // ten chunks
    return options;
}

TEST(EmitToOneClient, WaitsWhileItsQueueIsOverTheMarkSoThatAPausingClientIsKept) {
    // Many producers at once, as a client's follows, snapshots and stored logs: the queue
    // never passes the mark by more than one chunk, and each producer's chunks keep their order.
    for (const int producers : {1, 4}) {
        SCOPED_TRACE(std::to_string(producers) + " producer(s)");
        Channel channel(paced());
        constexpr int count = 40; // 4,000 bytes a producer, four times the queue's bound
        int done = 0;
        for (int p = 0; p < producers; ++p)
            runtime::spawn(produce(channel.server(), channel.sid(), "p" + std::to_string(p), count, done));
        std::vector<int> next(producers, 0);
        int polls = 0;
        while (done < producers || channel.session().queued() > 0) {
            ASSERT_LT(++polls, 100 * producers * count) << "no end to the chunks";
            const auto events = channel.read();
            ASSERT_FALSE(channel.session().closed()) << "the client was ended";
            ASSERT_FALSE(events.empty());
            EXPECT_LE(events.size() * 100, 300u + 100u) << "at most one chunk over the mark";
            for (const auto& event : events) {
                const std::string text = event.at(1).get<std::string>();
                const int p = std::stoi(text.substr(1));
                EXPECT_EQ(text, chunk("p" + std::to_string(p), next[p]).get<std::string>());
                ++next[p];
            }
        }
        EXPECT_EQ(next, std::vector<int>(producers, count));
    }
}

TEST(EmitToOneClient, WaitingEmitsGoInTheOrderTheyCame) {
    engine::Options options = paced();
    options.high_water_bytes = 50; // each chunk is over it
    Channel channel(options);
    int started = 0, done = 0;
    auto one = [&](std::string id) -> Task<void> {
        ++started;
        co_await channel.server().emit("chunk", chunk(id, 0), channel.sid());
        ++done;
    };
    runtime::spawn(one("first"));
    ASSERT_TRUE(run_until([&] { return done == 1; }));
    for (const auto* id : {"a", "b", "c", "d"}) runtime::spawn(one(id));
    ASSERT_TRUE(run_until([&] { return started == 5; }));
    EXPECT_EQ(done, 1) << "the others wait behind the first";
    for (const auto* id : {"first", "a", "b", "c", "d"}) {
        const auto events = channel.read();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.front().at(1), chunk(id, 0));
    }
}

TEST(EmitToOneClient, ABroadcastNeverWaitsAndAWaitingEmitEndsWithTheSession) {
    Channel channel(paced());
    // Over the mark, a broadcast still goes in at once, up to the queue's bound.
    for (int i = 0; i < 9; ++i) runtime::run_until_complete(channel.server().emit("chunk", chunk("b", i)));
    EXPECT_EQ(channel.session().queued(), 9u);

    bool started = false, done = false;
    auto producer = [&]() -> Task<void> {
        started = true;
        co_await channel.server().emit("chunk", chunk("p", 0), channel.sid());
        done = true;
    };
    runtime::spawn(producer());
    ASSERT_TRUE(run_until([&] { return started; }));
    EXPECT_FALSE(done) << "the emit to one client waits over the mark";
    EXPECT_EQ(channel.session().queued(), 9u);
    // The producer's wait ends with the session, however it ends: no producer hangs.
    channel.session().close("transport close");
    EXPECT_TRUE(run_until([&] { return done; }));
}

TEST(EmitToOneClient, AMessageLargerThanTheMarkWaitsUntilNothingElseWaitsAndCountsMeanwhile) {
    Channel channel(paced());
    runtime::run_until_complete(channel.server().emit("chunk", chunk("b", 0))); // 100 bytes, under the mark
    bool done = false;
    auto large = [&]() -> Task<void> {
        co_await channel.server().emit("chunk", std::string(500, 'L'), channel.sid());
        done = true;
    };
    runtime::spawn(large());
    for (int turn = 0; turn < 3; ++turn)
        runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    EXPECT_FALSE(done);
    EXPECT_EQ(channel.session().held_bytes(), 100u + std::string(R"(2["chunk",""])").size() + 500u)
        << "its bytes count for the client while it waits";
    EXPECT_EQ(channel.read().size(), 1u);
    ASSERT_TRUE(run_until([&] { return done; }));
    const auto events = channel.read();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().at(1), std::string(500, 'L'));
}

TEST(ReceivedEvents, CountForTheirClientUntilTheyEndSoThatAClientPastItsBudgetIsHeld) {
    // Handlers that hold on, as a client's commands do while their replies wait.
    Options options{.engine = paced(), .event_bytes = 100};
    Channel channel(options);
    int started = 0;
    std::vector<int> numbers;
    Signal release;
    channel.server().on("work", [&](std::string, Json args) -> Task<void> {
        ++started;
        numbers.push_back(args.at(0).get<int>());
        co_await release.wait();
    });
    std::string body;
    for (int i = 0; i < 12; ++i) {
        if (!body.empty()) body += '\x1e';
        body += "42[\"work\"," + std::to_string(10 + i) + "]";
    }
    // Each event counts its 12 bytes and 100: the tenth finds the budget of 1,000 passed.
    bool answered = false;
    channel.post_later(body, answered);
    ASSERT_TRUE(run_until([&] { return started == 9; }));
    for (int turn = 0; turn < 3; ++turn)
        runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    EXPECT_EQ(started, 9) << "the client is read no further";
    EXPECT_FALSE(answered);
    release.notify();
    ASSERT_TRUE(run_until([&] { return answered && started == 12; }));
    std::vector<int> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(10 + i);
    EXPECT_EQ(numbers, expected);
    release.notify();
    ASSERT_TRUE(run_until([&] { return channel.session().held_bytes() == 0; }));
}

// A message written in place is the one its argument makes written at once, on any namespace,
// with an acknowledgement id or without.
TEST(Messages, AMessageWrittenInPlaceIsTheOneItsArgumentMakes) {
    const std::string argument = R"({"cmd":"sections","data":[{"id":"1"},{"id":"2"}]})";
    for (const auto& [nsp, ack] : {std::pair<std::string, std::optional<std::uint64_t>>{"/", std::nullopt},
                                   {"/liveview", 0},
                                   {"/liveview", 42}}) {
        SCOPED_TRACE(nsp);
        const Message whole(
            nsp, "liveview", [&](std::string& json) { json += argument; }, ack);
        MessageWriter writer(nsp, "liveview", ack);
        writer.json() += argument.substr(0, 10);
        EXPECT_EQ(writer.written(), 10u);
        writer.json() += argument.substr(10);
        const Message written = std::move(writer).close();
        EXPECT_EQ(written.text(), whole.text());
        EXPECT_EQ(written.ack(), whole.ack());
        EXPECT_EQ(written.nsp(), nsp);
    }
}

// A message may ask its clients to acknowledge it: one text with one id for all of them, as
// the ids need only differ between the messages one client is sent. The client's
// acknowledgement reaches the namespace's handler with its id; one without a handler, or of an
// id never asked for, harms nothing.
TEST(Acknowledgements, AMessageAsksForItsIdAndTheClientsAcknowledgementReachesTheHandler) {
    Channel channel(engine::Options{});
    std::vector<std::pair<std::string, std::uint64_t>> acknowledged;
    const Message message(
        "/", "batch", [](std::string& json) { json += R"({"n":1})"; }, 17);
    EXPECT_EQ(message.ack(), 17u);
    runtime::run_until_complete(channel.server().emit(message, channel.sid()));
    EXPECT_EQ(channel.poll(), R"(4217["batch",{"n":1}])");
    EXPECT_EQ(channel.post("4317[]"), "ok"); // no handler yet: dropped
    channel.server().on_acknowledgement(
        [&](const std::string& sid, std::uint64_t id) { acknowledged.emplace_back(sid, id); }, "/");
    EXPECT_EQ(channel.post(std::string("4317[]") + "\x1e" + "43999[]"), "ok");
    EXPECT_EQ(acknowledged,
              (std::vector<std::pair<std::string, std::uint64_t>>{{channel.sid(), 17}, {channel.sid(), 999}}));
    EXPECT_FALSE(channel.session().closed());
}

} // namespace
} // namespace tevik::sio
