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

Json record(const std::string& id, const std::string& result, Json parent = nullptr) {
    Json out = Json::object();
    out["id"] = id;
    out["parent_id"] = std::move(parent);
    out["result"] = result;
    if (result != "running") out["stop_time"] = "2024-05-12T10:02:00";
    return out;
}

// The record a "section" message carries.
Json carried(const sio::Message& message) {
    const std::string& text = message.text();
    return Json::parse(text.substr(text.find('['))).at(1).at("data");
}

class Catchup : public ::testing::Test {
protected:
    MissedSections missed{"/liveview"};
    KeptTestSuite kept;

    // The records `behind`'s client is sent until it missed nothing, with whether each
    // message was made for it rather than shared with the broadcast.
    std::vector<Json> taken(SectionsBehind& behind, std::vector<bool>* made = nullptr) {
        std::vector<Json> out;
        while (auto message = missed.next(behind, kept)) {
            out.push_back(carried(*message));
            if (made) made->push_back(!broadcasts_contain(*message));
        }
        return out;
    }

    // The section of `r`, kept, missed by each of `clients` with the broadcast's own message.
    void broadcast(const Json& r, std::vector<SectionsBehind*> clients) {
        const bool taken_in = kept.apply(r);
        sent_.push_back(missed.encode(r));
        const auto serial = *kept.serial_of(r);
        for (auto* behind : clients)
            missed.miss(*behind, serial, taken_in ? &sent_.back() : nullptr, kept.stamp_of(serial));
    }

private:
    bool broadcasts_contain(const sio::Message& message) const {
        for (const auto& each : sent_)
            if (&each.text() == &message.text()) return true;
        return false;
    }
    std::vector<sio::Message> sent_;
};

std::vector<std::string> ids(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.at("id").get<std::string>());
    return out;
}

TEST_F(Catchup, EachSectionOnceLowestFirstAsKeptWhenTaken) {
    SectionsBehind behind;
    for (const char* id : {"1", "2", "3"}) broadcast(record(id, "running"), {&behind});
    broadcast(record("2", "passed"), {&behind});
    // Changed by an event that this client had room for: its message is made anew.
    broadcast(record("3", "failed"), {});
    std::vector<bool> made;
    const auto got = taken(behind, &made);
    EXPECT_EQ(ids(got), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(got[1].at("result"), "passed") << "the newest record, once";
    EXPECT_EQ(got[2].at("result"), "failed");
    EXPECT_EQ(made, (std::vector<bool>{false, false, true})) << "the others the broadcast's own";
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

    std::vector<sio::Message> to_first, to_second;
    while (auto message = missed.next(first, kept)) to_first.push_back(*message);
    while (auto message = missed.next(second, kept)) to_second.push_back(*message);
    ASSERT_EQ(to_first.size(), 2u);
    ASSERT_EQ(to_second.size(), 2u);
    EXPECT_EQ(carried(to_first[0]).at("result"), "failed") << "as the snapshot has it";
    EXPECT_EQ(carried(to_second[1]).at("result"), "passed");
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(&to_first[i].text(), &to_second[i].text()) << "made once for both clients";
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
