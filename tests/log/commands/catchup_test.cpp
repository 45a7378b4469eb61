// What clients behind on the run's sections are sent: each section they missed once, lowest
// number first, as the kept suite has it when they take it, in one message shared by every
// client that missed it and dropped once all of them have taken it.
#include "tevik/log/commands/catchup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevik::log::commands {
namespace {

using parser::KeptTestSuite;

Json record(const std::string& id, const std::string& result) {
    Json out = Json::object();
    out["id"] = id;
    out["result"] = result;
    if (result != "running") out["stop_time"] = "2024-05-12T10:02:00";
    return out;
}

class Catchup : public ::testing::Test {
protected:
    // Counts what it encodes: a message made once serves every client.
    MissedSections missed{[this](const Json& r) {
        ++encoded;
        return sio::Message("/liveview", "liveview", sio::args(r));
    }};
    KeptTestSuite kept;
    int encoded = 0;

    // How many messages `behind`'s client is sent until it missed nothing.
    std::size_t taken(SectionsBehind& behind) {
        std::size_t count = 0;
        while (missed.next(behind, kept)) ++count;
        return count;
    }

    // The section of `r`, kept, missed by each of `clients` with the broadcast's own message.
    void broadcast(const Json& r, std::vector<SectionsBehind*> clients) {
        const bool taken_in = kept.apply(r);
        const sio::Message message("/liveview", "liveview", sio::args(r));
        const auto serial = *kept.serial_of(r);
        for (auto* behind : clients) missed.miss(*behind, serial, taken_in ? &message : nullptr, kept.stamp_of(serial));
    }
};

TEST_F(Catchup, EachSectionOnceLowestFirstAsKeptWhenTaken) {
    SectionsBehind behind;
    for (const char* id : {"1", "2", "3"}) broadcast(record(id, "running"), {&behind});
    broadcast(record("2", "passed"), {&behind});
    // Changed by an event that this client had room for: its message is made anew.
    broadcast(record("3", "failed"), {});
    std::vector<Json> got;
    while (auto message = missed.next(behind, kept))
        got.push_back(Json::parse(message->text().substr(message->text().find(',') + 1)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].at(1).at("id"), "1");
    EXPECT_EQ(got[1].at(1).at("result"), "passed") << "the newest record, once";
    EXPECT_EQ(got[2].at(1).at("result"), "failed");
    EXPECT_EQ(encoded, 1) << "the others the broadcast's own";
    EXPECT_EQ(missed.size(), 0u);
    EXPECT_TRUE(behind.empty());
}

TEST_F(Catchup, AMessageIsSharedByItsClientsAndMadeAnewOnlyForARecordChangedSince) {
    SectionsBehind first, second, gone;
    broadcast(record("1", "running"), {&first, &second, &gone});
    broadcast(record("2", "passed"), {&first});
    // A running record after a finished one is not kept: the kept one is sent.
    broadcast(record("2", "running"), {&second});
    // A snapshot may change any record: what was made before it is made anew.
    kept.snapshot(Json::array({record("1", "failed"), record("2", "passed")}));
    missed.forget(gone);
    EXPECT_EQ(missed.size(), 2u);

    EXPECT_EQ(taken(first), 2u);
    EXPECT_EQ(encoded, 2) << "both records changed by the snapshot";
    EXPECT_EQ(taken(second), 2u);
    EXPECT_EQ(encoded, 2) << "made once for both clients";
    EXPECT_EQ(missed.size(), 0u) << "dropped once every client has taken it";
}

TEST(SectionsBehind, TakesLowestFirstAcrossWordsAndNotesEachOnce) {
    SectionsBehind behind;
    for (std::size_t serial : {200u, 3u, 64u, 3u}) behind.add(serial);
    EXPECT_FALSE(behind.add(64));
    EXPECT_EQ(behind.take_first(), 3u);
    behind.add(1); // below where it was taking
    std::vector<std::size_t> order;
    while (auto serial = behind.take_first()) order.push_back(*serial);
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 64, 200}));
    EXPECT_TRUE(behind.empty());
}

} // namespace
} // namespace tevik::log::commands
