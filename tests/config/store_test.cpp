/*
 * Tests the config Store: INI-like text turned into dotted keys, defaults and integer lookups,
 * errors that name the file and line, and the process-wide store that reload() reads from
 * TEVIK_CONFIG or from a file under HOME. The ConfigFiles fixture saves both variables and
 * restores them in TearDown before reloading, so the process store matches the environment again
 * for later tests.
 */
#include "tevik/config/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/env.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::config {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(Store, JoinsSectionsAndKeysIntoDottedKeys) {
    // Comments start with # or ; and may be indented, keys may be separated by "=" or ":", section
    // names and values are trimmed, a "#" after a value stays part of it, and a repeated section
    // adds to the earlier one.
    const auto store = Store::from_string(
        "\xEF\xBB\xBF# made by hand\r\n"
        "[logs]\r\n"
        "server.port = 8080\n"
        "  ; an indented comment\n"
        "browser: firefox --new-window\n"
        "\n"
        "[ logs.server ]\n"
        "host=  example.org  \n"
        "url = http://h:1/a=b # kept\n"
        "empty =\n"
        "[logs]\n"
        "server.port = 9090\n");
    EXPECT_EQ(store.get("logs.server.port"), "9090"); // the later line wins, across sections
    EXPECT_EQ(store.get("logs.browser"), "firefox --new-window");
    EXPECT_EQ(store.get("logs.server.host"), "example.org");
    EXPECT_EQ(store.get("logs.server.url"), "http://h:1/a=b # kept");
    EXPECT_EQ(store.get("logs.server.empty"), "");
    // A section name on its own is not a key, a key without its section is not found, and keys are
    // case-sensitive.
    EXPECT_EQ(store.get("logs"), std::nullopt);
    EXPECT_EQ(store.get("server.port"), std::nullopt);
    EXPECT_EQ(store.get("logs.Browser"), std::nullopt);
}

TEST(Store, DefaultsAndIntegers) {
    const auto store = Store::from_string("[logs]\nserver.port = 8080\nserver.host = h\nbad = 80x\n");
    // get with a default returns the stored text unchanged: "8080" stays text even though the
    // default is an integer.
    EXPECT_EQ(store.get("logs.server.port", 0), "8080");
    EXPECT_EQ(store.get("logs.missing", 0), 0);
    EXPECT_EQ(store.get("logs.missing", "localhost"), "localhost");
    EXPECT_EQ(store.get("logs.missing", nullptr), nullptr);
    EXPECT_EQ(store.get_int("logs.server.port", 0), 8080);
    EXPECT_EQ(store.get_int("logs.missing", 7), 7);
    // The error message must name both the key and the bad value in quotes.
    EXPECT_THAT(testing::failure<py::ValueError>([&] { store.get_int("logs.bad", 0); }),
                AllOf(HasSubstr("logs.bad"), HasSubstr("'80x'")));
}

TEST(Store, MalformedLinesNameTheFileAndLine) {
    // Each message follows the form "<name>, line N: <what>: '<line>'", with the line shown
    // trimmed.
    const std::pair<std::string, std::string> cases[] = {
        {"[logs]\nport 8080\n", "app.conf, line 2: expected 'key = value': 'port 8080'"},
        {"# c\n\n[logs\n", "app.conf, line 3: bad section header: '[logs'"},
        {"[ ]\n", "app.conf, line 1: bad section header: '[ ]'"},
        {"[logs]\n = 1\n", "app.conf, line 2: missing key: '= 1'"},
        {"port = 1\n", "app.conf, line 1: key before the first [section]: 'port = 1'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // The second argument is the name used in messages in place of a file path.
        EXPECT_FAILS_WITH(Store::from_string(text, "app.conf"), py::ValueError, message);
    }
}

class ConfigFiles : public ::testing::Test {
protected:
    // The saved variables are restored first so that reload reads the environment as it was before
    // the test.
    void TearDown() override {
        config_env.reset();
        home_env.reset();
        reload(); // leave the process's store as the environment says
    }
    std::string write(const std::string& name, const std::string& text) {
        return testing::write_file(dir / name, text).string();
    }

    testing::Scratch scratch;
    const fs::path& dir = scratch.path;
    // Kept in optionals so TearDown can restore the variables at a chosen point, before reload;
    // in_place saves them when the fixture is built.
    std::optional<testing::ScopedEnv> config_env{std::in_place, "TEVIK_CONFIG"};
    std::optional<testing::ScopedEnv> home_env{std::in_place, "HOME"};
};

TEST_F(ConfigFiles, ReadsFilesAndTakesDefaultsWhenMissing) {
    EXPECT_EQ(Store::from_file(write("a.conf", "[logs]\nbrowser = lynx\n")).get("logs.browser"), "lynx");
    // A missing file gives an empty store, so the default is returned, while a directory fails as
    // an OSError.
    EXPECT_EQ(Store::from_file((dir / "none.conf").string()).get("logs.browser", "x"), "x");
    EXPECT_THROW(Store::from_file(dir.string()), py::OSError); // a directory cannot be read
    EXPECT_THAT(testing::failure<py::ValueError>([&] { Store::from_file(write("bad.conf", "[logs]\nbrowser\n")); }),
                HasSubstr((dir / "bad.conf").string() + ", line 2"));
}

TEST_F(ConfigFiles, TheProcessStoreFollowsTevikConfigElseTheHomeFile) {
    // With HOME set and TEVIK_CONFIG unset, the path is .tevik/tevik.conf under HOME.
    setenv("HOME", dir.c_str(), 1);
    unsetenv("TEVIK_CONFIG");
    EXPECT_EQ(config_path(), (dir / ".tevik/tevik.conf").string());
    reload();
    EXPECT_EQ(get("logs.server.port", 0), 0);

    // The file appears only after reload() has run, so the process store is still empty.
    write(".tevik/tevik.conf", "[logs]\nserver.port = 8080\n");
    EXPECT_EQ(get_int("logs.server.port", 0), 0); // loaded once, until reloaded
    reload();
    EXPECT_EQ(get_int("logs.server.port", 0), 8080);

    setenv("TEVIK_CONFIG", write("other.conf", "[logs]\nserver.host = h\n").c_str(), 1);
    reload();
    EXPECT_EQ(get("logs.server.host"), "h");
    // Switching files replaces the whole store; keys from the previous file do not linger.
    EXPECT_EQ(get("logs.server.port"), std::nullopt);

    setenv("TEVIK_CONFIG", "", 1); // empty counts as unset
    EXPECT_EQ(config_path(), (dir / ".tevik/tevik.conf").string());

    setenv("TEVIK_CONFIG", write("broken.conf", "oops\n").c_str(), 1);
    EXPECT_THROW(reload(), py::ValueError);
    EXPECT_THROW(get("logs.server.host"), py::ValueError); // still broken: not cached
}

} // namespace
} // namespace tevik::config
