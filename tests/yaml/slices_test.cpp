// A large sequence loaded in pieces side by side: whatever the text, the pieces give load()'s
// tree, or give way to load() itself.
#include "tevik/yaml/slices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/failure.hpp"
#include "tevik/yaml/yaml.hpp"

namespace tevik::yaml {
namespace {

using tevik::testing::failure;

constexpr std::string_view kKeys[] = {"report", "tasks"};

std::string dump(const Node& node) { return dump_json(to_json(node)); }

// What the pieces of `text` give: the joined tree, or why they give none ("not cut", "the
// skeleton failed", "a piece failed", "not joined").
struct Apart {
    std::optional<Node> tree;
    std::string none;
};

Apart load_apart(std::string_view text, std::size_t parts = 3) {
    auto cut = slice(text, kKeys, parts);
    if (!cut) return {std::nullopt, "not cut"};
    Node skeleton;
    try {
        skeleton = load(cut->skeleton);
    } catch (const py::Exception&) {
        return {std::nullopt, "the skeleton failed"};
    }
    std::vector<List> pieces;
    try {
        for (std::string_view piece : cut->pieces) pieces.push_back(load_piece(piece, cut->depth));
    } catch (const py::Exception&) {
        return {std::nullopt, "a piece failed"};
    }
    auto tree = join(std::move(skeleton), kKeys, std::move(pieces));
    if (!tree) return {std::nullopt, "not joined"};
    return {std::move(tree), ""};
}

std::string task(int n) {
    const std::string id = std::to_string(n);
    return "    - id: T" + id + "\n      name: task " + id + "\n      sections:\n        - {name: s" + id +
           ", runtime: 1.5}\n";
}

std::string job(const std::string& tasks, const std::string& after = "") {
    return "# results\nversion: 3\nreport:\n  name: nightly\n  summary: {passed: 3}\n  tasks:\n" + tasks +
           "  stoptime: 2021-05-12 10:00:00\n" + after;
}

TEST(YamlSlices, PlainLayoutsLoadApartAsTheWholeText) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"items below their key", job(task(1) + task(2) + task(3) + task(4))},
        {"one item", job(task(1))},
        {"an indentless sequence", "report:\n  tasks:\n  - a: 1\n  - b: [2, 3]\n  -\n  - c\n  after: 4\n"},
        {"the list last in the text", "report:\n  x: 1\n  tasks:\n    - 1\n    - 2"},
        {"comments and blank lines around and between items",
         "report:   # the job\n  tasks:  # every task\n\n  # first\n    - a: 1\n\n# between\n    - b: 2\n"
         "  # after\n\n  end: true\n"},
        {"lines led by \"- \" deeper in an item",
         job("    - text: |\n        - not an item\n\n        - nor this\n      list:\n      - deeper\n      - items\n"
             "    - plain\n      text continued\n")},
        {"a quoted text over several lines inside an item",
         job("    - a: \"one\n        two\"\n    - b: 'three\n\n        four'\n")},
        {"other keys spelled like the path elsewhere",
         "tasks:\n  - no\nother:\n  report:\n    tasks:\n      - no\nreport:\n  sub:\n    tasks:\n      - no\n"
         "  tasks:\n    - yes\n"},
        {"anchors and aliases outside the list", "base: &b {x: 1}\nreport:\n  tasks:\n    - 1\n  base: *b\n"},
        {"merge keys inside items", job("    - <<: {x: 1, y: 2}\n      y: 3\n    - <<: [{a: 1}, {a: 2}]\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Apart apart = load_apart(c.text);
        ASSERT_TRUE(apart.tree) << apart.none;
        EXPECT_EQ(dump(*apart.tree), dump(load(c.text)));
    }
}

// Whether load() takes the whole text: "loads" or "fails".
std::string whole_load(std::string_view text) {
    try {
        load(text);
        return "loads";
    } catch (const py::Exception&) {
        return "fails";
    }
}

TEST(YamlSlices, AnythingElseGivesWayToTheWholeText) {
    struct Case {
        const char* what;
        std::string text;
        const char* none;  // why the pieces give no tree
        const char* whole; // what load() makes of the text, which the caller then loads
    };
    const Case cases[] = {
        // Layouts that are not cut.
        {"no such key", "report:\n  steps:\n    - 1\n", "not cut", "loads"},
        {"a flow sequence", "report:\n  tasks: [1, 2]\n", "not cut", "loads"},
        {"an empty value", "report:\n  tasks:\n  other: 1\n", "not cut", "loads"},
        {"a key quoted", "report:\n  \"tasks\":\n    - 1\n", "not cut", "loads"},
        {"a key with a tag", "report:\n  tasks: !!seq\n    - 1\n", "not cut", "loads"},
        {"an anchored list", "report:\n  tasks: &t\n    - 1\n", "not cut", "loads"},
        {"an anchored map", "report: &r\n  tasks:\n    - 1\ncopy: *r\n", "not cut", "loads"},
        {"the list's map indented unevenly", "report:\n    x: 1\n  tasks:\n    - 1\n", "not cut", "fails"},
        {"carriage returns", "report:\r\n  tasks:\r\n    - 1\r\n", "not cut", "loads"},
        {"a line break of Unicode", "report:\n  tasks:\n    - a\xE2\x80\xA8- b\n", "not cut", "fails"},
        {"a byte order mark", "\xEF\xBB\xBFreport:\n  tasks:\n    - 1\n", "not cut", "loads"},
        {"a tab leading a line", "report:\n  tasks:\n    - 1\n\t- 2\n", "not cut", "fails"},
        {"a NUL", std::string("report:\n  tasks:\n    - ") + '\0' + "\n", "not cut", "fails"},
        // Directives and document markers: a piece is read without them.
        {"the secondary tag handle redefined",
         "%TAG !! tag:example.com,2000:\n---\nreport:\n  tasks:\n    - !!str t1\n    - !!str t2\n    - !!str t3\n",
         "not cut", "fails"},
        {"a tag handle of the document", "%TAG !e! tag:yaml.org,2002:\n---\nreport:\n  tasks:\n    - !e!str 1\n",
         "not cut", "loads"},
        {"a version directive", "%YAML 1.1\n---\nreport:\n  tasks:\n    - 1\n    - 2\n", "not cut", "loads"},
        {"a document start", "---\nreport:\n  tasks:\n    - 1\n", "not cut", "loads"},
        {"a document end", "report:\n  tasks:\n    - 1\n...\n", "not cut", "loads"},
        // Cut, but the skeleton does not load: the list's key is not in block mappings only, or
        // the key's line does not read.
        {"the report a flow mapping over lines", "report:\n  {name: x,\n  tasks:\n  - a\n  }\n", "the skeleton failed",
         "fails"},
        {"the document a flow mapping over lines", "{\nreport:\n  {x: 1,\n  tasks:\n  - a\n  }\n}\n",
         "the skeleton failed", "fails"},
        {"a byte that is not UTF-8 in the key's comment", "report:\n  tasks: # \xFF\n    - 1\n", "the skeleton failed",
         "fails"},
        {"a control character in the key's comment", "report:\n  tasks: # \x01\n    - 1\n", "the skeleton failed",
         "fails"},
        // Cut, but a piece does not stand on its own.
        {"a quoted text over an item's line", "report:\n  tasks:\n    - a: \"one\n    - two\"\n    - b\n    - c\n",
         "a piece failed", "loads"},
        {"an alias into another item", "report:\n  tasks:\n    - &a 1\n    - *a\n    - 3\n", "a piece failed", "loads"},
        {"an alias of a node outside", "base: &b 1\nreport:\n  tasks:\n    - *b\n", "a piece failed", "loads"},
        // Cut and loaded, but the skeleton does not hold the list where the keys say.
        {"the key again later", "report:\n  tasks:\n    - 1\n  tasks: []\n", "not joined", "loads"},
        {"a second report", "report:\n  tasks:\n    - 1\nreport: {tasks: [2]}\n", "not joined", "loads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load_apart(c.text).none, c.none);
        EXPECT_EQ(whole_load(c.text), c.whole);
    }
}

TEST(YamlSlices, PiecesHoldWholeItemsOfAboutEqualSize) {
    std::string tasks;
    for (int n = 1; n <= 6; ++n) tasks += task(n);
    const std::string text = job(tasks);
    const auto cut = slice(text, kKeys, 3);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->pieces.size(), 3u);
    EXPECT_EQ(cut->depth, 2u);
    std::string joined;
    for (std::string_view piece : cut->pieces) {
        EXPECT_EQ(load_piece(piece, cut->depth).size(), 2u);
        joined += piece;
    }
    EXPECT_EQ(joined, tasks);
    EXPECT_EQ(slice(text, kKeys, 100)->pieces.size(), 6u); // no more pieces than items
    EXPECT_EQ(slice(text, kKeys, 1)->pieces.size(), 1u);

    // Items of unequal sizes still make as many pieces as asked for.
    const std::string large = "    - " + std::string(200, 'c') + "\n";
    const std::string uneven = job("    - a\n    - b\n" + large + "    - d\n");
    const auto three = slice(uneven, kKeys, 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->pieces, (std::vector<std::string_view>{"    - a\n    - b\n", large, "    - d\n"}));
}

TEST(YamlSlices, APieceIsBoundAsDeepAsTheWholeDocument) {
    // Items of nested lists: the list at depth 3 below the root map and the report map.
    auto text_of = [](std::size_t levels) {
        return "report:\n  tasks:\n    - " + std::string(levels, '[') + std::string(levels, ']') + "\n";
    };
    const std::string fits = text_of(max_depth - 3);
    const std::string too_deep = text_of(max_depth - 2);
    EXPECT_NO_THROW(load(fits));
    EXPECT_THROW(load(too_deep), Error);
    EXPECT_TRUE(load_apart(fits).tree);
    EXPECT_EQ(load_apart(too_deep).none, "a piece failed");
    EXPECT_THAT(failure<Error>([&] { load_piece(slice(too_deep, kKeys, 1)->pieces[0], 2); }),
                ::testing::HasSubstr("nested deeper than 512 levels"));
    EXPECT_THAT(failure<Error>([] { load_piece("- &a 1\n", 0); }), ::testing::HasSubstr("anchor"));
    EXPECT_THAT(failure<Error>([] { load_piece("a: 1\n", 0); }), ::testing::HasSubstr("no sequence"));
}

} // namespace
} // namespace tevik::yaml
