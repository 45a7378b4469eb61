// The run's sections as pages of batches get them: whatever room a page's queue has when a
// shared batch goes, and however its catching up and the shared batches interleave, it ends
// with every section once, as the kept suite has it. The pages read over polling through the
// engine's own handle(): a poll is one read, no poll is a page that does not read, and its
// queue holds at most one packet, so that one unread packet leaves no room for the next.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sio/loop.hpp"
#include "support/captured_log.hpp"
#include "tevik/http/request.hpp"
#include "tevik/log/commands/catchup.hpp"

namespace tevik::log::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Task;

constexpr const char* kNsp = "/liveview";

// A section's record; `bulk` characters of name make it as large as a test needs.
Json record(int id, const std::string& result, std::size_t bulk = 10) {
    Json out = Json::object();
    out["id"] = std::to_string(id);
    out["parent_id"] = nullptr;
    out["section_name"] = std::string(bulk, 'n');
    out["result"] = result;
    return out;
}

// Runs ready handlers until none is left: what the loop does now, and no timer's wait.
void settle() {
    runtime::io().restart();
    while (runtime::io().poll() > 0) {}
}

// A server with the live channel's namespace and the broadcast of one kept suite, whose shared
// batches go only when a test flushes them.
class Broadcasting : public ::testing::Test {
public:
    // A polling client of the namespace that takes batches.
    struct Page {
        std::shared_ptr<sio::engine::Session> session;
        std::string sid;
        std::vector<Json> records;        // of the batches it read, in order
        std::vector<std::uint64_t> taken; // ids of the batches it read and has not acknowledged
        std::size_t held = 0;             // bytes of those batches
        std::vector<std::string> cmds;    // of the messages it read, in order
    };

    Broadcasting() : server_(sio::Options{.engine = {.high_water_packets = 1}}) {
        server_.engine().on_connection = [this, next = server_.engine().on_connection](const auto& session) {
            next(session);
            opened_ = session;
        };
        server_.add_namespace(kNsp);
        server_.on_acknowledgement(
            [this](const std::string& sid, std::uint64_t id) { broadcast_.acknowledged(sid, id); }, kNsp);
    }
    ~Broadcasting() override {
        server_.engine().close_all("test over");
        settle();
    }

    Page& join() {
        auto& page = pages_.emplace_back(std::make_unique<Page>());
        request("GET", "", nullptr);
        page->session = opened_;
        const auto known = server_.clients(kNsp);
        request("POST", std::string("40") + kNsp + R"(,{"sections":"batches"})", page->session);
        for (const auto& sid : server_.clients(kNsp))
            if (std::find(known.begin(), known.end(), sid) == known.end()) page->sid = sid;
        EXPECT_FALSE(page->sid.empty());
        broadcast_.joined(page->sid, Broadcast::Takes::batches);
        read(*page); // the reply to the join
        return *page;
    }

    // A section event: kept, then offered.
    Task<void> publish(Json event) {
        auto shared = std::make_shared<const Json>(std::move(event));
        const bool taken = kept_->apply(shared);
        co_await broadcast_.section(shared, taken);
    }
    void publish_now(Json event) { runtime::run_until_complete(publish(std::move(event))); }

    // One poll's packets, its batches' records kept; only while something waits for the page.
    void read(Page& page) {
        if (page.session->queued() == 0) {
            ADD_FAILURE() << "nothing waits for the page: a poll would wait for its ping";
            return;
        }
        const std::string body = request("GET", "", page.session).body;
        for (std::size_t at = 0; at < body.size();) {
            auto end = body.find('\x1e', at);
            if (end == std::string::npos) end = body.size();
            std::string_view packet(body.data() + at, end - at);
            const std::size_t size = packet.size();
            at = end + 1;
            const std::string head = std::string("42") + kNsp + ",";
            if (!packet.starts_with(head)) continue;
            packet.remove_prefix(head.size());
            std::uint64_t id = 0;
            while (!packet.empty() && packet.front() >= '0' && packet.front() <= '9') {
                id = id * 10 + static_cast<std::uint64_t>(packet.front() - '0');
                packet.remove_prefix(1);
            }
            const Json message = Json::parse(packet).at(1);
            page.cmds.push_back(message.at("cmd"));
            if (message.at("cmd") != "sections") continue;
            for (const auto& r : message.at("data")) page.records.push_back(r);
            page.taken.push_back(id);
            page.held += size;
        }
    }
    void acknowledge(Page& page) {
        std::string body;
        for (const auto id : page.taken) {
            if (!body.empty()) body += '\x1e';
            body += std::string("43") + kNsp + "," + std::to_string(id) + "[]";
        }
        page.taken.clear();
        page.held = 0;
        if (!body.empty()) request("POST", std::move(body), page.session);
    }
    // Reads and acknowledges until the broadcast has nothing more for the page.
    void read_along(Page& page) {
        for (;;) {
            acknowledge(page);
            settle();
            if (page.session->queued() == 0) return;
            read(page);
        }
    }

