#include "tevik/py/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/failure.hpp"

namespace {

using tevik::Json;

TEST(JsonText, WrittenAsTheLibraryWritesIt) {
    const std::string long_text = std::string(100, 'a') + "\"" + std::string(13, 'b') + "\\" + std::string(9, 'c');
    const Json values[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        75.0,
        -0.0,
        1e15,
        1e16,
        1.5e-7,
        0.1,
        -123.456,
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        "",
        "plain text of some length, longer than one word",
        "quote \" backslash \\ slash / tab \t new line \n return \r",
        "controls \x01\x08\x0c\x1f and delete \x7f",
        "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80",
        "bad \xff byte, cut \xc3",
        "surrogate \xed\xa0\x80 and overlong \xc0\xaf",
        long_text,
        Json::object(),
        Json::array(),
        Json{{"b", 1}, {"a", {1, 2.5, "x"}}, {"k\"ey\n", Json::object()}, {"\xff", nullptr}},
        Json::array({Json::array(), Json::object(), Json::array({Json::array()})}),
    };
    for (const auto& value : values) {
        const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(tevik::dump_json(value), expected) << expected;
        std::string appended = "prefix ";
        tevik::append_json(appended, value);
        EXPECT_EQ(appended, "prefix " + expected);
    }
}

} // namespace

namespace tevik::py {
namespace {

TEST(FindKey, GivesTheValueInPlaceOrNull) {
    Json record = {{"id", "7"}, {"none", nullptr}};
    ASSERT_NE(find_key(record, "id"), nullptr);
    EXPECT_EQ(*find_key(record, "id"), "7");
    EXPECT_EQ(find_key(record, "id"), &record["id"]); // no copy
    ASSERT_NE(find_key(record, "none"), nullptr);     // present, though null
    EXPECT_EQ(find_key(record, "missing"), nullptr);
    EXPECT_FALSE(record.contains("missing")); // looking never inserts

    *find_key(record, "id") = "8";
    EXPECT_EQ(record["id"], "8");

    const Json list = Json::array({"id"});
    EXPECT_EQ(find_key(list, "id"), nullptr);
    EXPECT_EQ(find_key(Json("id"), "id"), nullptr);
    EXPECT_EQ(find_key(static_cast<const Json*>(nullptr), "id"), nullptr);
    const Json nested = {{"meta", {{"host", "h"}}}};
    EXPECT_EQ(*find_key(find_key(nested, "meta"), "host"), "h");
    EXPECT_EQ(find_key(find_key(nested, "missing"), "host"), nullptr);
}

TEST(KeyAt, MissingKeysAreKeyErrorsWithTheKeysRepr) {
    const Json record = {{"meta", {{"task_id", 1}}}};
    EXPECT_EQ(key_at(key_at(record, "meta"), "task_id"), 1);
    EXPECT_FAILS_WITH(key_at(record, "summary"), KeyError, "'summary'");
    EXPECT_FAILS_WITH(key_at(record, "it's"), KeyError, "\"it's\"");
    EXPECT_FAILS_WITH(key_at(Json::array(), "meta"), TypeError, "'list' object has no attribute 'meta'");
}

} // namespace
} // namespace tevik::py
