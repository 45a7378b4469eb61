// Forked child task logs with real children. The children are started by the process
// facility; they report only through their files and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/files.hpp"
#include "tevik/log/morda.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/proc/hooks.hpp"
#include "tevik/proc/process.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"

namespace tevik::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Scratch;

// Every line of a task log, without line ends.
std::vector<std::string> lines_of(const std::string& path) {
    // A log ending in a newline splits into an empty last piece; dropping it keeps the line count
    // exact.
    auto lines = py::split(read_file(path), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The message of a task-log line: what follows the tags.
std::string message_of(const std::string& line) {
    // The message starts after the first "]: ", the end of the tags; for "0: h: ...: %[pid=5]: hi"
    // it is "hi". A line without tags is returned whole.
    auto end = line.find("]: ");
    return end == std::string::npos ? line : line.substr(end + 3);
}

bool well_formed(const std::string& line) {
    // The tag part before the dash may be empty here, and the message may be empty too.
    static const std::regex shape(
        R"(\d+: [^:]+: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %[A-Z_]*-\d-\w+: %(\[\w+=[^\]]*\])+: .*)");
    return std::regex_match(line, shape);
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(message_of(line));
    return out;
}

class ForkedLogs : public ::testing::Test {
protected:
    void SetUp() override {
        // One handler on the parent file receives both loggers; propagation is turned off so their
        // records reach no other handler.
        handler = std::make_shared<TaskLogHandler>(parent_file());
        for (auto* logger : {job.get(), morda_logger.get()}) {
            logger->setLevel(logging::INFO);
            logger->setPropagate(false);
            logger->addHandler(handler);
        }
    }
    void TearDown() override {
        for (auto* logger : {job.get(), morda_logger.get()}) {
            logger->removeHandler(handler);
            logger->setPropagate(true);
            logger->setLevel(logging::NOTSET);
        }
        // Forked support is turned off before the handler is closed, in reverse of the order the
        // tests enable it.
        handler->disableForked();
        handler->close();
    }
    std::string parent_file() const { return (dir / "TaskLog.Task-1").string(); }
    // Matches the default forked_log_pattern, "{parent}:pid-{pid}", which one test sets back after
    // changing it.
    std::string child_file(pid_t pid) const { return parent_file() + ":pid-" + std::to_string(pid); }
    // Starts and joins the child, then records its pid for the test to locate the child file; pid
    // and exit code are read after join.
    int run(std::function<void()> target, const std::string& name = {}) {
        proc::Process child(std::move(target), name);
        child.start();
        child.join();
        last_pid = *child.pid();
        return *child.exitcode();
    }

    Scratch dir;
    std::shared_ptr<TaskLogHandler> handler;
    std::shared_ptr<logging::Logger> job = logging::getLogger("tevik.forked.job");
    std::shared_ptr<logging::Logger> morda_logger = logging::getLogger("tevik.log.morda");
    pid_t last_pid = 0;
};

TEST_F(ForkedLogs, WithoutConsolidationEachChildKeepsItsOwnFile) {
    handler->enableForked();
    job->info("parent before");
    EXPECT_EQ(run([this] { job->info("in the child"); }, "worker"), 0);
    job->info("parent after");
    std::string child = child_file(last_pid);
    auto parent_lines = lines_of(parent_file());
    ASSERT_EQ(parent_lines.size(), 3u);
    // The middle line is written by the child into the parent's file and points to the child's own
    // log.
    EXPECT_EQ(messages(parent_lines)[1], "Forked process " + std::to_string(last_pid) + " started, log: " + child);
    // The child's first record has sequence number 0 and names the child.
    EXPECT_EQ(parent_lines[1].rfind("0: ", 0), 0u) << parent_lines[1];
    EXPECT_NE(parent_lines[1].find("[pid=" + std::to_string(last_pid) + "][pname=worker]: "), std::string::npos);
    auto child_lines = lines_of(child);
    ASSERT_EQ(child_lines.size(), 1u);
    EXPECT_EQ(message_of(child_lines[0]), "in the child");
    // The child's own file continues the numbering: its first record is number 1.
    EXPECT_EQ(child_lines[0].rfind("1: ", 0), 0u);
    EXPECT_EQ(handler->logfile, parent_file()); // the parent's handler is untouched
}

TEST_F(ForkedLogs, WithConsolidationTheChildBlockEndsTheParentLog) {
    handler->enableForked(true);
    job->info("parent before");
    // The two-line warning checks that a multi-line message becomes separate, well-formed lines
    // after consolidation.
    EXPECT_EQ(run([this] {
                  job->info("child one");
                  job->warning("child\ntwo lines");
              }),
              0);
    std::string child = child_file(last_pid);
    // With consolidation the child's file is copied into the parent log between markers and then
    // removed.
    EXPECT_FALSE(fs::exists(child));
    auto lines = lines_of(parent_file());
    EXPECT_EQ(messages(lines), (std::vector<std::string>{"parent before", ">>>> Begin child log " + child, "child one",
                                                         "child", "two lines", "<<<< End child log " + child}));
    for (const auto& line : lines) EXPECT_TRUE(well_formed(line)) << line;
}

TEST_F(ForkedLogs, NestedChildrenLandInsideTheirParentsBlock) {
    handler->enableForked(true);
    std::string grandchild_file;
    EXPECT_EQ(run([this] {
                  job->info("child starts");
                  // The grandchild works once the child has written its last line, so that its
                  // block lands after that line however the two are scheduled.
                  int go[2];
                  // A failure in the child aborts, which the parent sees as a non-zero exit code.
                  if (::pipe(go) != 0) std::abort();
                  proc::Process grandchild([this, &go] {
                      char byte = 0;
                      // Blocks until the child writes its byte, retrying reads cut short by
                      // signals.
                      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {}
                      job->info("grandchild works");
                  });
                  grandchild.start();
                  // Not joined: the child's end joins it before consolidating.
                  job->info("child ends");
                  if (::write(go[1], "g", 1) != 1) std::abort();
              }),
              0);
    auto got = messages(lines_of(parent_file()));
    std::string child = child_file(last_pid);
    // Seven messages: the child's two lines and markers, plus the grandchild's line and markers
    // nested inside.
    ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], ">>>> Begin child log " + child);
    EXPECT_EQ(got[1], "child starts");
    EXPECT_EQ(got[2], "child ends");
    EXPECT_EQ(got[3].rfind(">>>> Begin child log " + child + ":pid-", 0), 0u);
    EXPECT_EQ(got[4], "grandchild works");
    EXPECT_EQ(got[5].rfind("<<<< End child log " + child + ":pid-", 0), 0u);
    EXPECT_EQ(got[6], "<<<< End child log " + child);
    // Both the child's and the grandchild's files have been removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST_F(ForkedLogs, AChildThatThrowsIsStillConsolidated) {
    handler->enableForked(true);
    EXPECT_EQ(run([this] {
                  job->info("about to fail");
                  throw py::ValueError("worker failed");
              }),
              1);
    auto got = messages(lines_of(parent_file()));
    EXPECT_EQ(got, (std::vector<std::string>{">>>> Begin child log " + child_file(last_pid), "about to fail",
                                             "<<<< End child log " + child_file(last_pid)}));
}

