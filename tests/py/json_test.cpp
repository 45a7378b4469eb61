#include "tevik/py/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
