// The browser launch: the choice of launcher, the start of it with fake openers on PATH that
// record their arguments, and what is logged when nothing can start.
#include "tevik/log/commands/browser.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "log/commands/server_fixture.hpp"
#include "tevik/log/commands/logs.hpp"
#include "tevik/os/child.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::testing {
namespace {

using log::commands::BrowserChoice;
using log::commands::choose_browser;
using log::commands::open_browser;
using os::spawn_detached;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Words = std::vector<std::string>;

// A directory that stands in for PATH: fake openers that write their arguments, one per
// line, and whether descriptor 57 reached them, to "<name>.args" in the record directory.
class FakeOpeners {
public:
    // scratch_ is declared before path_env_, so it already exists when this builds the PATH value;
    // PATH becomes only the scratch bin directory, so nothing from the real PATH is found while
    // this object lives.
    FakeOpeners() : path_env_("PATH", (scratch_ / "bin").string()) { fs::create_directories(scratch_ / "bin"); }

    fs::path add(const std::string& name) {
        const fs::path script = scratch_ / "bin" / name;
        // The script resets its own PATH so printf and mv still resolve, prints each argument on a
        // line of its own, and adds a line only if descriptor 57 is open in its process; writing
        // to a .tmp file and renaming it means args_of never reads a half-written record.
        write_file(script,
                   "#!/bin/sh\n"
                   "PATH=/usr/bin:/bin\n"
                   "out='" +
                       (scratch_ / name).string() +
                       "'\n"
                       "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                       "  if [ -e /proc/$$/fd/57 ]; then echo 'fd57 inherited'; fi; } > \"$out.tmp\"\n"
                       "mv \"$out.tmp\" \"$out.args\"\n");
        // owner_all includes the execute bit; NonExecutableProgramIsRefused takes it away again to
        // provoke a refusal.
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // The arguments `name` was started with, once it has run.
    std::optional<Words> args_of(const std::string& name) const {
        const fs::path record = scratch_ / (name + ".args");
        // The opener may run after the call that started it has returned, so this waits through
        // eventually and gives nullopt if the record never appears.
        if (!eventually([&] { return fs::exists(record); })) return std::nullopt;
        Words words;
        std::istringstream in(read_file(record));
        for (std::string line; std::getline(in, line);) words.push_back(line);
        return words;
    }
    // Unlike args_of this does not wait: it answers only for the moment it is called.
    bool ran(const std::string& name) const { return fs::exists(scratch_ / (name + ".args")); }
    fs::path dir() const { return scratch_.path; }

private:
    Scratch scratch_;
    ScopedEnv path_env_;
};

class BrowserLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        log::commands::load();
        // The console would repeat the warnings these tests provoke.
        console_level_ = log::commands::logs_handler()->level();
        // One level above CRITICAL lets no record through the console handler; TearDown puts the
        // saved level back.
        log::commands::logs_handler()->setLevel(logging::CRITICAL + 1);
    }
    void TearDown() override { log::commands::logs_handler()->setLevel(console_level_); }

    int console_level_ = logging::NOTSET;

    // Defaults for every test: a PATH holding only fake openers, an empty config, BROWSER unset
    // and DISPLAY ":0"; the case tables below override them per case.
    FakeOpeners openers;
    ConfigFile config{""};
    ScopedEnv browser{"BROWSER", std::nullopt};
    ScopedEnv display{"DISPLAY", ":0"};
};