TEST_F(ForkedLogs, ManyChildrenAtOnceLoseNoLineAndSplitNone) {
    // Children that write into the parent's file (forked support off) and consolidating
    // children, while the parent writes too: every line is whole and present once.
    constexpr int kChildren = 6, kRecords = 150;
    auto work = [this](const std::string& who) {
        for (int i = 0; i < kRecords; ++i)
            job->info("%s record %d\n%s second line %d\n%s third line %d", who, i, who, i, who, i);
    };
    std::vector<std::unique_ptr<proc::Process>> children;
    for (int c = 0; c < kChildren; ++c) {
        // Halfway through, consolidation is turned on, so the first three children write straight
        // into the parent file and the last three consolidate.
        if (c == kChildren / 2) handler->enableForked(true);
        children.push_back(std::make_unique<proc::Process>([work, c] { work("child" + std::to_string(c)); }));
        children.back()->start();
    }
    // The parent writes concurrently with all children.
    work("parent");
    for (auto& child : children) child->join();
    for (auto& child : children) EXPECT_EQ(child->exitcode(), 0);

    std::map<std::string, int> seen;
    for (const auto& line : lines_of(parent_file())) {
        ASSERT_TRUE(well_formed(line)) << line;
        ++seen[message_of(line)];
    }
    // c == -1 stands for the parent's own records.
    for (int c = -1; c < kChildren; ++c) {
        std::string who = c < 0 ? "parent" : "child" + std::to_string(c);
        for (int i = 0; i < kRecords; ++i)
            for (const char* what : {" record ", " second line ", " third line "})
                EXPECT_EQ(seen[who + what + std::to_string(i)], 1) << who << what << i;
    }
    // The consolidating children's files are gone, leaving only the parent log.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST_F(ForkedLogs, ConsolidatingChildrenOfOnePendingNameGetNamesOfTheirOwn) {
    std::vector<pid_t> pids;
    {
        // Both children are started inside one scope that names their file, with consolidation
        // requested.
        auto scope = handler->next_fork_logfile("worker.log", true);
        proc::Process a([this] {
            for (int i = 0; i < 50; ++i) job->info("a %d", i);
        });
        proc::Process b([this] {
            for (int i = 0; i < 50; ++i) job->info("b %d", i);
        });
        a.start();
        b.start();
        a.join();
        b.join();
        pids = {*a.pid(), *b.pid()};
    }
    auto got = messages(lines_of(parent_file()));
    // Each child contributes 50 records plus a begin and an end marker, 52 lines.
    EXPECT_EQ(got.size(), 2u * 52u);
    for (pid_t pid : pids) {
        std::string name = "worker.log:pid-" + std::to_string(pid); // as chosen; the end line has it resolved
        EXPECT_EQ(std::count(got.begin(), got.end(), ">>>> Begin child log " + name), 1);
        // The end marker shows the name resolved to a full path under the parent log's directory.
        EXPECT_EQ(std::count(got.begin(), got.end(), "<<<< End child log " + dir.path.string() + "/" + name), 1);
        EXPECT_FALSE(fs::exists(name));
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(std::count(got.begin(), got.end(), "a " + std::to_string(i)), 1);
        EXPECT_EQ(std::count(got.begin(), got.end(), "b " + std::to_string(i)), 1);
    }
}

