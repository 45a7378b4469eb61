// The example job program end to end: its task log, read back by the viewer.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/py/text.hpp"

// Passed to posix_spawn so the example job inherits the test's environment.
extern char** environ;

namespace tevik::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Scratch;

// Runs the example job on `run_dir`, its output going to `output`; returns its exit code.
int run_example_job(const std::string& run_dir, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened onto the output file before duplicating it onto standard error;
    // spawn actions run in order, so both streams end up in one file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = std::string(TEVIK_BINARY_DIR) + "/tevik-example-job";
    char* argv[] = {program.data(), const_cast<char*>(run_dir.c_str()), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 covers both a failed spawn and a child that did not exit normally.
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The task log lines carry the host name, so the line pattern and the LogSection below both need
// it.
std::string host() {
    char name[256];
    ::gethostname(name, sizeof name);
    return name;
}

TEST(ExampleJob, ItsTaskLogReadsBackInTheViewer) {
    Scratch run, elsewhere;
    ASSERT_EQ(run_example_job(run.path.string(), (elsewhere / "output").string()), 0)
        << read_file(elsewhere / "output");
    // The capture and the workers' files were consolidated and removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(run.path), fs::directory_iterator()), 1);
    std::string text = read_file(run / "TaskLog.Task-1");
    auto lines = py::split(text, "\n");
    // The log ends with a newline, so splitting leaves one empty last piece, which is dropped
    // here.
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();

    // The pattern matches sequence number, host, timestamp, a %TAG-n-word field and one or more
    // [key=value] tags; group 2 is the message, since group 1 is the last tag repeat.
    const std::regex shape("\\d+: " + host() +
                           R"(: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %[A-Z]+-\d-\w+: %(\[\w+=[^\]]*\])+: (.*))");
    std::vector<std::string> messages, raw;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, shape))
            messages.push_back(m[2]);
        else
            raw.push_back(line);
    }
    EXPECT_EQ(
        raw, (std::vector<std::string>{"Cisco IOS XE Software, Version 17.3.4a", "edge-r1 uptime is 3 weeks, 2 days"}));
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("+++ edge-r1: executing command 'show version' +++"));
    EXPECT_TRUE(has("Interfaces of edge-r1:") && has("  Gi0/0 up") && has("  Gi0/1 down"));
    EXPECT_TRUE(has("Link check failed") && has("ValueError: Gi0/1 is down"));
    EXPECT_TRUE(has("DeprecationWarning: check_links() is deprecated, use verify_links()"));
    // Two child blocks are expected, one per consolidated worker.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with(">>>> Begin child log "); }),
              2);
    EXPECT_TRUE(has("check 3 of 3 passed"));
    EXPECT_EQ(messages.back(), "Example job done, 0 worker(s) failed");
    EXPECT_NE(read_file(elsewhere / "output").find(": %SCRIPT-INFO: Example job done"), std::string::npos);

    // The viewer opens the archive with its raw reader, and splits the log at the banner.
    testing::write_zip(elsewhere / "job.zip", {{"TaskLog.Task-1", text}});
    auto archive = commands::Archive::create((elsewhere / "job.zip").string());
    testing::run(archive->parse_archive());
    ASSERT_TRUE(archive->results);
    // The archive contains only the log, and the expected result format is "raw".
    EXPECT_EQ(archive->results->results->at("meta").at("result_format"), "raw");
    auto section = std::make_shared<commands::parser::LogSection>(
        archive, std::make_shared<Json>(Json{{"section_id", "job"}, {"log_file", "TaskLog.Task-1"}}), host());
    Json executions = testing::run(section->all_executions());
    ASSERT_EQ(executions.size(), 1u) << executions;
    EXPECT_EQ(executions[0].at("device"), "edge-r1");
    EXPECT_EQ(executions[0].at("execute_type"), "execute");
    EXPECT_EQ(executions[0].at("title"), "show version");
    // The start time is expected as a bare time of day, with no date.
    EXPECT_TRUE(std::regex_match(executions[0].at("start_time").get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
    archive->results.reset();
}

TEST(ExampleJob, MakesARunDirectoryThatIsMissingWithItsParents) {
    Scratch scratch;
    const fs::path run = scratch / "runs" / "job-1";
    // The run directory and its parent "runs" do not exist before the job starts.
    ASSERT_EQ(run_example_job(run.string(), (scratch / "output").string()), 0) << read_file(scratch / "output");
    EXPECT_TRUE(read_file(run / "TaskLog.Task-1").ends_with(": Example job done, 0 worker(s) failed\n"));
}

} // namespace
} // namespace tevik::log
