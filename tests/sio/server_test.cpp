// An emit to one client keeps pace with that client's reading: while its queue is over the
// high-water mark the emit waits, so a client that pauses reading holds its producers back
// and is kept, where a queue that grew to its bound would end it. The client reads over
// polling through the engine's own handle(): a poll is one read, and no poll is a pause.
#include "tevik/sio/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sio/loop.hpp"
#include "support/captured_log.hpp"

namespace tevik::sio {
namespace {

using runtime::Task;

// A server and one client of its namespace "/", which reads over polling when asked to.
class Channel {
public:
    explicit Channel(engine::Options options) : server_(Options{.engine = options}) {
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

    // The arguments of the events one poll takes, each a list [event, data...]; none once
    // the session has ended. Only while something is queued or the session has ended.
    std::vector<Json> read() {
        std::vector<Json> events;
        const std::string body = request("GET", "").body;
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
        std::string target = "/socket.io/?EIO=4&transport=polling";
        if (session_) target += "&sid=" + session_->id();
        auto request = http::make_request(std::move(method), std::move(target), {}, std::move(body));
        return runtime::run_until_complete(server_.engine().handle(*request));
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

engine::Options paced() {
    engine::Options options;
    options.high_water_bytes = 300;
    options.max_queued_bytes = 1000; // ten chunks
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

} // namespace
} // namespace tevik::sio
