/*
 * Drives Host::main end to end: a LogsCommand with seven subcommands is registered, argument
 * vectors are passed in, and the returned status and the text left in the out and err streams are
 * checked. The subcommands report through static fields (seen, runs, text) because Host builds its
 * own instances, so the fixture resets those statics in SetUp. The failing subcommands each throw
 * a different kind of error, which lets the tests pin which failures give status 1 and which give
 * status 2 with a usage line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/env.hpp"
#include "tevik/cli/base.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::cli {
namespace {

using ::testing::HasSubstr;

// Declares one optional positional and two options so that the parsed values can be compared as a
// whole Json object after the run.
class ViewCommand : public Subcommand {
public:
    static constexpr std::string_view name = "view";
    static constexpr std::string_view help = "open and view log archives in browser";
    // The {prog} placeholder is expected to appear in help as the full command path, "tevik logs
    // view".
    static constexpr std::string_view usage = "{prog} [archive] [options]";
    static inline const std::string description = "\nOpens archives.\n    ";

    explicit ViewCommand(const SubcommandInfo& info) : Subcommand(info) {
        parser.add_argument("archive").optional().metavar("[archive/runinfo_dir]").help("Archive to open.");
        parser.add_argument("--port").as_int().default_value(0).metavar("[port]").help("Port to bind to.");
        // The flag stores false into the dest open_browser, so the parsed values carry
        // "open_browser" and never a "no_browser" key.
        parser.add_argument("--no-browser").dest("open_browser").store_false().help("No browser.");
    }
    // Copies the parsed values out so a test can inspect them after Host::main has returned and
    // the instance is gone.
    void run(const Options& args) override { seen = args.values(); }

    // Null means the subcommand never ran; SetUp sets it back to null before each test.
    static inline Json seen;
};

// Declares no arguments, so its generated usage is just "tevik logs list [-h]", as the status
// cases expect.
class ListCommand : public Subcommand {
public:
    static constexpr std::string_view name = "list";
    static constexpr std::string_view help = "list all log archives";
    using Subcommand::Subcommand;
    void run(const Options&) override { ++runs; }
    static inline int runs = 0;
};

// Each instantiation gets its own static text, so the test sets all three before running the
// cases.
template <class Error>
class Failing : public Subcommand {
public:
    using Subcommand::Subcommand;
    void run(const Options&) override { throw Error(text); }
    static inline std::string text;
};

// A plain py::Exception is expected to print as "tevik: error: <text>" with status 1, without a
// type name.
class FailsGenerally : public Failing<py::Exception> {
public:
    static constexpr std::string_view name = "general";
    static constexpr std::string_view help = "fails";
    using Failing::Failing;
};

// Unlike the general case, this error's type name is expected in the message: "FileNotFoundError:
// bad combination".
class FailsMissingFile : public Failing<py::FileNotFoundError> {
public:
    static constexpr std::string_view name = "missing";
    static constexpr std::string_view help = "fails";
    using Failing::Failing;
};

// A UsageError thrown while running is treated like a parse error: status 2 and the subcommand's
// usage line first.
class FailsUsage : public Failing<UsageError> {
public:
    static constexpr std::string_view name = "misused";
    static constexpr std::string_view help = "fails";
    using Failing::Failing;
};

// Fails with what is no std::exception.
class FailsOddly : public Subcommand {
public:
    static constexpr std::string_view name = "odd";
    static constexpr std::string_view help = "fails";
    using Subcommand::Subcommand;
    // Throws an int, which no std::exception handler catches; the expected report is "unknown
    // failure" with status 1.
    void run(const Options&) override { throw 42; }
};

// Its set-up fails, as a subcommand reading a broken configuration would.
class BrokenCommand : public Subcommand {
public:
    static constexpr std::string_view name = "broken";
    static constexpr std::string_view help = "cannot be built";
    // Throwing here makes the failure happen while Host builds the subcommand, before any run; the
    // expected status is 1 with the ValueError prefix.
    explicit BrokenCommand(const SubcommandInfo& info) : Subcommand(info) {
        throw py::ValueError("tevik.conf, line 2: expected 'key = value': 'x'");
    }
    void run(const Options&) override {}
};

class LogsCommand : public CommandWithSubcommands {
public:
    static constexpr std::string_view name = "logs";
    static constexpr std::string_view help = "command enabling log archive viewing in local browser";
    // The help listing and the "invalid choice" message name the subcommands in this order.
    static inline const std::vector<SubcommandEntry> SUBCOMMANDS = {
        subcommand<ViewCommand>(),      subcommand<ListCommand>(), subcommand<FailsGenerally>(),
        subcommand<FailsMissingFile>(), subcommand<FailsUsage>(),  subcommand<BrokenCommand>(),
        subcommand<FailsOddly>(),
    };
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.add<LogsCommand>();
        ViewCommand::seen = nullptr;
        ListCommand::runs = 0;
    }
    // Both streams are cleared first because the case loop reuses one fixture; otherwise each case
    // would also see the previous cases' output.
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return host.main(args, out, err);
    }

    // Members are built in declaration order, so COLUMNS is already 80 when Host is constructed,
    // keeping wrapped help text fixed.
    tevik::testing::ScopedEnv columns{"COLUMNS", "80"};
    Host host;
    std::ostringstream out;
    std::ostringstream err;
};

struct StatusCase {
    std::vector<std::string> args;
    int status;
    // Checked as a substring, so a case lists only the part that matters.
    std::string out; // the stream must contain this (empty: must be empty)
    std::string err;
};

// Status 0 is for help and success, 2 for usage errors, 1 for failures raised while building or
// running a subcommand.
TEST_F(HostTest, AnswersWithTheStatusesOfAWellKeptTool) {
    const StatusCase cases[] = {
        {{"--help"}, 0, "commands:\n  logs        command enabling log archive viewing in local browser\n", ""},
        {{"logs", "-h"}, 0, "usage: tevik logs [-h] <subcommand> ...\n\ncommand enabling", ""},
        {{"logs", "--help"},
         0,
         "subcommands:\n  view        open and view log archives in browser\n  list        list all log archives\n",
         ""},
        {{"logs", "view", "--help"}, 0, "usage: tevik logs view [archive] [options]\n\nOpens archives.\n", ""},
        {{"logs", "list"}, 0, "", ""},
        {{}, 2, "", "usage: tevik [-h] <command> ...\ntevik: error: the following arguments are required: command\n"},
        {{"--verbose"}, 2, "", "tevik: error: unrecognized arguments: --verbose\n"},
        {{"nope"}, 2, "", "tevik: error: argument command: invalid choice: 'nope' (choose from 'logs')\n"},
        {{"logs"}, 2, "", "tevik logs: error: the following arguments are required: subcommand\n"},
        {{"logs", "show"},
         2,
         "",
         "tevik logs: error: argument subcommand: invalid choice: 'show' (choose from 'view', 'list', "},
        {{"logs", "view", "--port", "abc"},
         2,
         "",
         "usage: tevik logs view [archive] [options]\ntevik logs view: error: argument --port: invalid int value: "
         "'abc'\n"},
        {{"logs", "view", "a", "b"}, 2, "", "tevik logs view: error: unrecognized arguments: b\n"},
        {{"logs", "list", "--all"},
         2,
         "",
         "usage: tevik logs list [-h]\ntevik logs list: error: unrecognized arguments: --all\n"},
        {{"logs", "misused"}, 2, "", "usage: tevik logs misused [-h]\ntevik logs misused: error: bad combination\n"},
        {{"logs", "general"}, 1, "", "tevik: error: bad combination\n"},
        {{"logs", "missing"}, 1, "", "tevik: error: FileNotFoundError: bad combination\n"},
        {{"logs", "broken"}, 1, "", "tevik: error: ValueError: tevik.conf, line 2: expected 'key = value': 'x'\n"},
        {{"logs", "odd"}, 1, "", "tevik: error: unknown failure\n"},
    };
    Failing<py::Exception>::text = "bad combination";
    Failing<py::FileNotFoundError>::text = "bad combination";
    Failing<UsageError>::text = "bad combination";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args), c.status);
        if (c.out.empty())
            EXPECT_EQ(out.str(), "");
        else
            EXPECT_THAT(out.str(), HasSubstr(c.out));
        if (c.err.empty())
            EXPECT_EQ(err.str(), "");
        else
            EXPECT_THAT(err.str(), HasSubstr(c.err));
    }
}

TEST_F(HostTest, RunsTheChosenSubcommandWithItsParsedOptions) {
    // The options come in mixed order and "--port=9" form; ListCommand staying at zero runs shows
    // only the chosen subcommand ran.
    EXPECT_EQ(run({"logs", "view", "--no-browser", "x.zip", "--port=9"}), 0);
    EXPECT_EQ(ViewCommand::seen, Json::parse(R"({"archive": "x.zip", "port": 9, "open_browser": false})"));
    EXPECT_EQ(ListCommand::runs, 0);

    EXPECT_EQ(run({"logs", "list"}), 0);
    EXPECT_EQ(ListCommand::runs, 1);
}

TEST_F(HostTest, HelpDoesNotRunAndTheSubcommandHelpListsItsArguments) {
    // "--help" after a positional still wins: the status is 0 and seen stays null because run was
    // not called.
    EXPECT_EQ(run({"logs", "view", "x.zip", "--help"}), 0);
    EXPECT_EQ(ViewCommand::seen, nullptr);
    EXPECT_THAT(out.str(), HasSubstr("positional arguments:\n  [archive/runinfo_dir]\n"));
    EXPECT_THAT(out.str(), HasSubstr("  --port [port]         Port to bind to.\n"));
    EXPECT_THAT(out.str(), HasSubstr("  --no-browser          No browser.\n"));
}

// SetUp already added LogsCommand, so this second add is a duplicate.
TEST_F(HostTest, RefusesACommandRegisteredTwice) { EXPECT_THROW(host.add<LogsCommand>(), std::logic_error); }

} // namespace
} // namespace tevik::cli