    // The ids of the records a page read, as "id:result", in order.
    static std::vector<std::string> got(const Page& page) {
        std::vector<std::string> out;
        for (const auto& r : page.records)
            out.push_back(r.at("id").get<std::string>() + ":" + r.at("result").get<std::string>());
        return out;
    }

    sio::Server& server() { return server_; }
    Broadcast& broadcast() { return broadcast_; }

private:
    // A request of the client of `session`; none: a new client's handshake.
    http::Response request(std::string method, std::string body, std::shared_ptr<sio::engine::Session> session) {
        auto ask = [](Broadcasting& self, std::string method, std::string body,
                      std::shared_ptr<sio::engine::Session> session) -> Task<http::Response> {
            std::string target = "/socket.io/?EIO=4&transport=polling";
            if (session) target += "&sid=" + session->id();
            auto request = http::make_request(std::move(method), std::move(target), {}, std::move(body));
            co_return co_await self.server_.engine().handle(*request);
        };
        return runtime::run_until_complete(ask(*this, std::move(method), std::move(body), std::move(session)));
    }

    testing::CapturedLog log_{sio::engine::logger_name}; // the warnings of ended sessions, off stderr
    sio::Server server_;
    std::shared_ptr<parser::KeptTestSuite> kept_ = std::make_shared<parser::KeptTestSuite>();
    Broadcast broadcast_{server_, kNsp, kept_, std::chrono::hours(24)};
    std::shared_ptr<sio::engine::Session> opened_;
    std::vector<std::unique_ptr<Page>> pages_;
};

// A record of about 200 KB: two close a batch's message, the next goes in another.
constexpr std::size_t kLarge = 200 * 1024;

TEST_F(Broadcasting, APageWithNoRoomForABatchsFirstMessageIsSentTheWholeBatchOnceAsItCatchesUp) {
    Page& page = join();
    // A packet it has not read fills its queue: no room for any message of the batch.
    runtime::run_until_complete(server().emit("liveview", Json{{"cmd", "listing"}}, page.sid, kNsp));
    for (int id = 1; id <= 3; ++id) publish_now(record(id, "passed", kLarge));
    for (int id = 4; id <= 6; ++id) publish_now(record(id, "passed"));
    runtime::run_until_complete(broadcast().flush());

    read_along(page);
    EXPECT_EQ(got(page),
              (std::vector<std::string>{"1:passed", "2:passed", "3:passed", "4:passed", "5:passed", "6:passed"}));
}

// A shared batch's first message goes, and while it goes a section comes for the next batch;
// the page, then without room for the batch's second message, falls behind and catches up
// before that next batch is flushed. The section that came meanwhile is neither lost with the
// batch it no longer takes nor sent twice.
TEST_F(Broadcasting, ARecordWaitingForTheNextBatchAsAPageFallsBehindReachesItOnce) {
    Page& page = join();
    for (int id = 1; id <= 3; ++id) publish_now(record(id, "passed", kLarge));
    auto scenario = [](Broadcasting& self, Page& page) -> Task<void> {
        runtime::spawn(self.broadcast().flush());
        // The flush runs up to the first message it queues for the page, and lets the loop run.
        while (page.session->queued() == 0) co_await asio::post(runtime::io(), asio::use_awaitable);
        co_await self.publish(record(4, "running"));
    };
    runtime::run_until_complete(scenario(*this, page));
    read_along(page); // it catches up
    runtime::run_until_complete(broadcast().flush());
    read_along(page);
    EXPECT_EQ(got(page), (std::vector<std::string>{"1:passed", "2:passed", "3:passed", "4:running"}));
}

