// Child processes: piped and silenced streams, no inherited descriptors, and a child that is
// killed and reaped when its owner lets it go.
#include "tevik/os/child.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/wait.hpp"
#include "tevik/py/errors.hpp"

namespace {

namespace os = tevik::os;
namespace py = tevik::py;
using ::testing::HasSubstr;

using tevik::testing::eventually;

// Everything the child writes to its piped output, until it closes it.
std::string drain(const os::Child& child) {
    std::string out;
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + tevik::testing::hang_bound;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
        if (n == 0) return out;
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        EXPECT_EQ(errno, EAGAIN); // the read end never blocks
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the child never closed its output";
    return out;
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Child, PipedOutputIsReadWithoutBlockingAndSilencedErrorsGoNowhere) {
    auto child = os::Child::spawn({"sh", "-c", "echo to-err >&2; echo to-out"},
                                  {.out = os::Output::pipe, .err = os::Output::null});
    EXPECT_EQ(child.stderr_fd(), -1);
    EXPECT_EQ(drain(child), "to-out\n");
    ASSERT_TRUE(eventually([&] { return child.poll().has_value(); }));
    EXPECT_TRUE(WIFEXITED(*child.poll()));
    EXPECT_EQ(WEXITSTATUS(*child.poll()), 0);
    EXPECT_TRUE(reaped(child.pid()));
}

TEST(Child, GetsOurEnvironmentWithTheEntriesItsStartSets) {
    const tevik::testing::ScopedEnv kept("TEVIK_CHILD_KEPT", "ours");
    const tevik::testing::ScopedEnv replaced("TEVIK_CHILD_SET", "ours");
    auto child = os::Child::spawn(
        {"sh", "-c", "echo \"$TEVIK_CHILD_KEPT $TEVIK_CHILD_SET $TEVIK_CHILD_NEW\"; env | grep -c '^TEVIK_CHILD_SET='"},
        {.out = os::Output::pipe, .env = {"TEVIK_CHILD_SET=its", "TEVIK_CHILD_NEW=new"}});
    EXPECT_EQ(drain(child), "ours its new\n1\n"); // one entry of the name, the start's
}

TEST(Child, InheritsOnlyTheStandardStreams) {
    // A descriptor that would survive exec unless the start closes it.
    const int open_fd = ::dup2(STDIN_FILENO, 57);
    ASSERT_EQ(open_fd, 57);
    auto child = os::Child::spawn({"sh", "-c", "if [ -e /proc/self/fd/57 ]; then echo open; else echo closed; fi"},
                                  {.out = os::Output::pipe});
    EXPECT_EQ(drain(child), "closed\n");
    ::close(open_fd);
}

TEST(Child, EndingARunningChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        auto child = os::Child::spawn({"sleep", "100"}, {.out = os::Output::pipe});
        pid = child.pid();
        EXPECT_FALSE(child.poll());
        auto moved = std::move(child); // ownership moves with the object
        EXPECT_EQ(child.pid(), -1);
    }
    EXPECT_TRUE(eventually([pid] { return reaped(pid); }));
}

TEST(Child, ManyEndedAtOnceAreAllReaped) {
    std::vector<pid_t> pids;
    {
        std::vector<os::Child> children;
        for (int i = 0; i < 40; ++i) children.push_back(os::Child::spawn({"sleep", "100"}));
        for (const auto& child : children) pids.push_back(child.pid());
    }
    for (const pid_t pid : pids) EXPECT_TRUE(eventually([pid] { return reaped(pid); })) << pid;
}

TEST(Child, EndIsSafeTwiceAndAfterTheChildHasExited) {
    auto child = os::Child::spawn({"true"});
    ASSERT_TRUE(eventually([&] { return child.poll().has_value(); }));
    child.end();
    child.end();
    EXPECT_EQ(child.stdout_fd(), -1);
}

TEST(Child, AProgramThatCannotStartFailsWithItsName) {
    EXPECT_THROW(os::Child::spawn({"tevik-no-such-program"}), py::FileNotFoundError);
    try {
        os::Child::spawn({"tevik-no-such-program"});
    } catch (const py::OSError& error) {
        EXPECT_THAT(error.what(), HasSubstr("[Errno 2] No such file or directory: 'tevik-no-such-program'"));
    }
}

} // namespace

namespace {

// The children that `owned` leaves to the exit and `ended` ends just before it, all written to
// `out` as they start; then the process exits.
[[noreturn]] void exit_with_children(int owned, int ended, int out) {
    std::vector<tevik::os::Child> children;
    for (int i = 0; i < owned + ended; ++i) {
        children.push_back(tevik::os::Child::spawn({"sleep", "100"}));
        const pid_t pid = children.back().pid();
        (void)!::write(out, &pid, sizeof pid);
    }
    // Ended by their owners, left to the reaper: the exit may come before it is done.
    for (int i = 0; i < ended; ++i) children[static_cast<std::size_t>(i)].end();
    std::exit(0); // the other owners are never destroyed: the exit must end their children
}

TEST(ChildDeathTest, ANormalExitEndsAndReapsEveryChild) {
    // Children the exiting process left unreaped come to this process: as its zombies, they
    // would still be there once the exit has been seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& [owned, ended] : {std::pair{20, 0}, std::pair{0, 20}}) {
        SCOPED_TRACE(std::to_string(owned) + " owned, " + std::to_string(ended) + " ended");
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        EXPECT_EXIT(exit_with_children(owned, ended, ends[1]), ::testing::ExitedWithCode(0), "");
        std::vector<pid_t> pids(static_cast<std::size_t>(owned + ended));
        const auto size = static_cast<ssize_t>(pids.size() * sizeof(pid_t));
        ASSERT_EQ(::read(ends[0], pids.data(), static_cast<std::size_t>(size)), size);
        ::close(ends[0]);
        ::close(ends[1]);
        for (const pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid; // at once: gone before the exit
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}                // whatever did come here goes
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

} // namespace
