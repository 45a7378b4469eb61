// The process facility forks: this program holds no threads of its own, and every child
// reports through files and its exit code, never through gtest assertions.
#include "tevik/proc/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/files.hpp"
#include "support/wait.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/proc/hooks.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::proc {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory. Forked children write lines into it, and the parent
// reads them back to check what ran and in what order.
class Facility : public ::testing::Test {
protected:
    // The after-fork registry and the finaliser list are shared by the whole process, so each test
    // empties them to keep its registrations out of the next test's counts.
    void TearDown() override {
        for (const auto& entry : after_fork_entries()) remove_after_fork(entry.key);
        clear_finalizers();
    }
    std::string path(const std::string& name) const { return (scratch / name).string(); }
    std::string read(const std::string& name) const { return testing::read_file(path(name)); }
    // Appends one line to a file of the scratch directory (from any process).
    void note(const std::string& name, const std::string& line) const {
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before a child exits or the parent reads it.
        std::ofstream(path(name), std::ios::app) << line << "\n";
    }

    testing::Scratch scratch;
};

// A payload for the after-fork registry, whose label lets a callback or an entry show which object
// it belongs to.
struct Thing {
    std::string label;
};

TEST_F(Facility, AfterForkRegistryWalkAndRemove) {
    auto a = std::make_shared<Thing>(Thing{"a"});
    auto b = std::make_shared<Thing>(Thing{"b"});
    auto ka = register_after_fork<Thing>(a, [](Thing&) {});
    auto kb = register_after_fork<Thing>(b, [](Thing&) {});
    {
        // The only owner goes out of scope here, and the later walk no longer lists this entry: a
        // registration does not keep its object alive.
        auto gone = std::make_shared<Thing>(Thing{"gone"});
        register_after_fork<Thing>(gone, [](Thing&) {});
    }
    auto entries = after_fork_entries();
    ASSERT_EQ(entries.size(), 2u); // the dead object's entry is dropped
    // Entries come back in registration order, and each key is larger than the one before.
    EXPECT_EQ(entries[0].key, ka);
    EXPECT_EQ(entries[0].identity, a.get());
    EXPECT_EQ(static_cast<Thing*>(entries[1].object.get())->label, "b");
    EXPECT_LT(ka, kb);
    // Removal reports whether the key was present, so a second removal of the same key gives
    // false.
    EXPECT_TRUE(remove_after_fork(ka));
    EXPECT_FALSE(remove_after_fork(ka));
    ASSERT_EQ(after_fork_entries().size(), 1u);
    EXPECT_EQ(after_fork_entries()[0].key, kb);
}

TEST_F(Facility, FinalisersRunByFallingPriorityOnce) {
    std::vector<std::string> ran;
    // Every finaliser here is tied to this one object, which lives through the whole test.
    auto tie = std::make_shared<int>(0);
    Finalize(
        tie, [&] { ran.push_back("low"); }, -9999);
    Finalize(
        tie, [&] { ran.push_back("high"); }, 10);
    Finalize(
        tie, [&] { ran.push_back("zero-first"); }, 0);
    Finalize(
        tie, [&] { ran.push_back("zero-second"); }, 0);
    Finalize(
        tie, [&] { throw py::ValueError("bad"); }, 5);
    // A bound of 0 runs only priorities 10, 5 and 0. The failing 5 does not stop the rest, and of
    // the two at 0 the later-registered one runs first.
    run_finalizers(0);
    EXPECT_EQ(ran, (std::vector<std::string>{"high", "zero-second", "zero-first"}));
    EXPECT_EQ(finalizer_count(), 1u);
    // Without a bound the remaining -9999 finaliser runs. The second call finds nothing left,
    // since each finaliser runs once.
    run_finalizers();
    run_finalizers();
    EXPECT_EQ(ran.back(), "low");
    EXPECT_EQ(ran.size(), 4u);
}

TEST_F(Facility, StartJoinExitcodeAndPid) {
    Process ok([] {});
    // pid and exitcode stay empty until start.
    EXPECT_FALSE(ok.pid());
    EXPECT_FALSE(ok.exitcode());
    ok.start();
    ASSERT_TRUE(ok.pid());
    EXPECT_NE(*ok.pid(), getpid());
    ok.join();
    EXPECT_EQ(ok.exitcode(), 0);
    // A Process can be started only once.
    EXPECT_THROW(ok.start(), py::AssertionError);

    Process throws([] { throw py::ValueError("worker failed"); }, "thrower");
    Process killed([] { ::kill(::getpid(), SIGKILL); });
    throws.start();
    killed.start();
    throws.join();
    killed.join();
    // An uncaught failure in the target exits with 1, while death by a signal is reported as that
    // signal's negative number.
    EXPECT_EQ(throws.exitcode(), 1);
    EXPECT_EQ(killed.exitcode(), -SIGKILL);
    EXPECT_EQ(throws.name(), "thrower");
    // Without a given name, the name begins "Process-".
    EXPECT_EQ(killed.name().rfind("Process-", 0), 0u);
}

