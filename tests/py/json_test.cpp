/*
 * Tests that the project's JSON writer and parser agree with the Json library's own. dump_json and
 * append_json must give, byte for byte, what Json::dump writes compactly with invalid UTF-8
 * replaced. parse_json must give the same value as Json::parse, or the same failure text, with and
 * without a nesting bound. The parse tests compare values with same(), which is stricter than ==
 * about number types, key order and a double's bits. find_key and key_at are checked for
 * Python-style lookups: find_key gives a pointer into the record or null, and key_at raises
 * KeyError or TypeError with Python's reprs.
 */
#include "tevik/py/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace {

using tevik::Json;

TEST(JsonText, WrittenAsTheLibraryWritesIt) {
    // The quote comes after 100 plain bytes and the backslash at byte 114, so the writer meets
    // escapes deep inside runs of plain text, not only at the start.
    const std::string long_text = std::string(100, 'a') + "\"" + std::string(13, 'b') + "\\" + std::string(9, 'c');
    // Texts long enough to be measured before they are written: a log's lines with every kind
    // of escape, and one that is no UTF-8.
    std::string log;
    while (log.size() < (1 << 17)) log += "line \"quoted\" \\ \t\x01\x1f h\xc3\xa9 \xe2\x82\xac\r\n";
    // The same log with a final 0xff byte, which is no UTF-8, so the replacement must still happen
    // after more than 128 KiB (1 << 17 bytes) of valid text.
    const std::string bad_log = log + "\xff";
    // Scalars at the edges of each number type, doubles of different lengths and exponents, NaN
    // and infinity, strings with every kind of escape and with bad UTF-8 (a stray 0xff, a cut
    // sequence, an encoded surrogate, an overlong form), and containers, nested or empty, some
    // with keys that need escapes.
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
        log,
        bad_log,
        Json{{"log", log}, {"after", Json::array({1, "two"})}},
        Json::object(),
        Json::array(),
        Json{{"b", 1}, {"a", {1, 2.5, "x"}}, {"k\"ey\n", Json::object()}, {"\xff", nullptr}},
        Json::array({Json::array(), Json::object(), Json::array({Json::array()})}),
    };
    for (const auto& value : values) {
        // Indent -1 is the compact form, false leaves non-ASCII unescaped, and the replace handler
        // writes bad bytes as replacement characters instead of throwing.
        const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(tevik::dump_json(value), expected) << expected;
        // append_json must add to the end of the string and keep what is already there.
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
    // find_key gives a pointer to the value inside the record, or null when the key is absent.
    ASSERT_NE(find_key(record, "id"), nullptr);
    EXPECT_EQ(*find_key(record, "id"), "7");
    EXPECT_EQ(find_key(record, "id"), &record["id"]); // no copy
    ASSERT_NE(find_key(record, "none"), nullptr);     // present, though null
    EXPECT_EQ(find_key(record, "missing"), nullptr);
    EXPECT_FALSE(record.contains("missing")); // looking never inserts

    *find_key(record, "id") = "8";
    // Writing through the pointer from a non-const record changes the record itself.
    EXPECT_EQ(record["id"], "8");

    // Only objects are searched: an array holding the text "id", or the string "id" itself, has no
    // key "id".
    const Json list = Json::array({"id"});
    EXPECT_EQ(find_key(list, "id"), nullptr);
    EXPECT_EQ(find_key(Json("id"), "id"), nullptr);
    // A null pointer gives null, so lookups can be chained without checks in between.
    EXPECT_EQ(find_key(static_cast<const Json*>(nullptr), "id"), nullptr);
    const Json nested = {{"meta", {{"host", "h"}}}};
    // A missing parent gives null for the child as well, instead of failing.
    EXPECT_EQ(*find_key(find_key(nested, "meta"), "host"), "h");
    EXPECT_EQ(find_key(find_key(nested, "missing"), "host"), nullptr);
}

