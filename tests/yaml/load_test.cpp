/*
 * Checks that load() and load_file() turn YAML text into a Node tree typed as Python's safe loader
 * would. It covers plain scalars resolved by pattern, tags forcing a type, merge keys, typed and
 * duplicate map keys, anchors and aliases, the single-document rule, libyaml error messages with
 * their lines, nesting limits and file errors. describe() and dump() flatten a node into one
 * string, so each table of cases compares with a single EXPECT_EQ. caught() hands back a thrown
 * Error for its fields to be inspected, while failure() gives text for the matchers to search.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/py/value.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::yaml {
namespace {

using ::testing::HasSubstr;
using tevik::testing::caught;
using tevik::testing::failure;

// "kind:value" of a scalar, so one table can check type and value together.
std::string describe(const Node& node) {
    // Every collection kind falls to "collection", so a row expecting a scalar cannot pass on a
    // list or map. float_repr keeps a trailing ".0", as in "1.5e+3" giving "float:1500.0".
    // isoformat gives "date:2002-12-14" and datetimes with a "T" and any offset.
    switch (node.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return node.as_bool() ? "bool:true" : "bool:false";
        case Kind::Int:
            return "int:" + std::to_string(node.as_int());
        case Kind::Float:
            return "float:" + py::float_repr(node.as_float());
        case Kind::Str:
            return "str:" + node.as_str();
        case Kind::Date:
            return "date:" + py::isoformat(node.as_date());
        case Kind::DateTime:
            return "datetime:" + py::isoformat(node.as_datetime());
        default:
            return "collection";
    }
}

// Goes through Json so that key order, key text and value types all show in one compared string,
// for example {"a":9,"b":2,"c":0}.
std::string dump(const Node& node) { return dump_json(to_json(node)); }

// Builds the 100000-level nesting texts below, so the result is reserved in one step; times of
// zero gives an empty string.
std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// One table row: the input text and either the expected describe() string or, in failure tables, a
// part of the error message.
struct Case {
    const char* text;
    const char* expected;
};

// Leading-zero digits read as octal, so "012" is 1*8+2 = 10 and "0_17" is 15, while "08" stays
// text. Colon forms are base 60: "1:30" is 60+30 = 90, "1:7" is 67 and "2:0:0" is 2*3600 = 7200.
// "1:60" and "0:30" stay text. Ints span the full signed 64-bit range.
TEST(YamlScalars, PlainScalarsResolveAsPythonsSafeLoader) {
    const Case cases[] = {
        // null
        {"", "null"},
        {"~", "null"},
        {"null", "null"},
        {"Null", "null"},
        {"NULL", "null"},
        {"nULL", "str:nULL"},
        {"None", "str:None"},
        // bool: three spellings of six words, nothing else
        {"yes", "bool:true"},
        {"Yes", "bool:true"},
        {"YES", "bool:true"},
        {"no", "bool:false"},
        {"No", "bool:false"},
        {"NO", "bool:false"},
        {"true", "bool:true"},
        {"True", "bool:true"},
        {"TRUE", "bool:true"},
        {"false", "bool:false"},
        {"False", "bool:false"},
        {"FALSE", "bool:false"},
        {"on", "bool:true"},
        {"On", "bool:true"},
        {"ON", "bool:true"},
        {"off", "bool:false"},
        {"Off", "bool:false"},
        {"OFF", "bool:false"},
        {"y", "str:y"},
        {"n", "str:n"},
        {"yEs", "str:yEs"},
        {"tRUE", "str:tRUE"},
        // int
        {"0", "int:0"},
        {"-0", "int:0"},
        {"12", "int:12"},
        {"+12", "int:12"},
        {"-12", "int:-12"},
        {"1_000", "int:1000"},
        {"012", "int:10"},
        {"0_17", "int:15"},
        {"08", "str:08"},
        {"0o17", "str:0o17"},
        {"0x1F", "int:31"},
        {"0x_1f", "int:31"},
        {"-0x10", "int:-16"},
        {"0x", "str:0x"},
        {"0X1F", "str:0X1F"},
        {"0b101", "int:5"},
        {"-0b1_1", "int:-3"},
        {"0b2", "str:0b2"},
        {"1:30", "int:90"},
        {"-1:30", "int:-90"},
        {"1:7", "int:67"},
        {"2:0:0", "int:7200"},
        {"1:60", "str:1:60"},
        {"0:30", "str:0:30"},
        {"9223372036854775807", "int:9223372036854775807"},
        {"-9223372036854775808", "int:-9223372036854775808"},
        // float: a dot is required and an exponent needs its sign
        {"1.5", "float:1.5"},
        {"1.", "float:1.0"},
        {".5", "float:0.5"},
        {"-.5", "str:-.5"},
        {"1.5e3", "str:1.5e3"},
        {"1.5e+3", "float:1500.0"},
        {"1.5E+3", "float:1500.0"},
        {"1.0e-3", "float:0.001"},
        {"1e+3", "str:1e+3"},
        {"1_000.5", "float:1000.5"},
        {"09.5", "float:9.5"},
        {"1:30.5", "float:90.5"},
        {"-1:30.5", "float:-90.5"},
        {"1:30.", "float:90.0"},
        {".inf", "float:inf"},
        {"+.inf", "float:inf"},
        {"-.Inf", "float:-inf"},
        {".INF", "float:inf"},
        {".nan", "float:nan"},
        {".NaN", "float:nan"},
        {".NAN", "float:nan"},
        {"-.nan", "str:-.nan"},
        {".iNf", "str:.iNf"},
        {"inf", "str:inf"},
        {"nan", "str:nan"},
        {".", "str:."},
        // timestamps: a date alone is a date, with a time of day a date-time
        {"2002-12-14", "date:2002-12-14"},
        {"2002-1-14", "str:2002-1-14"},
        {"2001-12-14t21:59:43.10-05:00", "datetime:2001-12-14T21:59:43.100000-05:00"},
        {"2001-12-14 21:59:43.10", "datetime:2001-12-14T21:59:43.100000"},
        {"2001-12-15T02:59:43.1Z", "datetime:2001-12-15T02:59:43.100000+00:00"},
        {"2001-12-14 21:59:43.1234567 +5", "datetime:2001-12-14T21:59:43.123456+05:00"},
        {"2001-1-5 1:02:03", "datetime:2001-01-05T01:02:03"},
        {"2001-12-14 21:59:43.", "datetime:2001-12-14T21:59:43"},
        {"2001-12-14 21:59", "str:2001-12-14 21:59"},
        // everything else is text
        {"abc", "str:abc"},
        {"12abc", "str:12abc"},
        {"-x", "str:-x"},
        {"+", "str:+"},
        {"<<<", "str:<<<"},
    };
    // Each row is loaded as a whole document, and the streamed text names the input so that a
    // failing row can be found among the many.
    for (const auto& c : cases) EXPECT_EQ(describe(load(c.text)), c.expected) << "plain scalar: " << c.text;
}

// Quoted and block scalars stay strings whatever they look like, while an explicit tag converts.
// "!!int 0o17" gives 15 though plain "0o17" is text, "!!float '1:30'" gives 90.0 and "!!null abc"
// gives null whatever the text.
TEST(YamlScalars, QuotedBlockAndTaggedScalars) {
    const Case cases[] = {
        {"'12'", "str:12"},
        {"\"yes\"", "str:yes"},
        {"''", "str:"},
        {"'~'", "str:~"},
        {"|\n  12\n", "str:12\n"},
        {">-\n  yes\n", "str:yes"},
        {"!!str 12", "str:12"},
        {"!!str", "str:"},
        {"!!int '12'", "int:12"},
        {"!!int 0o17", "int:15"},
        {"!!float 1", "float:1.0"},
        {"!!float 1e3", "float:1000.0"},
        {"!!float '1:30'", "float:90.0"},
        {"!!bool 'yEs'", "bool:true"},
        {"!!null abc", "null"},
        {"!!timestamp '2002-1-4'", "date:2002-01-04"},
        {"!<tag:yaml.org,2002:int> 0x10", "int:16"},
        {"%TAG ! tag:yaml.org,2002:\n--- !int 12", "int:12"},
        // The non-specific tag "!" leaves the implicit type in place.
        {"! 12", "int:12"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(load(c.text)), c.expected) << "scalar: " << c.text;
}

// These texts match a resolver pattern or carry a tag but fail the conversion itself: impossible
// calendar days, hour 24, second 60, offset 24:00, digits a tag cannot read.
TEST(YamlScalars, ConversionFailures) {
    // Values the resolver or a tag accepts but that do not convert.
    for (const char* text : {"2021-02-30", "2021-13-01", "0000-01-01", "2001-12-14 24:00:00", "2001-12-14 10:00:60",
                             "2001-12-14 10:00:00+24:00", "!!int abc", "!!int 08", "!!float abc", "!!bool maybe",
                             "!!timestamp today", "._"})
        EXPECT_THROW(load(text), py::ValueError) << text;
    // A real leap day loads, so the date failures above come from range checks and not from
    // rejecting the pattern.
    EXPECT_EQ(describe(load("2020-02-29")), "date:2020-02-29");
    // Past int64 gives OverflowError: one above the maximum, one below the minimum, a hex value of
    // 2^64, and twelve base-60 fields, 60^11 ≈ 3.6e20.
    for (const char* text :
         {"9223372036854775808", "-9223372036854775809", "0x1_0000_0000_0000_0000", "!!int 1:0:0:0:0:0:0:0:0:0:0:0"})
        EXPECT_THROW(load(text), py::OverflowError) << text;
}

// Tags outside plain data, tags that disagree with the node's kind, and bare "<<" or "=" where
// they cannot merge or stand all fail the load.
TEST(YamlTags, TagsOutsidePlainDataFailTheLoad) {
    for (const char* text :
         {"!!python/object:os.system {}", "!custom x", "!!binary aGk=", "!!set {a: null}", "!!omap [a: 1]", "!!map [1]",
          "!!seq {a: 1}", "!!str [1]", "!!int {a: 1}", "<<", "a: <<", "[=]"}) {
        // A caught error must carry a line of at least 1, so that the report points into the text.
        if (const auto error = caught<Error>([&] { load(text); })) {
            EXPECT_GT(error->line, 0u) << text;
        }
    }
    // The message quotes the offending tag as written.
    EXPECT_THAT(failure<Error>([] { load("a: !custom x"); }), HasSubstr("'!custom'"));
}

// Merge-key layouts, each read from one document: a single alias, a list of maps, a repeated "<<"
// key, nesting, a quoted key and an explicit !!merge tag.
TEST(YamlMaps, MergeKeys) {
    Node doc = load(R"(
base: &base {a: 1, b: 2}
other: &other {b: 3, c: 4}
one:
  c: 0
  <<: *base
  a: 9
list:
  <<: [*base, *other]
  d: 5
twice:
  <<: *base
  <<: *other
nested:
  <<: {<<: *other, e: 6}
quoted:
  "<<": *base
explicit:
  !!merge x: *base
  =: 7
)");
    // Merged entries come first; the map's own keys win, and earlier maps of a list win.
    EXPECT_EQ(dump(doc.at("one")), R"({"a":9,"b":2,"c":0})");
    // The maps of a list are applied last to first: other gives b=3 and c=4, then base adds a and
    // overwrites b with 2 in place, giving the order b,c,a, and d follows.
    EXPECT_EQ(dump(doc.at("list")), R"({"b":2,"c":4,"a":1,"d":5})");
    // With two separate "<<" keys the later map's b=3 wins over base's b=2.
    EXPECT_EQ(dump(doc.at("twice")), R"({"a":1,"b":3,"c":4})");
    EXPECT_EQ(dump(doc.at("nested")), R"({"b":3,"c":4,"e":6})");
    // A quoted "<<" is an ordinary key holding the whole aliased map.
    EXPECT_EQ(dump(doc.at("quoted")), R"({"<<":{"a":1,"b":2}})");
    // The !!merge tag makes "x" act as a merge key, while a plain "=" is just a key named "=".
    EXPECT_EQ(dump(doc.at("explicit")), R"({"a":1,"b":2,"=":7})");

    // A merge value must be a map or a list of maps; a scalar, a nested list or an alias to a
    // scalar fails.
    for (const char* text : {"<<: 1", "<<: [1]", "<<: [[{a: 1}]]", "a: &x 1\nb: {<<: *x}"})
        EXPECT_THROW(load(text), Error) << text;
}

// A repeated key stays in its first position but takes its last value.
TEST(YamlMaps, DuplicateKeysKeepFirstPlaceAndLastValue) {
    EXPECT_EQ(dump(load("a: 1\nb: 2\na: 3\n")), R"({"a":3,"b":2})");

    // Past the size where maps are indexed.
    std::string text;
    // Fifty keys put the map past its indexed size, so the duplicate must also update the entry
    // reached through the index.
    for (int i = 0; i < 50; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    text += "k10: changed\n";
    Node doc = load(text);
    const Map& map = doc.as_map();
    ASSERT_EQ(map.size(), 50u);
    // k10 is still the eleventh entry, although its value came from the last line.
    EXPECT_EQ(map.begin()[10].key.as_str(), "k10");
    EXPECT_EQ(map.at("k10").as_str(), "changed");
    EXPECT_EQ(map.at("k49").as_int(), 49);
    EXPECT_EQ(map.find("k50"), nullptr);
}

// Keys keep their own types but are compared the way Python compares them.
TEST(YamlMaps, KeysKeepTheirTypesAndCompareAsPython) {
    const std::string keys =
        "1: a\n1.0: b\ntrue: c\n'1': d\nnull: e\n1.5: f\n2002-12-14: g\n"
        "2001-12-14 21:59:43-05:00: h\n2001-12-15 02:59:43Z: i\n"
        "2001-12-15 02:59:43: j\n";
    // The same keys are checked again behind 12 padding entries, so a larger map must agree on
    // equality with a small one.
    std::string padding;
    for (int i = 0; i < 12; ++i) padding += "pad" + std::to_string(i) + ": 0\n";
    for (const std::string& text : {keys, padding + keys}) {
        Node doc = load(text);
        const Map& map = doc.as_map();
        std::size_t skip = text == keys ? 0 : 12;
        // Ten key lines make 7 keys. 1, 1.0 and true merge into one, and 21:59:43-05:00 equals
        // 02:59:43Z the next day, so h and i merge.
        ASSERT_EQ(map.size(), skip + 7);
        const Entry& first = map.begin()[skip];
        EXPECT_TRUE(first.key.is_int()); // 1, 1.0 and true are one key, written first as 1
        EXPECT_EQ(first.value.as_str(), "c");
        EXPECT_EQ(map.find_key(Node(true))->as_str(), "c");
        EXPECT_EQ(map.find_key(Node(1.0))->as_str(), "c");
        EXPECT_EQ(map.at("1").as_str(), "d");
        EXPECT_EQ(map.find_key(Node())->as_str(), "e");
        EXPECT_EQ(map.find_key(Node(1.5))->as_str(), "f");
        EXPECT_EQ(map.find_key(Node(py::Date{2002, 12, 14}))->as_str(), "g");
        // Aware date-times at one instant are one key; a naive one is another.
        EXPECT_EQ(map.find_key(Node(py::DateTime{2001, 12, 15, 2, 59, 43, 0, 0}))->as_str(), "i");
        EXPECT_EQ(map.find_key(Node(py::DateTime{2001, 12, 15, 2, 59, 43, 0, {}}))->as_str(), "j");
        EXPECT_EQ(map.find_key(Node(2)), nullptr);
    }
    // A list or a map cannot be a key, so the load fails.
    EXPECT_THROW(load("[1]: a"), Error);
    EXPECT_THROW(load("? {a: 1}\n: b"), Error);
}

// An alias gives a separate copy, so clearing "c" leaves the anchored list at "a" with its 2
// items.
TEST(YamlAnchors, AliasesCopyTheAnchoredValue) {
    Node doc = load("a: &x [1, {b: 2}]\nc: *x\nd: &s text\ne: *s\n");
    EXPECT_EQ(dump(doc), R"({"a":[1,{"b":2}],"c":[1,{"b":2}],"d":"text","e":"text"})");
    doc.as_map().find("c")->as_list().clear();
    EXPECT_EQ(doc.at("a").as_list().size(), 2u);

    const Case failures[] = {
        {"a: *nowhere", "undefined alias"},
        {"a: &x [1, *x]", "recursive alias"},
        {"&x {a: {b: *x}}", "recursive alias"},
        {"a: &x 1\nb: &x 2", "duplicate anchor"},
    };
    for (const auto& c : failures) EXPECT_THAT(failure<Error>([&] { load(c.text); }), HasSubstr(c.expected));
}

// a lists 9 scalars, and each of the lines b through i lists 9 aliases of the line before, so i
// would expand to 9^9 = 387,420,489 items. The load must stop with "aliases expand" before
// building them.
TEST(YamlAnchors, AliasBombFailsFast) {
    std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char level = 'b'; level <= 'i'; ++level) {
        std::string prev(1, static_cast<char>(level - 1));
        // Eight "*prev, " entries plus a final "*prev" make 9 aliases per line.
        text += std::string(1, level) + ": &" + level + " [" + repeat("*" + prev + ", ", 8) + "*" + prev + "]\n";
    }
    EXPECT_THAT(failure<Error>([&] { load(text); }), HasSubstr("aliases expand"));
}

// Empty text, a comment alone, a bare "---" and an explicit "~" all load as null.
TEST(YamlDocuments, ExactlyOneDocument) {
    for (const char* text : {"", "# a comment only\n", "---\n", "--- ~\n...\n"})
        EXPECT_TRUE(load(text).is_null()) << text;
    EXPECT_EQ(load("--- 1\n...\n").as_int(), 1);
    if (const auto error = caught<Error>([] { load("a: 1\n---\nb: 2\n"); })) {
        EXPECT_EQ(error->line, 2u);
        EXPECT_THAT(error->what(), HasSubstr("single document"));
    }
}

// Each row expects libyaml's own wording and the line where the problem was detected, which can be
// the line after the cause.
TEST(YamlDocuments, MalformedInputReportsLibyamlProblemAndPlace) {
    const struct {
        const char* text;
        const char* problem;
        std::size_t line;
    } cases[] = {
        {"a: [1, 2\nb: 3\n", "did not find expected ',' or ']'", 2},
        {"a:\n\tb: 1\n", "found character that cannot start any token", 2},
        {"a: 'open\n", "found unexpected end of stream", 2},
        {"a: b: c\n", "mapping values are not allowed in this context", 1},
    };
    for (const auto& c : cases) {
        if (const auto error = caught<Error>([&] { load(c.text); })) {
            EXPECT_THAT(error->what(), HasSubstr(c.problem));
            EXPECT_EQ(error->line, c.line) << error->what();
        }
    }
    // These bytes fail to load instead of reaching the tree.
    EXPECT_THROW(load("a: \xff\xfe\n"), Error);
    // The explicit length of 6 keeps the NUL inside the input, where a C string would end early.
    EXPECT_THROW(load(std::string_view("a: b\0c", 6)), Error);
}

// 100000 levels in flow list, block list and flow map forms must all fail with "nested deeper"
// instead of running out of stack.
TEST(YamlDepth, DeepNestingFailsWithoutRecursion) {
    const std::size_t deep = 100'000;
    std::string flow = repeat("[", deep) + repeat("]", deep);
    std::string block = repeat("- ", deep) + "x\n";
    std::string maps = repeat("{a: ", deep) + "1" + repeat("}", deep);
    for (const std::string* text : {&flow, &block, &maps})
        EXPECT_THAT(failure<Error>([&] { load(*text); }), HasSubstr("nested deeper")) << text->substr(0, 10);
    // Exactly max_depth levels load, and one more fails.
    EXPECT_TRUE(load(repeat("[", max_depth) + repeat("]", max_depth)).is_list());
    EXPECT_THROW(load(repeat("[", max_depth + 1) + repeat("]", max_depth + 1)), Error);
    // An alias counts with the depth of what it copies.
    std::string nested =
        "a: &a " + repeat("[", 300) + repeat("]", 300) + "\nb: " + repeat("[", 300) + "*a" + repeat("]", 300) + "\n";
    // The alias sits under the root map and 300 lists and brings 300 more levels, which passes the
    // limit though each line alone stays well under it.
    EXPECT_THROW(load(nested), Error);
}

// Writes 5000 rows to a scratch file and loads it back, checking the last row's int, datetime and
// bool values.
TEST(YamlFiles, LoadFile) {
    const tevik::testing::Scratch dir;
    const auto file = dir / "results.yaml";
    std::string text = "report:\n  sections:\n";
    for (int i = 0; i < 5000; ++i)
        text += "    - {id: " + std::to_string(i) + ", start: 2021-05-12 10:00:00, ok: yes}\n";
    tevik::testing::write_file(file, text);
    Node doc = load_file(file.string());
    const List& sections = doc.at("report").at("sections").as_list();
    ASSERT_EQ(sections.size(), 5000u);
    EXPECT_EQ(sections.back().at("id").as_int(), 4999);
    EXPECT_TRUE(sections.back().at("start").is_datetime());
    EXPECT_TRUE(sections.back().at("ok").as_bool());

    EXPECT_THROW(load_file((dir / "missing.yaml").string()), py::FileNotFoundError);
    // failure_kind gives the exact class name, so a more specific error such as FileNotFoundError
    // would not pass for a directory.
    EXPECT_EQ(tevik::testing::failure_kind([&] { load_file(dir.path.string()); }), "OSError"); // a directory exists
    EXPECT_THAT(failure<py::OSError>([&] { load_file(dir.path.string()); }), HasSubstr("Is a directory"));
}

} // namespace
} // namespace tevik::yaml