// A page behind is sent a section it missed as it catches up, then the section's newer record
// as it comes; while it still catches up, that record goes to the others in a shared batch.
// The page has each record once.
TEST_F(Broadcasting, APageCatchingUpIsSentEachRecordOnceWhateverTheSharedBatchesHeld) {
    Page& page = join();
    Page& witness = join();
    for (int id = 1; id <= 8; ++id) publish_now(record(id, "running", kLarge));
    runtime::run_until_complete(broadcast().flush());
    // Each had room for the batch's first message only: they catch up on the rest.
    read_along(witness);
    read(page); // unacknowledged
    settle();
    // Section 3's newer record comes while the page catches up; the witness takes it in the
    // next shared batch.
    publish_now(record(3, "passed", kLarge));
    acknowledge(page);
    settle();
    read(page);
    settle();
    runtime::run_until_complete(broadcast().flush());
    read_along(witness);
    read_along(page);

    std::map<std::string, int> times;
    std::map<std::string, std::string> last;
    for (const auto& r : page.records) last[r.at("id").get<std::string>()] = r.at("result").get<std::string>();
    for (const auto& each : got(page)) ++times[each];
    for (const auto& [each, count] : times) EXPECT_EQ(count, 1) << each << " was sent " << count << " times";
    EXPECT_EQ(last.size(), 8u);
    EXPECT_EQ(last["3"], "passed");
    EXPECT_EQ(got(witness).back(), "3:passed");
}

// A word about the whole run (the reporter gone) reaches a page behind after the sections it
// missed, and one that keeps up at once.
TEST_F(Broadcasting, AWordAboutTheRunFollowsTheSectionsAPageMissed) {
    Page& page = join();
    Page& steady = join();
    runtime::run_until_complete(server().emit("liveview", Json{{"cmd", "listing"}}, page.sid, kNsp));
    for (int id = 1; id <= 6; ++id) publish_now(record(id, "passed", kLarge));
    runtime::run_until_complete(broadcast().flush());
    read_along(steady);
    const Json word = {{"cmd", "error"}, {"event", "reporter_gone"}};
    for (Page* each : {&page, &steady}) runtime::spawn(broadcast().after_sections(each->sid, word));
    read_along(steady);
    read_along(page);
    for (Page* each : {&page, &steady}) {
        EXPECT_EQ(each->records.size(), 6u);
        ASSERT_FALSE(each->cmds.empty());
        EXPECT_EQ(each->cmds.back(), "error") << "after every batch";
    }
}

// A page that fell behind and then reads along is sent what it missed a batch at a time while
// it holds no more than the pace unacknowledged, as a page that keeps up is: one that
// acknowledges late still has a megabyte on its way, not one batch a round trip.
TEST_F(Broadcasting, APageCatchingUpHasAsMuchOnItsWayAsOneThatKeepsUp) {
    Page& page = join();
    runtime::run_until_complete(server().emit("liveview", Json{{"cmd", "listing"}}, page.sid, kNsp));
    for (int id = 1; id <= 20; ++id) publish_now(record(id, "passed", kLarge));
    runtime::run_until_complete(broadcast().flush());
    // It reads all it is sent and acknowledges nothing.
    for (settle(); page.session->queued() > 0; settle()) read(page);
    EXPECT_GT(page.held, PACE_BYTES);
    EXPECT_LT(page.held, PACE_BYTES + 2 * BATCH_BYTES);
    const auto before = page.records.size();
    EXPECT_LT(before, 20u);
    // Once it acknowledges, it is sent as much again, and so on to the end.
    acknowledge(page);
    settle();
    for (; page.session->queued() > 0; settle()) read(page);
    EXPECT_GT(page.records.size(), before + 4);
    read_along(page);
    EXPECT_EQ(page.records.size(), 20u);
}

} // namespace
} // namespace tevik::log::commands
