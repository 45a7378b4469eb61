// What clients behind on the run's sections are sent: each section they missed once, a parent
// before its children, as the kept suite has it when they take it, in one message shared by
// every client that missed it and dropped once all of them have taken it.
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

// A child's event may come before any record of its parent, which a later snapshot brings: the
// child then has the lower number. Whatever the numbers, a client that missed both gets the
// parent first, so that a page can place the child below it.
TEST_F(Catchup, AParentTheClientMissedGoesBeforeItsChildrenWhateverTheirNumbers) {
    struct Case {
        const char* what;
        std::vector<Json> events; // kept before the snapshot, in order
        Json snapshot;            // null: none
        std::vector<std::string> missed_ids;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"numbered in order",
         {record("1", "running"), record("2", "running", "1"), record("3", "running", "2")},
         nullptr,
         {"1", "2", "3"},
         {"1", "2", "3"}},
        {"a step's event before its suite and task",
         {record("3", "running", "2")},
         Json::array({record("1", "running"), record("2", "running", "1"), record("3", "running", "2")}),
         {"1", "2", "3"},
         {"1", "2", "3"}},
        {"the parent not missed: the child alone",
         {record("3", "running", "2")},
         Json::array({record("1", "running"), record("2", "running", "1"), record("3", "running", "2")}),
         {"3"},
         {"3"}},
        {"two children before their parent",
         {record("4", "running", "2"), record("3", "running", "2")},
         Json::array({record("2", "running"), record("3", "running", "2"), record("4", "running", "2")}),
         {"4", "3", "2"},
         {"2", "4", "3"}},
        {"parents that go round are each sent once",
         {record("a", "running", "b"), record("b", "running", "a"), record("c", "running", "c")},
         nullptr,
         {"a", "b", "c"},
         {"b", "a", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeptTestSuite fresh;
        for (const auto& event : c.events) fresh.apply(event);
        if (!c.snapshot.is_null()) fresh.snapshot(c.snapshot);
        MissedSections each{"/liveview"};
        SectionsBehind behind;
        for (const auto& id : c.missed_ids) {
            const auto serial = fresh.serial_of(record(id, "running"));
            ASSERT_TRUE(serial);
            each.miss(behind, *serial, nullptr, 0);
        }
        std::vector<Json> got;
        while (auto message = each.next(behind, fresh)) got.push_back(carried(*message));
        EXPECT_EQ(ids(got), c.expected);
        EXPECT_EQ(each.size(), 0u);
    }
}

TEST(SectionsBehind, TakesLowestFirstAcrossWordsAndNotesEachOnce) {
    SectionsBehind behind;
    for (std::size_t serial : {200u, 3u, 64u, 3u}) behind.add(serial);
    EXPECT_FALSE(behind.add(64));
    EXPECT_EQ(behind.size(), 3u);
    EXPECT_EQ(behind.first(), 3u);
    EXPECT_TRUE(behind.take(3));
    EXPECT_FALSE(behind.take(3));
    behind.add(1);                // below where it was taking
    EXPECT_TRUE(behind.take(64)); // out of order
    std::vector<std::size_t> order;
    while (auto serial = behind.first()) {
        behind.take(*serial);
        order.push_back(*serial);
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 200}));
    EXPECT_TRUE(behind.empty());
    EXPECT_FALSE(behind.contains(200));
}

} // namespace
} // namespace tevik::log::commands
