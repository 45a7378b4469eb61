// What the engine holds for its clients: one client's budget, which a client that keeps sending
// without reading cannot pass (it is read no further, or ended where a broadcast would pile up
// past it), and the bound on what all sessions hold together, which ends the clients that
// stopped reading, never a client that reads along. Sessions are opened and read over polling
// through the engine's own handle(); a session that is never polled is one that stopped
// reading. And a session whose client does not take its pings is ended at the ping time-out,
// whatever pongs it posts, while one whose client takes bytes of what it was sent is kept
// until its ping has reached it: from then on only a pong keeps it, unless the engine holds a
// POST of the client's from before, behind which its pong waits.
#include "tevik/sio/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sio/loop.hpp"
#include "support/captured_log.hpp"

namespace tevik::sio::engine {
namespace {

using Shared = std::shared_ptr<const std::string>;

Shared bytes(std::size_t count, char fill = 'x') { return std::make_shared<const std::string>(count, fill); }

// One engine with small bounds, the sessions it opened and the reasons they ended with.
class Sessions {
public:
    explicit Sessions(Options options) : engine_(std::make_shared<Engine>(std::move(options))) {
        engine_->on_connection = [this](const std::shared_ptr<Session>& session) {
            session->on_close = [this, id = session->id()](std::string_view reason) {
                ended_[id] = std::string(reason);
            };
            opened_ = session;
        };
    }
    ~Sessions() {
        engine_.reset();
        // Lets the heartbeats that the closes cancelled finish, so that none holds a session.
        runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    }

    std::shared_ptr<Session> open() {
        EXPECT_EQ(request("GET", "/socket.io/?EIO=4&transport=polling").status, 200);
        return std::exchange(opened_, nullptr);
    }

    // What one poll of the session takes: its queued packets, or "1" (close) once it ended.
    // Only for a session with something queued or ended: a poll of an empty queue waits.
    std::string read(const Session& session) {
        return request("GET", "/socket.io/?EIO=4&transport=polling&sid=" + session.id()).body;
    }

    // The reply to one poll of the session, kept by the caller; `taken` tells how much of it the
    // client has taken, as its connection would.
    http::Response poll(const Session& session, Taken taken = {}) {
        return request("GET", "/socket.io/?EIO=4&transport=polling&sid=" + session.id(), std::move(taken));
    }

    // Posts packets for the session, as its client does: "3" is a pong, "1" a close.
    http::Response post(const Session& session, std::string body) {
        auto posted =
            http::make_request("POST", "/socket.io/?EIO=4&transport=polling&sid=" + session.id(), {}, std::move(body));
        return runtime::run_until_complete(engine_->handle(*posted));
    }

    // The same in a task of its own; `answered` is set once its reply is in.
    void post_later(const Session& session, std::string body, bool& answered) {
        auto posted = std::make_shared<http::Request>(*http::make_request(
            "POST", "/socket.io/?EIO=4&transport=polling&sid=" + session.id(), {}, std::move(body)));
        auto task = [](std::shared_ptr<Engine> engine, std::shared_ptr<http::Request> posted,
                       bool& answered) -> runtime::Task<void> {
            co_await engine->handle(*posted);
            answered = true;
        };
        runtime::spawn(task(engine_, std::move(posted), answered));
    }

    // Posts `bodies` in a task of its own, one after another as a client does: each as soon as
    // the one before is answered, in the same turn of the loop. `answered` counts the replies.
    void post_in_turn(const Session& session, std::vector<std::string> bodies, std::size_t& answered) {
        auto task = [](std::shared_ptr<Engine> engine, std::string target, std::vector<std::string> bodies,
                       std::size_t& answered) -> runtime::Task<void> {
            for (auto& body : bodies) {
                auto posted = http::make_request("POST", target, {}, std::move(body));
                co_await engine->handle(*posted);
                ++answered;
            }
        };
        runtime::spawn(
            task(engine_, "/socket.io/?EIO=4&transport=polling&sid=" + session.id(), std::move(bodies), answered));
    }

    // The reason the session ended with, "" while it is open.
    std::string ended(const Session& session) const {
        const auto found = ended_.find(session.id());
        return found == ended_.end() ? "" : found->second;
    }