// Traced from the table: an empty BROWSER still falls through to the PATH openers and ignores
// logs.browser, while a blank one gives an empty command with no fallback; with gnome-open,
// xdg-open and sensible-browser all present, sensible-browser is chosen; with DISPLAY empty or
// unset an opener is still named but no_display is set, while BROWSER never needs a display.
TEST_F(BrowserLaunch, ChoosesTheLauncher) {
    const struct {
        std::string what;
        std::optional<std::string> browser_env;
        std::string config;
        Words on_path;
        std::optional<std::string> display;
        std::string system;
        Words command;
        bool no_display;
    } cases[] = {
        {"BROWSER split into words",
         "fake-browser --new-window 'a b'",
         "[logs]\nbrowser = other\n",
         {"xdg-open"},
         ":0",
         "Linux",
         {"fake-browser", "--new-window", "a b"},
         false},
        {"logs.browser when BROWSER is unset",
         std::nullopt,
         "[logs]\nbrowser = conf-browser -x\n",
         {"xdg-open"},
         ":0",
         "Linux",
         {"conf-browser", "-x"},
         false},
        {"empty BROWSER still hides logs.browser",
         "",
         "[logs]\nbrowser = conf-browser\n",
         {"xdg-open"},
         ":0",
         "Linux",
         {"xdg-open"},
         false},
        {"blank BROWSER gives no word", "   ", "", {"xdg-open"}, ":0", "Linux", {}, false},
        {"macOS whatever PATH holds",
         std::nullopt,
         "",
         {"xdg-open", "cmd.exe"},
         std::nullopt,
         "Darwin",
         {"open"},
         false},
        {"WSL without a display",
         std::nullopt,
         "",
         {"xdg-open", "cmd.exe"},
         std::nullopt,
         "Linux",
         {"cmd.exe", "/C", "start"},
         false},
        {"openers in their order",
         std::nullopt,
         "",
         {"gnome-open", "xdg-open", "sensible-browser"},
         ":0",
         "Linux",
         {"sensible-browser"},
         false},
        {"an opener needs a display", std::nullopt, "", {"xdg-open"}, "", "Linux", {"xdg-open"}, true},
        {"an opener needs DISPLAY set",
         std::nullopt,
         "",
         {"x-www-browser"},
         std::nullopt,
         "Linux",
         {"x-www-browser"},
         true},
        {"BROWSER does not need a display", "fake-browser", "", {}, std::nullopt, "Linux", {"fake-browser"}, false},
        {"nothing found", std::nullopt, "", {}, ":0", "Linux", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own PATH, config and environment, all restored when the iteration
        // ends, so no case sees another's openers.
        FakeOpeners path;
        for (const auto& name : c.on_path) path.add(name);
        ConfigFile conf(c.config);
        ScopedEnv browser_env("BROWSER", c.browser_env);
        ScopedEnv display_env("DISPLAY", c.display);
        // The system name is passed in rather than read from the host, so the Darwin and WSL rows
        // behave the same on any machine.
        const BrowserChoice choice = choose_browser(c.system);
        EXPECT_EQ(choice.command, c.command);
        EXPECT_EQ(choice.no_display, c.no_display);
    }
}

// An unclosed quote raises ValueError both when it comes from BROWSER through open_browser and
// when it comes from logs.browser, which is only consulted once BROWSER is unset.
TEST_F(BrowserLaunch, UnclosedQuoteIsAFailure) {
    ScopedEnv env("BROWSER", "firefox 'new");
    EXPECT_EQ(failure<py::ValueError>([] { open_browser("http://localhost:1/"); }), "No closing quotation");
    ConfigFile conf("[logs]\nbrowser = \"firefox\n");
    ScopedEnv unset("BROWSER", std::nullopt);
    EXPECT_EQ(failure<py::ValueError>([] { choose_browser("Linux"); }), "No closing quotation");
}

TEST_F(BrowserLaunch, StartsTheLauncherWithTheUrlAsOneLastWord) {
    const auto fake = openers.add("fake-browser");
    ScopedEnv env("BROWSER", "fake-browser --new-window");
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // Descriptor 57 is now open without close-on-exec; the expected arguments below hold no "fd57
    // inherited" line, so the launch must not hand it on to the opener.
    ASSERT_EQ(::dup2(stray, 57), 57);
    ::close(stray);
    CapturedLog log("tevik.log.commands.logs");

    // Spaces, a $HOME and single quotes in the URL must arrive unchanged as one argument, which
    // rules out any shell expansion or word splitting on the way.
    const std::string url = "http://viewer.example:8080/a b?q=$HOME&x='y'";
    open_browser(url);
    ::close(57);

    EXPECT_THAT(openers.args_of("fake-browser"), ::testing::Optional(ElementsAre("--new-window", url)));
    // The logged command joins the words with single spaces, with the URL last.
    EXPECT_THAT(log.messages(), ElementsAre("Opening browser: fake-browser --new-window " + url));
}

TEST_F(BrowserLaunch, PlatformOpenerGetsTheUrl) {
    openers.add("xdg-open");
    open_browser("http://localhost:9/");
    EXPECT_THAT(openers.args_of("xdg-open"), ::testing::Optional(ElementsAre("http://localhost:9/")));
}

TEST_F(BrowserLaunch, LogsWhyNothingStarted) {
    const std::string start_failed =
        "Failed to open your browser using command: no-such-browser --x http://localhost:9/,\n"
        "Caught Exception: [Errno 2] No such file or directory: 'no-such-browser'";
    const std::string no_display =
        "Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
        "Navigate to the above url manually in your preferred browser.";
    const std::string not_found =
        "Could not find browser executable to open the above url automatically. Refer to documentation for "
        "proper settings and customizations.\nFor now, navigate to the url manually in your preferred browser.";
    const struct {
        std::optional<std::string> browser_env;
        Words on_path;
        std::optional<std::string> display;
        std::string message;
    } cases[] = {
        {"no-such-browser --x", {}, ":0", start_failed},
        {std::nullopt, {"xdg-open"}, "", no_display},
        {std::nullopt, {}, ":0", not_found},
        {" \t ", {"xdg-open"}, ":0", not_found},
    };
    // The last row shows that a blank BROWSER hides an xdg-open that is present on PATH, producing
    // the not-found message instead of starting the opener.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeOpeners path;
        for (const auto& name : c.on_path) path.add(name);
        ScopedEnv browser_env("BROWSER", c.browser_env);
        ScopedEnv display_env("DISPLAY", c.display);
        CapturedLog log("tevik.log.commands.logs");
        // A launcher that fails to start, cannot be found or lacks a display is logged rather than
        // thrown, unlike an unclosed quote, which raises.
        EXPECT_NO_THROW(open_browser("http://localhost:9/"));
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().back(), c.message);
        // ran checks at once, so this only shows that no opener had written its record by this
        // point.
        for (const auto& name : c.on_path) EXPECT_FALSE(path.ran(name));
    }
}

TEST_F(BrowserLaunch, LauncherIsReapedWithoutBeingWaitedFor) {
    openers.add("quick-browser");
    // spawn_detached returns the child's pid without waiting on it; the test learns that the child
    // is gone only through kill.
    const int pid = spawn_detached({"quick-browser", "http://localhost:9/"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(openers.args_of("quick-browser"));
    // A zombie still answers kill(pid, 0); a reaped child is gone.
    EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// Named by its path, a file without the execute bit fails with errno 13; named bare, the PATH
// search passes it over and the error is errno 2.
TEST_F(BrowserLaunch, NonExecutableProgramIsRefused) {
    const auto script = openers.add("not-executable");
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(failure<py::OSError>([&] { spawn_detached({script.string()}); }),
                HasSubstr("[Errno 13] Permission denied: '" + script.string() + "'"));
    EXPECT_THAT(failure<py::OSError>([] { spawn_detached({"not-executable"}); }),
                HasSubstr("[Errno 2] No such file or directory: 'not-executable'"));
}

} // namespace
} // namespace tevik::testing