TEST_F(ForkedLogs, WithoutConsolidationChildrenOfOneScopeShareItsFile) {
    {
        // No consolidation: both children append to worker.log in the parent's directory.
        auto scope = handler->next_fork_logfile("worker.log");
        run([this] { job->info("first"); });
        run([this] { job->info("second"); });
    }
    EXPECT_EQ(messages(lines_of((dir / "worker.log").string())), (std::vector<std::string>{"first", "second"}));
    // Leaving the scope removes the fork registration it made.
    EXPECT_FALSE(handler->forkRegistered());
}

TEST_F(ForkedLogs, AChildFileThatIsTheParentsFileIsNeitherCopiedNorRemoved) {
    handler->enableForked(true);
    // This pattern makes the child's file the parent's own file, which consolidation must neither
    // copy into itself nor delete.
    handler->forked_log_pattern = "{parent}";
    job->info("parent line");
    EXPECT_EQ(run([this] { job->info("child line"); }), 0);
    handler->forked_log_pattern = "{parent}:pid-{pid}";
    handler->enableForked(false);
    {
        auto scope = handler->next_fork_logfile("TaskLog.Task-1"); // the base name, no consolidation
        run([this] { job->info("named child"); });
    }
    ASSERT_TRUE(fs::exists(parent_file()));
    auto got = messages(lines_of(parent_file()));
    // Each line appears once, showing that nothing was copied twice.
    EXPECT_EQ(std::count(got.begin(), got.end(), "parent line"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "child line"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "named child"), 1);
}

TEST_F(ForkedLogs, TagsNameTheThreadWhileSeveralLive) {
    handler->enableForked();
    run(
        [this] {
            job->info("alone");
            std::atomic<bool> stop{false};
            std::thread helper([&] {
                while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            job->info("with a helper");
            stop = true;
            helper.join();
        },
        "tagger");
    auto lines = lines_of(child_file(last_pid));
    ASSERT_EQ(lines.size(), 2u);
    std::string pid = std::to_string(last_pid);
    EXPECT_NE(lines[0].find(": %[pid=" + pid + "][pname=tagger]: alone"), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_search(
        lines[1], std::regex(": %\\[pid=" + pid + "\\]\\[pname=tagger\\]\\[tid=\\d+\\]\\[tname=MainThread\\]: ")))
        << lines[1];
}

TEST_F(ForkedLogs, AHandlerWithoutFileKeepsTheInheritedOne) {
    // A handler with no file of its own leaves the child writing where it inherited.
    auto fileless = std::make_shared<TaskLogHandler>(std::nullopt);
    fileless->enableForked(true);
    {
        auto scope = fileless->next_fork_logfile("never.log");
        EXPECT_EQ(run([] {
                      // The child throws, and so exits non-zero, if any finaliser was registered
                      // for it.
                      if (proc::finalizer_count() != 0) throw py::AssertionError("a finaliser was registered");
                  }),
                  0);
    }
    fileless->disableForked();
    EXPECT_FALSE(fs::exists(dir / "never.log"));
}

TEST_F(ForkedLogs, AForkAndExecOfAProgramMakesNoChildLog) {
    handler->enableForked(true);
    // A plain fork that immediately execs, bypassing the process facility.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/true", "true", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // No child log file is expected, and the directory holds only the parent log.
    EXPECT_FALSE(fs::exists(child_file(pid)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

} // namespace
} // namespace tevik::log
