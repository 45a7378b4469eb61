/*
 * Tests the warnings channel, which follows Python's warnings module. The checks cover the
 * start-up filter list, the actions and how each one deduplicates, first-match filtering and the
 * error action. They also cover the replaceable display hook with its named slots, and standard
 * error when no hook is set. The fixture saves and restores the filter list and hook around each
 * test. A last test covers linecache, the source-line cache that formatwarning quotes from.
 */
#include "tevik/py/warnings.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "tevik/py/linecache.hpp"

namespace tevik::py {
namespace {

// A subcategory of UserWarning, so a filter on UserWarning or Warning also catches it.
const WarningCategory MyWarning{"MyWarning", &UserWarning};

// Each test starts from the channel's start-up list with a hook that records what is shown,
// and leaves the channel as it found it.
class WarningsChannel : public ::testing::Test {
protected:
    void SetUp() override {
        saved_filters_ = warnings::filters();
        saved_hook_ = warnings::showwarning();
        // Setting the list, even to the same one, counts as a list change, which forgets where
        // "default" warnings were shown, so each test starts fresh.
        warnings::set_filters(saved_filters_);
        // The hook records category, message and place; warn passes no file and no source line, so
        // both must be empty.
        warnings::set_showwarning([this](const std::string& message, const WarningCategory& category,
                                         const std::string& filename, std::int64_t lineno, const warnings::File& file,
                                         const std::optional<std::string>& line) {
            shown.push_back(category.name + ": " + message);
            last_filename = filename;
            last_lineno = lineno;
            EXPECT_FALSE(file);
            EXPECT_FALSE(line);
        });
    }
    void TearDown() override {
        warnings::set_filters(saved_filters_);
        warnings::set_showwarning(saved_hook_);
    }