// The KeyError text is the Python repr of the key: single quotes normally, double quotes when the
// key itself holds a single quote. A non-object fails as Python's attribute access on a list does.
TEST(KeyAt, MissingKeysAreKeyErrorsWithTheKeysRepr) {
    const Json record = {{"meta", {{"task_id", 1}}}};
    EXPECT_EQ(key_at(key_at(record, "meta"), "task_id"), 1);
    EXPECT_FAILS_WITH(key_at(record, "summary"), KeyError, "'summary'");
    EXPECT_FAILS_WITH(key_at(record, "it's"), KeyError, "\"it's\"");
    EXPECT_FAILS_WITH(key_at(Json::array(), "meta"), TypeError, "'list' object has no attribute 'meta'");
}

} // namespace
} // namespace tevik::py

// The bound on nesting fails a text where the library's parser with a callback at every value
// fails it (the form it had before), and for the same reason when the text is also malformed.
TEST(ParseJson, FailsNestingPastTheBoundWhereTheCallbackParserDoes) {
    constexpr int kBound = 4;
    // The reference parser calls back at every event and throws ValueError once the depth passes
    // kBound. Library parse errors are rethrown as ValueError with the library's message, and
    // success gives the compact dump.
    const auto callback_parse = [](std::string_view text) {
        const Json::parser_callback_t bounded = [](int depth, Json::parse_event_t, Json&) {
            if (depth > kBound) throw tevik::py::ValueError("JSON nested too deeply");
            return true;
        };
        try {
            return Json::parse(text, bounded).dump();
        } catch (const Json::exception& error) {
            throw tevik::py::ValueError(error.what());
        }
    };
    // Texts at the bound and one past it, for arrays, objects and empty containers, plus deep
    // nesting mixed with another fault: garbage after or before it, brackets inside strings, an
    // unclosed array, an empty text. Whichever fault the reference meets first decides the
    // expected message.
    const std::string texts[] = {
        "[[[[1]]]]",
        "[[[[[1]]]]]",
        "[[[[[]]]]]",
        "[[[[[[]]]]]]",
        "[[[[{}]]]]",
        "[[[[{\"a\":1}]]]]",
        "{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}",
        "{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":0}}}}}",
        "[[[[[1]]]]] x",
        "[x [[[[[1]]]]]]",
        "[\"[[[[[[\", [[[1]]]]",
        "[[[[[1]]]]",
        "1",
        "\"[[[[[[[[\"",
        "",
        "[[[[\"\\\"[[[[[\"]]]]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // failure_description is empty on success, otherwise the failure's text. The two texts
        // must be equal, so parse_json must stop for the same reason the callback parser stops,
        // not merely fail.
        const std::string expected = tevik::testing::failure_description([&] { callback_parse(text); });
        EXPECT_EQ(tevik::testing::failure_description([&] { tevik::parse_json(text, kBound); }), expected);
        // Values are compared only when the reference succeeded.
        if (expected.empty()) {
            EXPECT_EQ(tevik::parse_json(text, kBound).dump(), callback_parse(text));
        }
    }
}

// Whether two values are the same to the last detail: types (an unsigned 1 is no signed 1),
// key order, and a double's bits.
bool same(const Json& a, const Json& b) {
    // Comparing types first keeps unsigned 1, signed 1 and 1.0 apart.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Object entries are walked in both values at once, so the same keys in a different order
        // count as different. The equal sizes checked above keep y in range.
        for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y)
            if (x.key() != y.key() || !same(x.value(), y.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float())
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    // Strings, booleans, integers and null compare with the library's ==.
    return a == b;
}

