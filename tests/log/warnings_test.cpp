/*
 * Tests the bridge that sends warnings from the warnings channel to the logger named "warnings" at
 * WARNING level. The fixture saves the filter list, the display hook and the "_oldshowwarning"
 * slot, and restores them after each test. It renders each log record as "level|message" into a
 * string stream. log_warning builds "file:line:", then "Category: message" and an optional source
 * line, logs that text and can hand it to a writer. enable_warnings_to_log makes it the display
 * hook, and enable_deprecation_warnings adds a filter that shows deprecations from the framework's
 * modules and the main program.
 */
#include "tevik/log/warnings.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/py/linecache.hpp"

namespace tevik::log {
namespace {

using py::warnings::DisplayHook;
using py::warnings::Filter;

// Captures the logger "warnings" and restores the warnings channel afterwards.
class WarningsToLog : public ::testing::Test {
protected:
    void SetUp() override {
        saved_filters_ = py::warnings::filters();
        saved_hook_ = py::warnings::showwarning();
        saved_slot_ = py::warnings::slot("_oldshowwarning");
        handler_ = std::make_shared<logging::StreamHandler>(out_);
        handler_->setFormatter(std::make_shared<logging::Formatter>("%(levelname)s|%(message)s"));
        logger_->addHandler(handler_);
        logger_->setPropagate(false);
    }
    void TearDown() override {
        logger_->removeHandler(handler_);
        logger_->setPropagate(true);
        py::warnings::set_filters(saved_filters_);
        py::warnings::set_showwarning(saved_hook_);
        py::warnings::set_slot("_oldshowwarning", saved_slot_);
    }
    std::string logged() const { return out_->str(); }
    std::string source_file(const std::string& content) {
        const std::string path = testing::write_file(scratch_ / "script.py", content).string();
        // The line cache is cleared so source lines come from the file just written, not from an
        // earlier read of the same path.
        py::linecache::clearcache();
        return path;
    }

