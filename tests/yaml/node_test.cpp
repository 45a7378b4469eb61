/*
 * Checks how a loaded Node is used: accessors that throw py::TypeError on the wrong kind, KeyError
 * for a missing key, Python truthiness, int and float addition and subtraction with overflow
 * checks, and round trips through Json. Json output writes keys and special floats the way
 * Python's json writer does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/failure.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::yaml {
namespace {

TEST(YamlNode, AccessorsCheckTheKind) {
    Node doc = load("name: x\ncount: 3\nflag: true\nitems: [a, b]\n");
    EXPECT_EQ(doc.at("name").as_str(), "x");
    EXPECT_EQ(doc.find("count")->as_int(), 3);
    EXPECT_EQ(doc.find("nothing"), nullptr);
    // Each as_* accessor checks the kind and throws TypeError instead of converting.
    EXPECT_THROW(doc.at("name").as_int(), py::TypeError);
    // A bool is not accepted by as_int, although add() below treats bools as ints.
    EXPECT_THROW(doc.at("flag").as_int(), py::TypeError); // a bool is not an int here
    EXPECT_THROW(doc.at("count").as_float(), py::TypeError);
    EXPECT_THROW(doc.at("items").as_map(), py::TypeError);

    // The KeyError message quotes the missing key.
    EXPECT_FAILS_WITH(doc.at("missing"), py::KeyError, "'missing'");
    EXPECT_THROW(doc.at("items").at("a"), py::TypeError);
    // at() on a list or on null throws TypeError; find() on a string does too.
    EXPECT_THROW(Node().at("a"), py::TypeError);
    EXPECT_THROW(doc.at("name").find("a"), py::TypeError);

    std::string keys;
    for (const auto& entry : doc.as_map()) keys += entry.key.as_str() + ",";
    EXPECT_EQ(keys, "name,count,flag,items,");
    std::string items;
    for (const auto& item : doc.at("items").as_list()) items += item.as_str();
    EXPECT_EQ(items, "ab");
}

TEST(YamlValues, TruthAsPythonTestsIt) {
    const std::pair<const char*, bool> cases[] = {
        {"~", false},  {"false", false}, {"0", false},     {"0.0", false},       {"''", false},
        {"[]", false}, {"{}", false},    {"true", true},   {"-1", true},         {".nan", true},
        {"' '", true}, {"[0]", true},    {"{a: ~}", true}, {"2021-05-04", true}, {"2021-05-04 00:00:00", true},
    };
    // Truth follows Python: zero, empty and null are false, while NaN, a single space and every
    // date or date-time are true.
    for (const auto& [text, expected] : cases) EXPECT_EQ(truthy(load(text)), expected) << text;
}

TEST(YamlValues, NumbersAddAndSubtractAsPython) {
    const struct {
        const char *a, *b, *sum, *difference; // JSON texts of a + b and a - b
    } cases[] = {
        {"3", "1", "4", "2"},           {"true", "true", "2", "0"}, // bools count as ints
        {"1", "0.5", "1.5", "0.5"},                                 // a float makes a float
        {"1.5", "false", "1.5", "1.5"}, {"9223372036854775806", "1", "9223372036854775807", "9223372036854775805"},
    };
    for (const auto& c : cases) {
        // Both operands come from load(), so their kinds are resolved the way a YAML file would
        // give them.
        EXPECT_EQ(to_json(add(load(c.a), load(c.b))).dump(), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(to_json(subtract(load(c.a), load(c.b))).dump(), c.difference) << c.a << " - " << c.b;
    }
    // An int result outside int64 throws OverflowError instead of wrapping.
    EXPECT_THROW(add(Node(std::int64_t{9223372036854775807}), Node(1)), py::OverflowError);
    EXPECT_THROW(subtract(Node(std::numeric_limits<std::int64_t>::min()), Node(1)), py::OverflowError);
    // The message names the operand types, for example 'int' and 'str'.
    EXPECT_FAILS_WITH(add(Node(1), Node("2")), py::TypeError, "unsupported operand type(s) for +: 'int' and 'str'");
    EXPECT_THROW(subtract(Node(), Node(1)), py::TypeError);
    EXPECT_THROW(add(Node(1), load("2021-05-04")), py::TypeError);
}

TEST(YamlJson, ToJsonWritesDatesAsTextAndKeysAsPythonsWriter) {
    Node doc = load(R"(
1: int
false: bool
null: none
1.5: float
1.0e+20: big float
2002-12-14: date
2001-12-14 21:59:43.10 -05:00: aware
when: 2001-12-14 21:59:43.10
day: 2002-12-14
nan: .nan
inf: -.inf
ratio: 75.0
)");
    Json json = to_json(doc);
    // Keys become text as Python writes them: false becomes "false", null becomes "null" and
    // 1.0e+20 becomes "1e+20". The NaN and -inf values dump as null.
    EXPECT_EQ(dump_json(json),
              R"({"1":"int","false":"bool","null":"none","1.5":"float","1e+20":"big float",)"
              R"("2002-12-14":"date","2001-12-14T21:59:43.100000-05:00":"aware",)"
              R"("when":"2001-12-14T21:59:43.100000","day":"2002-12-14","nan":null,"inf":null,"ratio":75.0})");
    // In the Json tree NaN is still a float; only the dumped text writes null, and 75.0 keeps its
    // float kind.
    EXPECT_TRUE(json["nan"].is_number_float());
    EXPECT_TRUE(std::isnan(json["nan"].get<double>()));
    EXPECT_TRUE(json["ratio"].is_number_float());
}

TEST(YamlJson, FromJsonKeepsOrderAndTypes) {
    Json json = Json::parse(R"({"b": 1, "a": [1.0, "x", null, true, {"c": 18446744073709551}], "report": {}})");
    Node node = from_json(json);
    // The round trip gives equal Json, with "b" kept before "a" and 1.0 still a float.
    EXPECT_EQ(to_json(node), json);
    EXPECT_TRUE(node.at("a").as_list()[0].is_float());
    EXPECT_EQ(node.as_map().begin()->key.as_str(), "b");

    // 2^64-1 is beyond int64, so conversion throws OverflowError; 100000 levels of nesting give
    // ValueError.
    EXPECT_THROW(from_json(Json::parse("18446744073709551615")), py::OverflowError);
    const std::size_t deep = 100'000;
    Json nested = Json::parse(std::string(deep, '[') + std::string(deep, ']'));
    EXPECT_THROW(from_json(nested), py::ValueError);
}

} // namespace
} // namespace tevik::yaml
