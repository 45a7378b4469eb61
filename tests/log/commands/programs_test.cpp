// The programs that the build makes for users (tevik, tevik-jobsim, tevik-example-job), run
// as children: each failure ends on one line of standard error with exit status 1, never on
// an uncaught exception.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/wait.hpp"
#include "tevik/os/child.hpp"
#include "tevik/os/fd.hpp"

namespace tevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Words = std::vector<std::string>;

// The folder the build put the programs in; each case's program is looked for here by its bare
// name.
const fs::path kBinaryDir = TEVIK_BINARY_DIR;

struct Ended {
    // A signal death is stored negated, so it can never equal exit status 1; -1000 stays when no
    // status was ever collected.
    int status = -1000; // the exit status, or -signal
    std::string err;
};

// Runs `command` to its end, its standard error read whole and its output dropped.
Ended run_to_end(const Words& command, const Words& env) {
    // Standard output goes nowhere, so only standard error is piped back and read here.
    auto child = os::Child::spawn(command, {.out = os::Output::null, .err = os::Output::pipe, .env = env});
    Ended ended;
    for (;;) {
        pollfd ready{child.stderr_fd(), POLLIN, 0};
        // The timeout is hang_bound.count() times 1000 milliseconds; a timeout (0) or a poll error
        // (negative) stops reading, and the status is still collected below.
        if (::poll(&ready, 1, static_cast<int>(hang_bound.count() * 1000)) <= 0) break;
        char buffer[4096];
        const ssize_t got = os::read_some(child.stderr_fd(), buffer, sizeof buffer);
        // EAGAIN means the nonblocking read found nothing after all, so the loop polls again.
        if (got < 0 && errno == EAGAIN) continue;
        // Zero is end of file: every writer of the pipe, the child included, has closed it.
        if (got <= 0) break;
        ended.err.append(buffer, static_cast<std::size_t>(got));
    }
    std::optional<int> status;
    // eventually retries child.poll() until it reports a status; if it never does, status keeps
    // -1000 and the test's check for 1 fails.
    if (eventually([&] { return (status = child.poll()).has_value(); }))
        ended.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    return ended;
}

// Our working directory is a folder that no longer exists, for one scope: a relative path
// then cannot be made absolute.
class RemovedWorkingDirectory {
public:
    // The working directory is saved before anything changes, so the destructor can return to it.
    explicit RemovedWorkingDirectory(const fs::path& folder) : saved_(fs::current_path()) {
        fs::create_directory(folder);
        fs::current_path(folder);
        // The folder is removed only after entering it, which leaves this process, and every child
        // spawned meanwhile, inside a deleted directory.
        fs::remove(folder);
    }
    ~RemovedWorkingDirectory() { fs::current_path(saved_); }
    RemovedWorkingDirectory(const RemovedWorkingDirectory&) = delete;
    RemovedWorkingDirectory& operator=(const RemovedWorkingDirectory&) = delete;

private:
    fs::path saved_;
};

TEST(Programs, EndEachFailureOnOneLineWithStatusOne) {
    Scratch scratch;
    // A regular file, so any path below it, such as file/run, cannot be made.
    const fs::path file = write_file(scratch / "file", "x\n");
    const fs::path run_with_log_folder = scratch / "run";
    // The run folder already holds a directory named TaskLog.Task-1, so the task log cannot be
    // opened there as a file.
    fs::create_directories(run_with_log_folder / "TaskLog.Task-1");
    // A run named taken already exists under the scratch root that the jobsim case passes with
    // --root.
    fs::create_directories(scratch / "runinfo" / "taken");
    // These entries are given to every child, pointing home and archives into the scratch folder
    // and config and browser at things that do not exist.
    const Words env = {"HOME=" + (scratch / "home").string(), "TEVIK_ARCHIVES_DIR=" + (scratch / "archives").string(),
                       "TEVIK_CONFIG=" + (scratch / "no-such.conf").string(), "BROWSER=no-such-browser"};
    const struct {
        std::string program;
        Words args;
        bool cwd_removed;
        std::string says; // a part of the line after "<program>: "
    } cases[] = {
        {"tevik-example-job", {(file / "run").string()}, false, "cannot make the run directory"},
        {"tevik-example-job", {run_with_log_folder.string()}, false, "cannot open the task log"},
        {"tevik-example-job", {"run"}, true, "cannot make the run directory run"},
        {"tevik-example-job", {"one", "two"}, false, "unrecognized arguments: two"},
        {"tevik-example-job", {"--verbose"}, false, "unrecognized arguments: --verbose"},
        {"tevik-example-job", {""}, false, "the run directory's name is empty"},
        {"tevik-jobsim", {"--root", file.string()}, false, "Not a directory"},
        {"tevik-jobsim", {"--root", "relative"}, true, "cannot make absolute path"},
        {"tevik-jobsim",
         {"--root", scratch.path.string(), "--run", "taken"},
         false,
         "the run directory exists already"},
        {"tevik", {"logs", "view", "relative.zip", "--no-browser"}, true, "FileNotFoundError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
        const fs::path program = kBinaryDir / c.program;
        ASSERT_TRUE(fs::exists(program)) << program << " is not built";
        Words command = {program.string()};
        command.insert(command.end(), c.args.begin(), c.args.end());
        Ended ended;
        // The guard lives only in this branch, so the working directory is restored as soon as
        // this one child has ended.
        if (c.cwd_removed) {
            const RemovedWorkingDirectory gone(scratch / "gone");
            ended = run_to_end(command, env);
        } else {
            ended = run_to_end(command, env);
        }
        EXPECT_EQ(ended.status, 1) << ended.err;
        EXPECT_THAT(ended.err, StartsWith(c.program + ": "));
        EXPECT_THAT(ended.err, HasSubstr(c.says));
        // Together with the next check, exactly one newline that comes last means the whole error
        // output is one line.
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
        EXPECT_TRUE(ended.err.ends_with("\n")) << ended.err;
    }
}

} // namespace
} // namespace tevik::testing