    std::shared_ptr<logging::Logger> logger_ = logging::getLogger("warnings");

private:
    std::vector<Filter> saved_filters_;
    DisplayHook saved_hook_, saved_slot_;
    std::shared_ptr<logging::StringStream> out_ = std::make_shared<logging::StringStream>();
    std::shared_ptr<logging::StreamHandler> handler_;
    testing::Scratch scratch_;
};

TEST_F(WarningsToLog, LogWarningText) {
    std::string file = source_file("1\n2\n3\n4\n5\n6\n    run_it(x)\n8\n      \n");
    struct Case {
        std::int64_t lineno;
        std::optional<std::string> line;
        std::string expected;
    };
    // With no line given, the source is read at lineno, stripped and indented by two spaces; an
    // empty line omits it. A whitespace-only source gives just the indent, and a line beyond the
    // end gives nothing. "50%" shows the message is not %-interpolated.
    const Case cases[] = {
        {7, std::nullopt, file + ":7:\nUserWarning: 50% done\n  run_it(x)\n"},
        {7, "", file + ":7:\nUserWarning: 50% done\n"},
        {7, "  given  ", file + ":7:\nUserWarning: 50% done\n  given\n"},
        {9, std::nullopt, file + ":9:\nUserWarning: 50% done\n  \n"},
        {99, std::nullopt, file + ":99:\nUserWarning: 50% done\n"},
    };
    std::string expected_log;
    for (const auto& c : cases) {
        log_warning("50% done", py::UserWarning, file, c.lineno, {}, c.line);
        // The handler adds its own newline after each text, which already ends in one.
        expected_log += "WARNING|" + c.expected + "\n";
    }
    EXPECT_EQ(logged(), expected_log);
}

TEST_F(WarningsToLog, FileGetsTheSameTextAfterTheLog) {
    std::string written;
    // The writer runs after the record is logged and gets the text with a single final newline,
    // while the log shows two.
    log_warning("m\nsecond", py::RuntimeWarning, "/x.cpp", 3, [&](std::string_view text) {
        EXPECT_EQ(logged(), "WARNING|/x.cpp:3:\nRuntimeWarning: m\nsecond\n\n");
        written = text;
    });
    EXPECT_EQ(written, "/x.cpp:3:\nRuntimeWarning: m\nsecond\n");

    // An OSError from the writer is swallowed after the warning has been logged; any other
    // exception reaches the caller.
    auto io_error = [](std::string_view) { throw py::OSError("[Errno 5] Input/output error"); };
    EXPECT_NO_THROW(log_warning("io", py::UserWarning, "/x.cpp", 1, io_error));
    EXPECT_NE(logged().find("UserWarning: io"), std::string::npos);
    auto other_error = [](std::string_view) { throw py::TypeError("not writable"); };
    EXPECT_THROW(log_warning("t", py::UserWarning, "/x.cpp", 1, other_error), py::TypeError);
}

TEST_F(WarningsToLog, EnableWarningsToLogRoutesTheChannel) {
    enable_warnings_to_log();
    py::warnings::filterwarnings("always");
    py::warnings::warn("captured", py::UserWarning, "tevik.x");
    // The line of the warn call above, which the message must name.
    int line = __LINE__ - 1;
    // The source line follows when __FILE__ can be read from the working directory.
    EXPECT_EQ(logged().rfind(
                  "WARNING|" + std::string(__FILE__) + ":" + std::to_string(line) + ":\nUserWarning: captured\n", 0),
              0u)
        << logged();

    using Hook = void (*)(const std::string&, const py::WarningCategory&, const std::string&, std::int64_t,
                          const py::warnings::File&, const std::optional<std::string>&);
    // A hook matches only if its stored target is the function pointer to log_warning.
    auto is_log_warning = [](const DisplayHook& hook) { return hook && *hook.target<Hook>() == &log_warning; };
    EXPECT_TRUE(is_log_warning(py::warnings::showwarning()));
    EXPECT_FALSE(is_log_warning(py::warnings::slot("_oldshowwarning")));
    // Each call first saves the current hook in the slot, so after the second call the slot holds
    // log_warning itself.
    enable_warnings_to_log();
    EXPECT_TRUE(is_log_warning(py::warnings::slot("_oldshowwarning")));
}

TEST_F(WarningsToLog, EnableDeprecationWarningsKeepsOneCopy) {
    const Filter ours{"always", std::nullopt, &py::DeprecationWarning, "tevik\\..*|__main__", 0};
    const Filter other{"ignore", std::nullopt, &py::FutureWarning, std::nullopt, 0};
    py::warnings::set_filters({other, ours, other});
    // The result is the framework filter first and one copy of the other, and repeating the call
    // changes nothing.
    enable_deprecation_warnings();
    enable_deprecation_warnings();
    EXPECT_EQ(py::warnings::filters(), (std::vector<Filter>{ours, other}));
    // A module pattern makes a separate filter, which goes to the front and grows the list to
    // three.
    enable_deprecation_warnings("mine");
    EXPECT_EQ(py::warnings::filters().front().module, "mine");
    EXPECT_EQ(py::warnings::filters().size(), 3u);

    // The framework's modules and the main program show every deprecation; others stay hidden.
    std::vector<std::string> shown;
    // Starting with every deprecation ignored, the added filter shows "tevik." modules and
    // "__main__", each time because of "always". Plain "tevik" and "other.tevik.x" stay hidden.
    py::warnings::set_filters({{"ignore", std::nullopt, &py::DeprecationWarning, std::nullopt, 0}});
    enable_deprecation_warnings();
    py::warnings::set_showwarning([&](const std::string& message, auto&&...) { shown.push_back(message); });
    for (const char* module : {"tevik.zentar", "tevik.zentar", "__main__", "tevik", "other.tevik.x"})
        py::warnings::warn_explicit(module, py::DeprecationWarning, "f", 1, module);
    EXPECT_EQ(shown, (std::vector<std::string>{"tevik.zentar", "tevik.zentar", "__main__"}));
}

} // namespace
} // namespace tevik::log