TEST_F(Facility, ChildSequence) {
    // Inherited finalisers are dropped; the after-fork callbacks run before the target; the
    // child's own finalisers run by falling priority after it, also when it throws.
    Finalize(
        std::make_shared<int>(0), [this] { note("order", "inherited finaliser"); }, 0);
    auto thing = std::make_shared<Thing>(Thing{"registered"});
    register_after_fork<Thing>(thing, [this](Thing& t) { note("order", "after fork " + t.label); });
    Process child(
        [this] {
            note("order", "target in " + current_process_name());
            Finalize(
                std::make_shared<int>(0), [this] { note("order", "finaliser -9999"); }, -9999);
            Finalize(
                std::make_shared<int>(0), [this] { note("order", "finaliser 5"); }, 5);
            throw py::ValueError("late failure");
        },
        "worker");
    child.start();
    child.join();
    // The target threw, yet its finalisers still ran in the child, the higher priority first.
    EXPECT_EQ(child.exitcode(), 1);
    EXPECT_EQ(read("order"), "after fork registered\ntarget in worker\nfinaliser 5\nfinaliser -9999\n");
    // The name set in the child does not change the parent's.
    EXPECT_EQ(current_process_name(), "MainProcess");
    // The inherited finaliser is still registered in the parent.
    EXPECT_EQ(finalizer_count(), 1u);
}

// The target returns without joining the grandchild. Still, the grandchild's line comes before the
// parent's finaliser, so the child process joins its own children first.
TEST_F(Facility, ChildJoinsItsChildrenBeforeItsFinalisers) {
    Process parent([this] {
        Finalize(
            std::make_shared<int>(0), [this] { note("order", "parent finaliser"); }, -9999);
        Process grandchild([this] {
            ::usleep(200'000);
            note("order", "grandchild done in " + current_process_name());
        });
        grandchild.start(); // never joined by the target
    });
    parent.start();
    parent.join();
    EXPECT_EQ(parent.exitcode(), 0);
    // A nested child is named after its parent plus ":" and a counter.
    EXPECT_EQ(read("order"), "grandchild done in " + parent.name() + ":1\nparent finaliser\n");
    // The top-level name holds no colon, so the ":1" comes from the nesting.
    EXPECT_EQ(parent.name().find(':'), std::string::npos);
}

TEST_F(Facility, PlainForkRunsNoAfterForkCallbacks) {
    auto thing = std::make_shared<Thing>(Thing{"x"});
    register_after_fork<Thing>(thing, [this](Thing&) { note("ran", "callback"); });
    pid_t pid = ::fork();
    // The child replaces itself with /bin/true at once. The 127 exit is reached only if exec
    // fails.
    if (pid == 0) {
        ::execl("/bin/true", "true", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // No "ran" file means the callback never ran in the child.
    EXPECT_FALSE(fs::exists(path("ran")));
}

TEST_F(Facility, ExitCallbacksRunOnceAtNormalExitLastFirst) {
    // Registering only inside a forked child makes the callbacks run at that child's exit, not at
    // the test runner's.
    pid_t pid = ::fork();
    if (pid == 0) {
        register_exit_callback([this] { note("exit", "first registered"); });
        register_exit_callback([this] { note("exit", "second registered"); });
        register_exit_callback([] { throw py::ValueError("ignored"); });
        std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Callbacks run last-registered first, and the throwing one neither stops the others nor
    // changes the exit status.
    EXPECT_EQ(read("exit"), "second registered\nfirst registered\n");
}

TEST_F(Facility, HandlersAreFlushedBeforeTheFork) {
    auto stream = std::make_shared<logging::FileStream>(path("log"), "a");
    // The handler wraps the stream so that the flush before forking can reach it.
    auto handler = std::make_shared<logging::StreamHandler>(stream);
    stream->write("pending\n"); // buffered, not flushed
    Process child([&] {
        stream->write("child\n");
        stream->flush();
    });
    child.start();
    child.join();
    stream->close();
    // Had "pending" still sat in the buffer at the fork, both the child's flush and the parent's
    // close would have written it, and it would appear twice.
    EXPECT_EQ(read("log"), "pending\nchild\n");
}

TEST_F(Facility, ActiveThreadCount) {
    // The runner itself is the only thread at this point.
    EXPECT_EQ(active_thread_count(), 1);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(active_thread_count(), 2);
    stop = true;
    other.join();
    // The kernel lists a joined thread until it has finished exiting.
    EXPECT_TRUE(tevik::testing::eventually([] { return active_thread_count() == 1; }));
}

} // namespace
} // namespace tevik::proc