    std::vector<std::string> shown;
    std::string last_filename;
    std::int64_t last_lineno = 0;

private:
    std::vector<warnings::Filter> saved_filters_;
    warnings::DisplayHook saved_hook_;
};

TEST_F(WarningsChannel, StartUpListHidesDeprecationOutsideMain) {
    using warnings::warn;
    // The start-up list shows DeprecationWarning only from __main__, hides pending, import and
    // resource warnings, and shows runtime and future ones from any module.
    warn("main's", DeprecationWarning, "__main__");
    warn("library's", DeprecationWarning, "tevik.zentar");
    warn("pending", PendingDeprecationWarning, "__main__");
    warn("import", ImportWarning);
    warn("resource", ResourceWarning);
    warn("runtime", RuntimeWarning, "tevik.zentar");
    warn("future", FutureWarning, "tevik.zentar");
    EXPECT_EQ(shown, (std::vector<std::string>{"DeprecationWarning: main's", "RuntimeWarning: runtime",
                                               "FutureWarning: future"}));
    // Shown at the caller's file and line.
    warn("here");
    EXPECT_EQ(last_filename, __FILE__);
    // __LINE__ - 2 is the warn call two lines up, so moving either line breaks the check.
    EXPECT_EQ(last_lineno, __LINE__ - 2);
}

TEST_F(WarningsChannel, ActionsAndTheirDeduplication) {
    auto warn_at = [](const std::string& text, std::int64_t line, const std::string& module = "m.a") {
        warnings::warn_explicit(text, UserWarning, "f.cpp", line, module);
    };
    struct Case {
        const char* action;
        std::size_t shown; // of the seven calls below
    };
    // Calls: "t" at line 1 twice, "t" at line 2, "t" at line 1 from m.b, "u" at line 1,
    // "t" at line 1 once more, "t" at line 3 from m.b.
    const Case cases[] = {
        {"always", 7}, {"ignore", 0}, {"default", 5}, {"once", 2}, {"module", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        shown.clear();
        // Entry fields are action, message pattern, category, module pattern and line, 0 for any
        // line; setting the list per case also forgets what the previous case showed. Counts:
        // default drops exact repeats of text and place (5), once keeps one per text (t, u: 2),
        // module one per text and module (t in m.a, t in m.b, u: 3).
        warnings::set_filters({{c.action, std::nullopt, &UserWarning, std::nullopt, 0}});
        warn_at("t", 1);
        warn_at("t", 1);
        warn_at("t", 2);
        warn_at("t", 1, "m.b");
        warn_at("u", 1);
        warn_at("t", 1);
        warn_at("t", 3, "m.b");
        EXPECT_EQ(shown.size(), c.shown);
    }
    // A list change lets "default" show a place again, while "once" remembers a text for good.
    shown.clear();
    warnings::set_filters({{"default", std::nullopt, &UserWarning, std::nullopt, 0}});
    warn_at("t", 1);
    warnings::set_filters({{"once", std::nullopt, &UserWarning, std::nullopt, 0}});
    warn_at("v", 9);
    warnings::set_filters({{"once", std::nullopt, &UserWarning, std::nullopt, 0}});
    warn_at("v", 10);
    EXPECT_EQ(shown, (std::vector<std::string>{"UserWarning: t", "UserWarning: v"}));
}

TEST_F(WarningsChannel, ErrorRaisesTheWarning) {
    warnings::filterwarnings("error", "", RuntimeWarning);
    // caught returns the thrown WarningError, empty when none was thrown.
    const auto e = testing::caught<WarningError>([] { warnings::warn("overflow", RuntimeWarning, "tevik.x"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->category, &RuntimeWarning);
    EXPECT_STREQ(e->kind(), "RuntimeWarning");
    EXPECT_STREQ(e->what(), "overflow");
    EXPECT_EQ(describe(*e), "RuntimeWarning: overflow");
    // The error action throws instead of displaying, so the hook sees nothing.
    EXPECT_TRUE(shown.empty());
}

TEST_F(WarningsChannel, FirstMatchingEntryDecides) {
    // Message patterns ignore case and match from the start; module patterns are
    // case-sensitive; a category matches its subcategories; line 0 matches any line.
    warnings::set_filters({
        {"ignore", "skip", &Warning, std::nullopt, 0},
        {"ignore", std::nullopt, &UserWarning, "tevik\\.quiet", 0},
        {"ignore", std::nullopt, &RuntimeWarning, std::nullopt, 5},
        {"always", std::nullopt, &Warning, std::nullopt, 0},
    });
    // filterwarnings puts its entry at the front, ahead of the four above, as the check of
    // filters().front() below shows.
    warnings::filterwarnings("error", "", MyWarning, "tevik\\.strict");
    using warnings::warn_explicit;
    warn_explicit("SKIP me", UserWarning, "f", 1, "m");
    warn_explicit("not skip", UserWarning, "f", 1, "m");
    warn_explicit("a", MyWarning, "f", 1, "tevik.quiet.sub");
    warn_explicit("b", MyWarning, "f", 1, "x.tevik.quiet");
    warn_explicit("c", UserWarning, "f", 1, "tevik.QUIET");
    warn_explicit("d", RuntimeWarning, "f", 5, "m");
    warn_explicit("e", RuntimeWarning, "f", 6, "m");
    EXPECT_THROW(warn_explicit("f", MyWarning, "f", 1, "tevik.strict"), WarningError);
    warn_explicit("g", UserWarning, "f", 1, "tevik.strict");
    EXPECT_EQ(shown, (std::vector<std::string>{"UserWarning: not skip", "MyWarning: b", "UserWarning: c",
                                               "RuntimeWarning: e", "UserWarning: g"}));
    EXPECT_EQ(warnings::filters().front(), (warnings::Filter{"error", std::nullopt, &MyWarning, "tevik\\.strict", 0}));
    // An unknown action and a pattern that does not compile are refused when set, not when a
    // warning is checked.
    EXPECT_THROW(warnings::filterwarnings("loud"), ValueError);
    EXPECT_THROW(warnings::set_filters({{"always", "(", &Warning, std::nullopt, 0}}), ValueError);
}

TEST_F(WarningsChannel, HookAndSlots) {
    auto mine = warnings::showwarning();
    ASSERT_TRUE(mine);
    // A slot keeps a hook under a name and gives an empty one for an unset name, so the current
    // hook can be restored after it is cleared.
    warnings::set_slot("_old", mine);
    EXPECT_TRUE(warnings::slot("_old"));
    EXPECT_FALSE(warnings::slot("nothing"));
    warnings::set_showwarning(nullptr);
    EXPECT_FALSE(warnings::showwarning());
    warnings::set_showwarning(warnings::slot("_old"));
    warnings::warn("back");
    EXPECT_EQ(shown, std::vector<std::string>{"UserWarning: back"});
}

TEST_F(WarningsChannel, WithoutHookStandardErrorGetsTheFormattedText) {
    warnings::set_showwarning(nullptr);
    ::testing::internal::CaptureStderr();
    // With no hook, the formatted text goes to standard error; the file does not exist, so no
    // source line follows.
    warnings::warn_explicit("to stderr", FutureWarning, "/no/such/file.cpp", 3, "m");
    // Flushes anything buffered so the capture holds the whole text.
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "/no/such/file.cpp:3: FutureWarning: to stderr\n");
}

TEST(LineCache, SourceLineCacheAndFormatwarning) {
    testing::Scratch dir;
    auto write = [&](const std::string& name, const std::string& content) {
        return testing::write_file(dir / name, content).string();
    };
    std::string file = write("src.py", "one\n    two()  \nthree");
    linecache::clearcache();
    EXPECT_EQ(linecache::getline(file, 2), "    two()  \n");
    // The last line has no newline in the file, but one is added.
    EXPECT_EQ(linecache::getline(file, 3), "three\n");
    EXPECT_EQ(linecache::getline(file, 4), "");
    EXPECT_EQ(linecache::getline(file, 0), "");
    EXPECT_EQ(linecache::getline(dir / "missing", 1), "");
    EXPECT_EQ(linecache::getline(write("bad", "\xff\n"), 1), "");
    // Kept once read: a changed file still gives the line read first.
    write("src.py", "changed\n");
    EXPECT_EQ(linecache::getline(file, 1), "one\n");

    // The quoted source line is stripped and indented by two spaces; an empty line argument leaves
    // it out, and a given one replaces the file's, even for a line past the end.
    EXPECT_EQ(warnings::formatwarning("msg", UserWarning, file, 2), file + ":2: UserWarning: msg\n  two()\n");
    EXPECT_EQ(warnings::formatwarning("msg", UserWarning, file, 2, ""), file + ":2: UserWarning: msg\n");
    EXPECT_EQ(warnings::formatwarning("msg", UserWarning, file, 9, " x "), file + ":9: UserWarning: msg\n  x\n");
}

} // namespace
} // namespace tevik::py
