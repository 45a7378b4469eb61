/*
 * Tests the posixpath functions against the behaviour of Python's posixpath: splitting,
 * normalising, listing names, containment, joining, extensions and absolute paths. abspath is
 * checked against the process's working directory, and expanduser against HOME and the password
 * database. ScopedEnv sets or clears one environment variable for a scope, so each HOME case
 * starts from its own value.
 */
#include "tevik/py/posixpath.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/env.hpp"

namespace tevik::py::posixpath {
namespace {

using Pair = std::pair<std::string, std::string>;

// The head keeps its trailing slashes only when it is all slashes: "//x" gives "//", but "///a//b"
// gives "///a".
TEST(PosixPath, DirnameBasenameSplit) {
    struct Case {
        std::string path, dir, base;
    } cases[] = {
        {"/ws/s/b.py", "/ws/s", "b.py"},
        {"b.py", "", "b.py"},
        {"//x", "//", "x"},
        {"/x", "/", "x"},
        {"a/b/", "a/b", ""},
        {"a//b", "a", "b"},
        {"///a//b", "///a", "b"},
        {"/", "/", ""},
        {"//", "//", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirname(c.path), c.dir) << c.path;
        EXPECT_EQ(basename(c.path), c.base) << c.path;
        EXPECT_EQ(split(c.path), Pair(c.dir, c.base)) << c.path;
    }
}

// Exactly two leading slashes are kept and three or more become one. ".." above the root is
// dropped for absolute paths and kept for relative ones, and an empty result becomes ".".
TEST(PosixPath, Normpath) {
    const std::pair<std::string, std::string> cases[] = {
        {"//x", "//x"},     {"///x", "/x"},      {"a//b", "a/b"}, {"a/./b/../c", "a/c"}, {"", "."},
        {"../..", "../.."}, {"/..", "/"},        {"/../a", "/a"}, {"a/..", "."},         {"a/../..", ".."},
        {"./", "."},        {"//a/../..", "//"}, {"a/b/", "a/b"}, {"/./", "/"},          {"../a/b/../../..", "../.."},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(normpath(path), expected) << path;
}

TEST(PosixPath, PartsAndWithin) {
    using Names = std::vector<std::string_view>;
    // Empty and "." names are dropped, while ".." is kept unresolved.
    EXPECT_EQ(parts("/a//./b/../c/"), (Names{"a", "b", "..", "c"}));
    EXPECT_EQ(parts("a"), (Names{"a"}));
    EXPECT_EQ(parts("//"), Names{});
    EXPECT_EQ(parts(""), Names{});

    // Containment compares whole names, so "/a/bc" is not within "/a/b", and an absolute path is
    // never within a relative one or the other way round.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c", true}, {"/a/b/", "/a/b/c", true},
        {"/a/b", "/a/bc", false}, {"/a/b", "/a", false},    {"/", "/x", true},
        {"a/b", "a/b/c", true},   {"a", "/a/b", false},     {"/a", "a/b", false},
    };
    for (const auto& [base, path, expected] : cases) EXPECT_EQ(is_within(base, path), expected) << base << " " << path;
}

TEST(PosixPath, Join) {
    // A later absolute part discards everything before it, and an empty last part leaves a
    // trailing slash.
    EXPECT_EQ(join("a", "/b"), "/b");
    EXPECT_EQ(join("a/", "b"), "a/b");
    EXPECT_EQ(join("", "b"), "b");
    EXPECT_EQ(join("a", "b", "/c", "d"), "/c/d");
    EXPECT_EQ(join("a", ""), "a/");
    EXPECT_EQ(join("/", ""), "/");
    EXPECT_EQ(join("", ""), "");
    EXPECT_EQ(join(std::string("a"), std::string_view("b"), "c"), "a/b/c");
    EXPECT_EQ(join("a"), "a");
}

TEST(PosixPath, SplitextAndIsabs) {
    // Leading dots of the last name never start an extension, and a dot in a directory name is
    // ignored.
    const std::pair<std::string, Pair> cases[] = {
        {"a.tar.gz", {"a.tar", ".gz"}}, {".bashrc", {".bashrc", ""}}, {"..", {"..", ""}},
        {"a/.b", {"a/.b", ""}},         {"a.b/c", {"a.b/c", ""}},     {"a/b.", {"a/b", "."}},
        {"...x", {"...x", ""}},         {".a.b", {".a", ".b"}},       {"", {"", ""}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(splitext(path), expected) << path;
    EXPECT_TRUE(isabs("/a"));
    EXPECT_TRUE(isabs("//a"));
    EXPECT_FALSE(isabs("a/b"));
    EXPECT_FALSE(isabs(""));
}

TEST(PosixPath, AbspathUsesTheWorkingDirectory) {
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(abspath("a/./b/.."), normpath(cwd + "/a"));
    EXPECT_EQ(abspath(""), normpath(cwd));
    EXPECT_EQ(abspath("/x/../y//"), "/y");
    // Two leading slashes survive normalisation here too.
    EXPECT_EQ(abspath("//x"), "//x");
}

using tevik::testing::ScopedEnv;

TEST(HomeEnv, ExpandsTildeFromHome) {
    // A trailing slash on HOME is dropped before joining, so "/" and "" both give "/a" for "~/a".
    // A tilde is expanded only at the start.
    const std::tuple<const char*, std::string, std::string> cases[] = {
        {"/home/u", "~", "/home/u"},
        {"/home/u/", "~/logs/x", "/home/u/logs/x"},
        {"/home/u", "~/", "/home/u/"},
        {"/", "~", "/"},
        {"", "~/a", "/a"},
        {"/home/u", "a/~", "a/~"},
        {"/home/u", "", ""},
    };
    for (const auto& [home, path, expected] : cases) {
        ScopedEnv home_env("HOME", home);
        EXPECT_EQ(expanduser(path), expected) << home << " " << path;
    }
}

TEST(HomeEnv, ExpandsUsersFromThePasswordDatabase) {
    passwd* self = getpwuid(getuid());
    ASSERT_NE(self, nullptr);
    const std::string name = self->pw_name, dir = self->pw_dir;
    // With HOME unset, "~" falls back to the current user's entry in the password database.
    ScopedEnv no_home("HOME", std::nullopt);
    // A home directory of "/" gives "/x", not "//x".
    EXPECT_EQ(expanduser("~/x"), normpath(dir) == "/" ? "/x" : dir + "/x");
    EXPECT_EQ(expanduser("~" + name + "/x"), normpath(dir) == "/" ? "/x" : dir + "/x");
    // An unknown user leaves the path unchanged.
    EXPECT_EQ(expanduser("~no-such-user-tevik/x"), "~no-such-user-tevik/x");
}

} // namespace
} // namespace tevik::py::posixpath