// The value, or the failure, that the library's parser gives, whatever road the parse takes.
TEST(ParseJson, GivesWhatTheLibrarysParserGives) {
    // The failure text is "ValueError: " followed by the library's message, which is the form
    // parse_json's failures must describe.
    const auto library = [](std::string_view text) -> std::pair<Json, std::string> {
        try {
            return {Json::parse(text), ""};
        } catch (const Json::exception& error) {
            return {Json(), "ValueError: " + std::string(error.what())};
        }
    };
    const auto check = [&](std::string_view text) {
        SCOPED_TRACE(std::string(text));
        const auto [value, failure] = library(text);
        Json ours;
        // The value and the failure are checked together: a text the library rejects must fail
        // with the same message, and one it accepts must not fail.
        EXPECT_EQ(tevik::testing::failure_description([&] { ours = tevik::parse_json(text); }), failure);
        if (failure.empty()) {
            EXPECT_TRUE(same(ours, value)) << ours.dump() << " for " << value.dump();
        }
    };
    // Each text is checked for both outcome and value, so malformed ones must also fail with the
    // library's exact message.
    const std::string texts[] = {
        // Numbers: unsigned, signed when negative, doubles, and past 64 bits.
        "0",
        "-0",
        "7",
        "-7",
        "1.5",
        "-0.0",
        "1e3",
        "1E+3",
        "2.5e-3",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "0.1",
        "123456789.123456789",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "0x10",
        "NaN",
        "Infinity",
        "1.5e3.2",
        // Text: escapes, past ASCII, control characters, and bad UTF-8.
        R"("")",
        R"("a\"b\\c\/d\b\f\n\r\t")",
        R"("\u00e9\ud83d\ude00")",
        "\"caf\xc3\xa9\"",
        "\"\xff\"",
        "\"a\x01\"",
        R"("\x")",
        R"("\ud800")",
        "\"unterminated",
        "\"\x7f\"",
        // Structure: blanks, empty containers, a key given twice, trailing commas, leftovers.
        " \t\r\n{ \"a\" : [ 1 , { } , [ ] , null , true , false ] }\n ",
        R"({"k":1,"k":2,"j":3})",
        R"({"k":{"x":1},"k":[2]})",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[1] [2]",
        "",
        " ",
        "nul",
        "truex",
        "\xef\xbb\xbf{}",
        "{}//",
        "[[[[[[[[[[]]]]]]]]]]",
        // An event line as the job reporter sends it.
        R"({"op":"event","event":{"event":"stop_section","seq_num":31,"parent_seq_num":2,"type":"TestCase","name":"test_bgp","fullid":null,"starttime":"2024-05-12T10:01:00.250000","stoptime":"2024-05-12T10:02:00","runtime":59.75,"result":{"value":"passed","reason":null,"data":{"routes":12}},"xref":{"file":"/srv/regression/x.py","line":60},"logs":{"file":"TaskLog.Task-1","begin":1024,"size":-1}}})",
    };
    for (const std::string& text : texts) check(text);
    // Many generated values, each as the library writes it and with blanks between its tokens.
    std::mt19937 random(7);
    // Containers are generated only below depth 4. From there on random() % 6 picks only scalars,
    // so values nest at most five levels. Above that, cases 6 and 7 give objects and 8 gives
    // arrays.
    const std::function<Json(int)> generate = [&](int depth) -> Json {
        switch (random() % (depth < 4 ? 9 : 6)) {
            case 0:
                return nullptr;
            case 1:
                return random() % 2 == 0;
            case 2:
                // random() gives 32 bits. Subtracting 0, 2^31 or 2^32 times 1 spreads values from
                // -2^32 up to 2^32 - 1. For example, 5 with a multiplier of 2 gives 5 - 2^32.
                return static_cast<std::int64_t>(random()) - (1LL << 31) * static_cast<std::int64_t>(random() % 3);
            case 3:
                // Any 64-bit pattern, so NaN, infinities, subnormals and negative zero all occur.
                return std::bit_cast<double>((static_cast<std::uint64_t>(random()) << 32) | random());
            case 4:
                // A 32-bit value shifted by up to 32 bits, up to 2^64 - 2^32, which passes the
                // int64 range.
                return static_cast<std::uint64_t>(random()) << (random() % 33);
            case 5: {
                std::string text;
                for (std::size_t n = random() % 12; n > 0; --n)
                    text += static_cast<char>(random() % 16 == 0 ? random() % 0x90 : 0x20 + random() % 0x5f);
                return text;
            }
            case 6:
            case 7: {
                Json object = Json::object();
                for (std::size_t n = random() % 5; n > 0; --n)
                    object[std::string(1, static_cast<char>('a' + random() % 4))] = generate(depth + 1);
                return object;
            }
            default: {
                Json array = Json::array();
                for (std::size_t n = random() % 5; n > 0; --n) array.push_back(generate(depth + 1));
                return array;
            }
        }
    };
    for (int n = 0; n < 2000; ++n) {
        const Json value = generate(0);
        // The compact text has no blanks, while the indented form below adds tabs and new lines
        // between tokens.
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        check(text);
        check(value.dump(1, '\t', false, Json::error_handler_t::replace));
    }
}
