// Child processes: piped and silenced streams, no inherited descriptors, and a child that is
// killed and reaped when its owner lets it go.
#include "tevik/os/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "tevik/py/errors.hpp"

namespace {

namespace os = tevik::os;
namespace py = tevik::py;
using ::testing::HasSubstr;

// Polls up to 1000 times, 10 ms apart, about 10 seconds in all, then checks once more so that a
// condition met during the last sleep still counts.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Everything the child writes to its piped output, until it closes it.
std::string drain(const os::Child& child) {
    std::string out;
    char buffer[4096];
    // Successful reads also use up the 1000 tries, because continue still advances the counter.
    for (int i = 0; i < 1000; ++i) {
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

// Signal 0 sends nothing and only checks the pid; an exited child that has not been waited for
// still exists, so ESRCH means it was reaped and not merely exited.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Child, PipedOutputIsReadWithoutBlockingAndSilencedErrorsGoNowhere) {
    // The null error stream has no descriptor, so stderr_fd reports -1.
    auto child = os::Child::spawn({"sh", "-c", "echo to-err >&2; echo to-out"},
                                  {.out = os::Output::pipe, .err = os::Output::null});
    EXPECT_EQ(child.stderr_fd(), -1);
    EXPECT_EQ(drain(child), "to-out\n");
    ASSERT_TRUE(eventually([&] { return child.poll().has_value(); }));
    EXPECT_TRUE(WIFEXITED(*child.poll()));
    EXPECT_EQ(WEXITSTATUS(*child.poll()), 0);
    // The child is already gone once poll has reported its status, so poll is what reaped it.
    EXPECT_TRUE(reaped(child.pid()));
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
        // poll gives nothing while the child is still sleeping.
        EXPECT_FALSE(child.poll());
        auto moved = std::move(child); // ownership moves with the object
        // The moved-from object gives up the pid, so only moved ends the child when the scope
        // closes.
        EXPECT_EQ(child.pid(), -1);
    }
    EXPECT_TRUE(eventually([pid] { return reaped(pid); }));
}

TEST(Child, EndIsSafeTwiceAndAfterTheChildHasExited) {
    auto child = os::Child::spawn({"true"});
    ASSERT_TRUE(eventually([&] { return child.poll().has_value(); }));
    child.end();
    // A second end and an end after exit both do nothing, and the streams are released afterwards.
    child.end();
    EXPECT_EQ(child.stdout_fd(), -1);
}

TEST(Child, AProgramThatCannotStartFailsWithItsName) {
    // The exec failure reaches the caller as FileNotFoundError whose message carries the program's
    // name.
    EXPECT_THROW(os::Child::spawn({"tevik-no-such-program"}), py::FileNotFoundError);
    try {
        os::Child::spawn({"tevik-no-such-program"});
    } catch (const py::OSError& error) {
        EXPECT_THAT(error.what(), HasSubstr("[Errno 2] No such file or directory: 'tevik-no-such-program'"));
    }
}

} // namespace

namespace {

TEST(ChildDeathTest, ANormalExitEndsTheChildrenStillOwned) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The block runs in a separate process; std::exit skips the destructors of automatic objects,
    // so the Child is never destroyed there and only the exit itself can end its child.
    EXPECT_EXIT(
        {
            auto child = tevik::os::Child::spawn({"sleep", "100"});
            const pid_t pid = child.pid();
            (void)!::write(ends[1], &pid, sizeof pid);
            std::exit(0); // the owner is never destroyed: the exit must end the child
        },
        ::testing::ExitedWithCode(0), "");
    pid_t pid = 0;
    // The pid travels back through the pipe, the only way it leaves the exiting process.
    ASSERT_EQ(::read(ends[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_TRUE(eventually([pid] { return reaped(pid); }));
}

} // namespace