    Engine& engine() { return *engine_; }
    std::size_t held_bytes() const { return engine_->held_bytes(); }

private:
    http::Response request(std::string method, std::string target, Taken taken = {}) {
        auto request = http::make_request(std::move(method), std::move(target), {}, "");
        request->bytes_taken = std::move(taken);
        return runtime::run_until_complete(engine_->handle(*request));
    }

    testing::CapturedLog log_{logger_name}; // the warnings of ended sessions, kept off stderr
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Session> opened_;
    std::map<std::string, std::string> ended_;
};

// Polling's payload of text messages: "4" before each, a record separator between them.
std::string payload(const std::vector<Shared>& messages) {
    std::string body;
    for (const auto& data : messages) {
        if (!body.empty()) body += '\x1e';
        body += '4' + *data;
    }
    return body;
}

Options bounded(std::size_t total) {
    Options options;
    options.max_total_bytes = total;
    return options;
}

TEST(BytesHeldForAllSessions, EndTheSessionThatWaitedLongestNeverOneThatReadsAlong) {
    Sessions sessions(bounded(1000));
    const auto stalled = sessions.open(), stalled_later = sessions.open(), reader = sessions.open();
    // The reader's first packets came before the others', but every read renews its wait.
    reader->send(bytes(100, 'r'));
    for (int i = 0; i < 2; ++i) stalled->send(bytes(100));
    for (int i = 0; i < 4; ++i) stalled_later->send(bytes(100));
    EXPECT_EQ(sessions.read(*reader), payload({bytes(100, 'r')}));
    for (int i = 0; i < 5; ++i) {
        const auto data = bytes(150, static_cast<char>('a' + i));
        reader->send(data);
        EXPECT_EQ(sessions.read(*reader), payload({data}));
        EXPECT_EQ(sessions.held_bytes(), 600u);
    }

    // A page that reads along may hold the most for a moment: a large reply on its way.
    const auto reply = bytes(400, 'R');
    reader->send(reply);
    EXPECT_EQ(sessions.held_bytes(), 1000u);
    EXPECT_EQ(sessions.ended(*stalled), "");

    // Past the bound, the queue that waited longest goes, for whomever the packet was: not
    // the largest, nor the pushing one.
    const auto next = bytes(150, 'n');
    reader->send(next);
    EXPECT_EQ(sessions.ended(*stalled), "outgoing queue full");
    EXPECT_EQ(sessions.ended(*stalled_later), "");
    EXPECT_EQ(sessions.ended(*reader), "");
    EXPECT_EQ(sessions.held_bytes(), 400u + 550u);
    EXPECT_EQ(sessions.read(*reader), payload({reply, next}));
    EXPECT_EQ(sessions.held_bytes(), 400u);

    // The one left stalled goes next, though it holds less than the reader is sent.
    reader->send(bytes(500, 'x'));
    EXPECT_EQ(sessions.ended(*stalled_later), "");
    reader->send(bytes(200, 'y'));
    EXPECT_EQ(sessions.ended(*stalled_later), "outgoing queue full");
    EXPECT_EQ(sessions.ended(*reader), "");
    EXPECT_EQ(sessions.held_bytes(), 700u);
    EXPECT_EQ(sessions.read(*reader), payload({bytes(500, 'x'), bytes(200, 'y')}));
}

TEST(BytesHeldForAllSessions, EndThePushingSessionOnlyWhenItsQueueWaitedLongest) {
    struct Case {
        const char* what;
        std::size_t pusher_holds, other_holds, packet;
        bool pusher_first, pusher_ends;
    };
    const Case cases[] = {
        {"the pusher's queue waited longest", 300, 300, 500, true, true},
        {"the other's waited longest", 300, 300, 500, false, false},
        {"the other's waited longest, though the pusher holds less", 100, 600, 400, false, false},
        {"the other's waited longest, though the pusher would hold the most", 600, 200, 300, false, false},
        {"the pusher's waited longest, though it holds less", 100, 600, 400, true, true},
        {"the pusher holds nothing, so has not waited", 0, 100, 950, false, false},
        {"a packet that could never fit ends only its session", 0, 100, 1500, false, true},
        {"nor could the pusher's queue with it", 400, 100, 700, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sessions sessions(bounded(1000));
        const auto pusher = sessions.open(), other = sessions.open();
        if (c.pusher_first && c.pusher_holds > 0) pusher->send(bytes(c.pusher_holds));
        other->send(bytes(c.other_holds));
        if (!c.pusher_first && c.pusher_holds > 0) pusher->send(bytes(c.pusher_holds));
        pusher->send(bytes(c.packet));
        EXPECT_EQ(sessions.ended(*pusher), c.pusher_ends ? "outgoing queue full" : "");
        EXPECT_EQ(sessions.ended(*other), c.pusher_ends ? "" : "outgoing queue full");
        const std::size_t left = c.pusher_ends ? c.other_holds : c.pusher_holds + c.packet;
        EXPECT_EQ(sessions.held_bytes(), left);
    }
}

TEST(BytesHeldForAllSessions, CountSharedDataOnceAndEndStalledSessionsForWhatTheyHoldApart) {
    Sessions sessions(bounded(1000));
    const auto first = sessions.open(), second = sessions.open();
    std::vector<std::shared_ptr<Session>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(sessions.open());
    for (int i = 0; i < 2; ++i) first->send(bytes(100));
    for (int i = 0; i < 4; ++i) second->send(bytes(100));

    // As the Socket.IO server broadcasts: one shared packet, pushed to each session in a row,
    // held once in memory however many queues hold it, and so counted.
    const auto broadcast = bytes(300, 'b');
    for (const auto& session : {first, second, readers[0], readers[1], readers[2]}) session->send(broadcast);
    EXPECT_EQ(sessions.held_bytes(), 600u + 300u);

    // A reader's own packet past the bound ends the queue that waited longest, though the
    // other holds more; the broadcast stays, for those that still hold it.
    const auto own = bytes(150, 'r');
    readers[0]->send(own);
    EXPECT_EQ(sessions.ended(*first), "outgoing queue full");
    EXPECT_EQ(sessions.ended(*second), "");
    EXPECT_EQ(sessions.held_bytes(), 400u + 300u + 150u);
    EXPECT_EQ(sessions.read(*readers[0]), payload({broadcast, own}));
    for (const auto& reader : {readers[1], readers[2]}) EXPECT_EQ(sessions.read(*reader), payload({broadcast}));
    EXPECT_EQ(sessions.held_bytes(), 400u + 300u);
}

TEST(BytesHeldForAllSessions, ASessionEndedForRoomMayQueueMoreFromItsCallbacks) {
    Sessions sessions(bounded(1000));
    const auto stalled = sessions.open(), pusher = sessions.open(), other = sessions.open();
    stalled->send(bytes(900));
    // As a disconnect handler might: telling another client that this one left.
    const auto farewell = bytes(950, 'f');
    stalled->on_close = [other, farewell](std::string_view) { other->send(farewell); };
    pusher->send(bytes(200));
    EXPECT_TRUE(stalled->closed());
    EXPECT_TRUE(other->closed()); // the farewell made it the largest in turn
    EXPECT_EQ(sessions.ended(*pusher), "");
    EXPECT_EQ(sessions.held_bytes(), 200u);
}

TEST(BytesHeldForAllSessions, ComeBackToNothingOnceEverySessionHasEndedOrDrained) {
    Options options = bounded(1000);
    options.max_queued_packets = 3;
    Sessions sessions(options);
    const auto drained = sessions.open(), overrun = sessions.open(), closed = sessions.open(),
               left_by_client = sessions.open(), evicted = sessions.open(), open_at_the_end = sessions.open();

    drained->send(bytes(10));
    drained->send(bytes(20));
    EXPECT_EQ(sessions.held_bytes(), 30u);
    EXPECT_EQ(sessions.read(*drained), payload({bytes(10), bytes(20)}));
    EXPECT_EQ(sessions.held_bytes(), 0u);

    for (int i = 0; i < 4; ++i) overrun->send(bytes(50)); // the fourth is over its own bound
    EXPECT_EQ(sessions.ended(*overrun), "outgoing queue full");
    EXPECT_EQ(sessions.held_bytes(), 0u);

    closed->send(bytes(70));
    closed->close();
    EXPECT_EQ(sessions.held_bytes(), 0u);

    left_by_client->send(bytes(80));
    sessions.post(*left_by_client, "1");
    EXPECT_EQ(sessions.ended(*left_by_client), "transport close");
    EXPECT_EQ(sessions.held_bytes(), 0u);

    evicted->send(bytes(600));
    open_at_the_end->send(bytes(300));
    drained->send(bytes(200));
    EXPECT_EQ(sessions.ended(*evicted), "outgoing queue full");
    EXPECT_EQ(sessions.held_bytes(), 500u);
    EXPECT_EQ(sessions.read(*drained), payload({bytes(200)}));
    EXPECT_EQ(sessions.held_bytes(), 300u);

    sessions.engine().close_all("server shutting down");
    EXPECT_EQ(sessions.ended(*open_at_the_end), "server shutting down");
    EXPECT_EQ(sessions.held_bytes(), 0u);
}

Options budget(std::size_t bytes) {
    Options options;
    options.client_budget_bytes = bytes;
    return options;
}

TEST(ClientBudget, APacketOfAnySizeWaitsAloneAndWhatPilesUpBehindItIsBounded) {
    Sessions sessions(budget(1000));
    const auto client = sessions.open();
    const auto large = bytes(5000, 'L');
    client->send(large);
    EXPECT_EQ(sessions.ended(*client), "") << "one answer may be larger than the budget";
    EXPECT_EQ(sessions.read(*client), payload({large}));

    client->send(large);
    client->send(bytes(600));
    client->send(bytes(400));
    EXPECT_EQ(sessions.ended(*client), "");
    EXPECT_EQ(client->held_bytes(), 6000u);
    client->send(bytes(1)); // 1,001 bytes behind the front
    EXPECT_EQ(sessions.ended(*client), "outgoing queue full");
    EXPECT_EQ(sessions.held_bytes(), 0u);
}

TEST(ClientBudget, AClientOverItIsReadOnceBackWithin) {
    Sessions sessions(budget(1000));
    const auto client = sessions.open();
    std::vector<std::string> received;
    client->on_message = [&received](std::string data, bool) { received.push_back(std::move(data)); };
    client->send(bytes(1500));

    // A pong is read at once; the messages, and the POST's answer, wait.
    bool answered = false;
    sessions.post_later(*client, std::string("3") + '\x1e' + "4one" + '\x1e' + "4two", answered);
    for (int turn = 0; turn < 3; ++turn)
        runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(received.empty());

    // Within again once the reply that took its queue has gone.
    {
        const auto reply = sessions.poll(*client);
        EXPECT_EQ(client->held_bytes(), reply.body.size());
        EXPECT_EQ(sessions.held_bytes(), reply.body.size());
        runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
        EXPECT_FALSE(answered) << "a polling reply counts until it has gone";
    }
    EXPECT_EQ(sessions.held_bytes(), 0u);
    ASSERT_TRUE(run_until([&] { return answered; }));
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(sessions.ended(*client), "");
}

TEST(ClientBudget, AClientOverItHasItsPongsReadAtOnce) {
    // Only a stuck test waits out this time-out: the next ping comes once the pong counted.
    Options options = budget(1000);
    options.ping_interval = std::chrono::milliseconds(10);
    options.ping_timeout = testing::hang_bound;
    Sessions sessions(options);
    const auto client = sessions.open();
    std::vector<std::string> received;
    client->on_message = [&received](std::string data, bool) { received.push_back(std::move(data)); };
    client->send(bytes(1500));
    ASSERT_TRUE(run_until([&] { return client->queued() == 2; }));
    EXPECT_EQ(sessions.read(*client), "2") << "the ping alone: the client stays over its budget";

    // The pong after a message that waits for the budget is read at once.
    bool answered = false;
    sessions.post_later(*client, std::string("4one") + '\x1e' + "3", answered);
    ASSERT_TRUE(run_until([&] { return !client->awaiting_pong(); }));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(run_until([&] { return client->queued() == 2; })) << "the next ping";

    // Its pong waits for the POST held; its message is read once it is back within.
    EXPECT_EQ(sessions.read(*client), "2");
    EXPECT_EQ(sessions.read(*client), payload({bytes(1500)}));
    ASSERT_TRUE(run_until([&] { return answered; }));
    EXPECT_EQ(received, std::vector<std::string>{"one"});
    sessions.post(*client, "3");
    EXPECT_EQ(sessions.ended(*client), "");
}

TEST(ClientBudget, AnOverlappingPostEndsTheSession) {
    // A client posts once its last POST is answered: bodies sent past a held one would be
    // held without bound.
    Sessions sessions(budget(1000));
    const auto client = sessions.open();
    client->send(bytes(1500));
    bool answered = false;
    sessions.post_later(*client, "4held", answered);
    runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    EXPECT_EQ(sessions.post(*client, "4more").status, 400);
    EXPECT_EQ(sessions.ended(*client), "overlapping post");
    EXPECT_TRUE(run_until([&] { return answered; }));
}

TEST(ClientBudget, ReservationsCountForTheClientAndInTheTotal) {
    Sessions sessions(bounded(1000));
    const auto stalled = sessions.open(), worker = sessions.open(), other = sessions.open();
    stalled->send(bytes(600));
    {
        const auto work = worker->reserve(300);
        EXPECT_EQ(worker->held_bytes(), 300u);
        EXPECT_EQ(sessions.held_bytes(), 900u);
        // Past the total, a reservation ends the queue that waited longest, as a packet does.
        const auto shared = bytes(200, 's');
        const auto waiting = worker->reserve(shared);
        EXPECT_EQ(sessions.ended(*stalled), "outgoing queue full");
        EXPECT_EQ(sessions.held_bytes(), 500u);
        // Shared data counts once in the total, for each holder in its budget.
        const auto also = other->reserve(shared);
        other->send(shared);
        EXPECT_EQ(other->held_bytes(), 400u);
        EXPECT_EQ(sessions.held_bytes(), 500u);
    }
    EXPECT_EQ(worker->held_bytes(), 0u);
    EXPECT_EQ(sessions.held_bytes(), 200u); // in the other's queue
    EXPECT_EQ(sessions.read(*other), payload({bytes(200, 's')}));
    EXPECT_EQ(sessions.held_bytes(), 0u);
}

Options marks(std::size_t bytes, std::size_t packets, std::size_t total) {
    Options options;
    options.high_water_bytes = bytes;
    options.high_water_packets = packets;
    options.max_total_bytes = total;
    return options;
}

TEST(Offer, QueuesOnlyWhereTheClientHasRoomNowAndNeverEndsOrHoldsIt) {
    Sessions sessions(marks(1000, 3, 5000));
    const auto idle = sessions.open(), busy = sessions.open(), full = sessions.open(), waited = sessions.open();
    busy->send(bytes(900));
    full->send(bytes(1200)); // one reply over the mark
    for (int i = 0; i < 3; ++i) waited->send(bytes(10));
    // A producer already waits for room at `waited`: what comes now must not pass it.
    const auto roomy = std::make_shared<bool>(false);
    runtime::spawn([](std::shared_ptr<Session> session, std::shared_ptr<bool> roomy) -> runtime::Task<void> {
        co_await session->room_for(10);
        *roomy = true;
    }(waited, roomy));
    runtime::run_until_complete(boost::asio::post(runtime::io(), boost::asio::use_awaitable));
    ASSERT_FALSE(*roomy);

    const auto section = bytes(200, 's');
    const auto attachment = bytes(50, 'a');
    EXPECT_TRUE(idle->offer(section));
    EXPECT_TRUE(busy->offer(section)) << "within the marks before it";
    EXPECT_FALSE(full->offer(section));
    EXPECT_FALSE(waited->offer(section));
    EXPECT_FALSE(busy->offer(section, {attachment})) << "all parts or none";
    for (const auto& session : {idle, busy, full, waited}) EXPECT_EQ(sessions.ended(*session), "");
    EXPECT_EQ(sessions.read(*idle), payload({section}));
    EXPECT_EQ(sessions.read(*busy), payload({bytes(900), section}));
    EXPECT_EQ(sessions.held_bytes(), 1200u + 30u);

    // An idle client takes one of any size; never past the total bound, which ends no one.
    EXPECT_FALSE(idle->offer(bytes(4000)));
    EXPECT_EQ(sessions.ended(*full), "");
    EXPECT_TRUE(idle->offer(bytes(3500)));
}

Options pings(std::chrono::milliseconds timeout) {
    Options options;
    options.ping_interval = std::chrono::milliseconds(10);
    options.ping_timeout = timeout;
    return options;
}

TEST(Pings, APongCountsOnlyOnceAPollHasTakenItsPing) {
    // A client that posts pongs but never fetches its packets: each pong comes right after its
    // ping is queued, long before the time-out, and answers nothing.
    Sessions sessions(pings(std::chrono::seconds(1)));
    const auto blind = sessions.open();
    std::size_t pinged = 0;
    while (!blind->closed() && pinged < 3) {
        ASSERT_TRUE(run_until([&] { return blind->closed() || blind->queued() > pinged; }));
        if (blind->closed()) break;
        pinged = blind->queued();
        sessions.post(*blind, "3");
    }
    EXPECT_EQ(sessions.ended(*blind), "ping timeout");
    EXPECT_EQ(pinged, 1u) << "ended at its first ping's time-out";
}

TEST(Pings, APingGoesAheadOfTheMessagesThatWaitInAReplyOfItsOwn) {
    Sessions sessions(pings(testing::hang_bound));
    const auto client = sessions.open();
    const std::vector<Shared> waiting{bytes(10, 'a'), bytes(2000, 'b'), bytes(30, 'c')};
    for (const auto& data : waiting) client->send(data);
    ASSERT_TRUE(run_until([&] { return client->queued() == 4; }));
    EXPECT_EQ(sessions.read(*client), "2");
    sessions.post(*client, "3");
    EXPECT_EQ(sessions.read(*client), payload(waiting)) << "in their order";
    EXPECT_EQ(sessions.ended(*client), "");
}

TEST(Pings, TheTimeOutCountsFromTheLastBytesTheClientTook) {
    // The client reads a long reply slowly: each look at its connection finds more taken, until
    // it stops reading.
    Sessions sessions(pings(std::chrono::milliseconds(200)));
    const auto client = sessions.open();
    std::uint64_t taken = 0;
    int looks = 0;
    bool reading = true;
    const Taken connection = [&]() -> std::optional<std::uint64_t> {
        ++looks;
        if (reading) ++taken;
        return taken;
    };
    client->send(bytes(5000));
    EXPECT_EQ(sessions.poll(*client, connection).body, payload({bytes(5000)}));
    ASSERT_TRUE(run_until([&] { return client->queued() == 1; }));
    // Looked at each quarter of the time-out: eight looks span more than a time-out.
    const int pinged = looks;
    ASSERT_TRUE(run_until([&] { return client->closed() || looks >= pinged + 8; }));
    EXPECT_EQ(sessions.ended(*client), "");
    EXPECT_EQ(sessions.poll(*client, connection).body, "2");
    sessions.post(*client, "3");

    // A client that takes nothing more goes at its next ping's time-out.
    reading = false;
    ASSERT_TRUE(run_until([&] { return client->closed(); }));
    EXPECT_EQ(sessions.ended(*client), "ping timeout");
}

TEST(Pings, BytesTakenOnceThePingHasReachedTheClientAreNoAnswer) {
    // A client that takes all it is sent, its ping too, and never answers: its connection
    // takes more at every look, as it would of a file that keeps growing.
    Sessions sessions(pings(std::chrono::milliseconds(200)));
    const auto client = sessions.open();
    std::uint64_t taken = 0;
    const Taken connection = [&taken]() -> std::optional<std::uint64_t> { return ++taken; };
    ASSERT_TRUE(run_until([&] { return client->queued() == 1; }));
    EXPECT_EQ(sessions.poll(*client, connection).body, "2");
    ASSERT_TRUE(run_until([&] { return client->closed(); }));
    EXPECT_EQ(sessions.ended(*client), "ping timeout");
    EXPECT_GT(taken, 2u) << "looked at while it took bytes";
}

TEST(Pings, AClientWhosePongWaitsBehindItsHeldPostIsTimedByItsProgressUntilItIsReadAgain) {
    // Over its budget, its POST held since before its ping came: the pong it owes goes in its
    // next POST, which waits for that one's answer. Meanwhile it takes bytes of its connection
    // at every look.
    Options options = pings(std::chrono::milliseconds(200));
    options.client_budget_bytes = 1000;
    Sessions sessions(options);
    const auto client = sessions.open();
    std::uint64_t taken = 0;
    int looks = 0;
    const Taken connection = [&]() -> std::optional<std::uint64_t> {
        ++looks;
        return ++taken;
    };
    client->send(bytes(1500));
    std::size_t answered = 0;
    sessions.post_in_turn(*client, {"4held", "3"}, answered);
    ASSERT_TRUE(run_until([&] { return client->queued() == 2; }));
    EXPECT_EQ(sessions.poll(*client, connection).body, "2");
    // Eight looks span more than a time-out.
    const int fetched = looks;
    ASSERT_TRUE(run_until([&] { return client->closed() || looks >= fetched + 8; }));
    EXPECT_EQ(sessions.ended(*client), "");
    EXPECT_EQ(answered, 0u);

    // Read again once its reply has gone (after the pings that came meanwhile): its pong then
    // comes in the POST after, which answers the ping.
    std::string fetched_then;
    while ((fetched_then = sessions.poll(*client, connection).body) == "2") {}
    EXPECT_EQ(fetched_then, payload({bytes(1500)}));
    ASSERT_TRUE(run_until([&] { return answered == 2; }));
    EXPECT_EQ(sessions.ended(*client), "");
    ASSERT_TRUE(run_until([&] { return !client->awaiting_pong(); }));
    EXPECT_EQ(sessions.ended(*client), "");
}

TEST(Pings, AClientHeldByWhatItSentOnceItsPingHadReachedItGoesAtTheTimeOut) {
    // It takes bytes at every look, and each message of its own holds it over its budget (its
    // work holds more than the budget), but it never answers: only a message it sent before
    // its ping reached it holds its pong back.
    struct Case {
        const char* what;
        bool held_before_ping;
        std::vector<std::string> read; // of its messages, until it ended
    };
    const Case cases[] = {
        {"a POST begun once the ping had reached it", false, {}},
        {"the POST after the one held since before the ping", true, {"first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = pings(std::chrono::milliseconds(200));
        options.client_budget_bytes = 1000;
        Sessions sessions(options);
        const auto client = sessions.open();
        std::uint64_t taken = 0;
        int looks = 0;
        const Taken connection = [&]() -> std::optional<std::uint64_t> {
            ++looks;
            return ++taken;
        };
        std::vector<std::string> read;
        std::vector<Reservation> work;
        client->on_message = [&](std::string data, bool) {
            read.push_back(std::move(data));
            work.push_back(client->reserve(1500));
        };
        client->send(bytes(1500));
        std::size_t answered = 0;
        if (c.held_before_ping) sessions.post_in_turn(*client, {"4first", "4second"}, answered);
        ASSERT_TRUE(run_until([&] { return client->queued() == 2; }));
        EXPECT_EQ(sessions.poll(*client, connection).body, "2");
        if (c.held_before_ping) {
            // Read again once its reply has gone: the message read holds it over its budget,
            // and its next POST is held at once.
            std::string fetched;
            while ((fetched = sessions.poll(*client, connection).body) == "2") {}
            EXPECT_EQ(fetched, payload({bytes(1500)}));
        } else {
            sessions.post_in_turn(*client, {"4first"}, answered);
        }
        // Kept, it would be looked at again and again: three time-outs' worth of looks.
        const int held = looks;
        ASSERT_TRUE(run_until([&] { return client->closed() || looks >= held + 12; }));
        EXPECT_EQ(sessions.ended(*client), "ping timeout");
        EXPECT_EQ(read, c.read);
    }
}

TEST(Pings, APongToAPingThatWentOutKeepsTheSession) {
    // Only a stuck test waits out this time-out: the next ping comes once the pong counted.
    Sessions sessions(pings(testing::hang_bound));
    const auto reader = sessions.open();
    for (int ping = 0; ping < 3; ++ping) {
        EXPECT_EQ(sessions.read(*reader), "2");
        sessions.post(*reader, "3");
    }
    EXPECT_EQ(sessions.ended(*reader), "");
}

} // namespace
} // namespace tevik::sio::engine
