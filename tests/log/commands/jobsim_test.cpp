// The job simulator (build/tevik-jobsim) as the viewer meets it: the reporter client against
// its socket (events, snapshots, closing, hang-ups, failing callbacks), the task logs its
// events point into, and its archive in the viewer's YAML reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "log/commands/archive_fixture.hpp"
#include "tevik/log/commands/parser/live.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/log/commands/parser/yamlreader.hpp"
#include "tevik/os/child.hpp"
#include "tevik/os/io.hpp"
#include "tevik/py/text.hpp"
#include "tevik/reporter/client.hpp"
#include "tevik/runtime/pool.hpp"

namespace tevik::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Words = std::vector<std::string>;
using log::commands::Archive;
using log::commands::parser::SectionHandler;
using log::commands::parser::YamlResultParser;
using reporter::Explorer;
using reporter::ReportClient;
using namespace std::chrono_literals;

const fs::path kJobsim = fs::path(TEVIK_BINARY_DIR) / "tevik-jobsim";

// A pipe in place of our standard input while it lives, so that a child spawned meanwhile
// reads what is written to `orders`. Its write end is closed in every child.
class PipedStdin {
public:
    PipedStdin() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = os::UniqueFd(ends[0]);
        orders = os::UniqueFd(ends[1]);
        saved_ = os::UniqueFd(::dup(STDIN_FILENO));
        ::dup2(read_.get(), STDIN_FILENO);
    }
    ~PipedStdin() {
        if (saved_.get() >= 0)
            ::dup2(saved_.get(), STDIN_FILENO);
        else
            ::close(STDIN_FILENO);
    }
    os::UniqueFd orders;

private:
    os::UniqueFd read_, saved_;
};

// The simulator run as a child with its output on pipes; killed and reaped when let go.
class Jobsim {
public:
    Jobsim(const fs::path& root, const Words& args) : child_(spawn(root, args)) {}
    // With its standard input on a pipe that order() writes to.
    Jobsim(const fs::path& root, const Words& args, PipedStdin& input)
        : child_(spawn(root, args)), orders_(std::move(input.orders)) {}

    // Writes one order line to its standard input.
    void order(const std::string& line) { os::write_all(orders_.get(), line + "\n"); }
    // Ends its standard input.
    void end_orders() { orders_ = os::UniqueFd(); }

    // The next line of its standard output, without the line end; empty when it ends first.
    std::string line() {
        for (int idle = 0; out_.find('\n') == std::string::npos && idle < 300;) {
            pollfd ready{child_.stdout_fd(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                ++idle;
                continue;
            }
            char buffer[4096];
            const ssize_t got = os::read_some(child_.stdout_fd(), buffer, sizeof buffer);
            if (got <= 0) break;
            out_.append(buffer, static_cast<std::size_t>(got));
        }
        const auto end = out_.find('\n');
        if (end == std::string::npos) return {};
        std::string text = out_.substr(0, end);
        out_.erase(0, end + 1);
        return text;
    }
    // The exit status, or -signal; bounded so that a stuck child fails the test instead.
    int wait() {
        for (int tries = 0; tries < 3000; ++tries) {
            if (const auto status = child_.poll())
                return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
            std::this_thread::sleep_for(10ms);
        }
        return -1000;
    }
    void kill() { child_.end(); }

private:
    static os::Child spawn(const fs::path& root, Words args) {
        Words command = {kJobsim.string(), "--root", root.string(), "--run", "run-1"};
        command.insert(command.end(), args.begin(), args.end());
        return os::Child::spawn(command, {.out = os::Output::pipe, .err = os::Output::null});
    }

    os::Child child_;
    std::string out_;
    os::UniqueFd orders_;
};

// Every event of a subscription, as given to its callback.
struct Events {
    std::vector<Json> all;
    std::function<runtime::Task<void>(const Json&)> also;

    ReportClient::Callback callback() {
        return [this](Json event) -> runtime::Task<void> {
            all.push_back(event);
            if (also) co_await also(event);
        };
    }
    std::vector<Json> named(std::string_view name) const {
        std::vector<Json> out;
        for (const auto& event : all)
            if (event.at("event") == name) out.push_back(event);
        return out;
    }
};

class JobsimRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(kJobsim)) << kJobsim << " is not built"; }

    fs::path run_dir() const { return scratch_.path / "runinfo" / "run-1"; }
    std::string socket() const { return (run_dir() / "reporter.sock").string(); }

    static Json snapshot(const ReportClient& client) {
        auto job = [&client] { return Explorer(client).testsuite; };
        return runtime::run_until_complete(runtime::run_blocking(std::move(job)));
    }

    Scratch scratch_;
    SectionHandler handler_;
};

TEST_F(JobsimRun, TellsEveryElementsStartAndStopInOrderInEventsTheViewerTranslates) {
    Jobsim jobsim(scratch_.path, {"--wait", "1", "--pace", "0", "--tasks", "2", "--sections", "2", "--fail", "2"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    ReportClient client(socket());
    Events events;
    runtime::run_until_complete(client.subscribe(events.callback()));
    EXPECT_FALSE(client._socket); // the reporter hung up after the end of the test suite
    const std::string archive = jobsim.line();
    EXPECT_EQ(jobsim.wait(), 0);
    EXPECT_FALSE(fs::exists(socket()));

    ASSERT_GT(events.all.size(), 2u);
    EXPECT_EQ(events.all.front().at("event"), "start_testsuite");
    EXPECT_EQ(events.all.back().at("event"), "stop_testsuite");
    // Each element starts once and stops once, inside its parent's run.
    std::map<int, int> started, stopped, parent_of;
    std::set<std::string> kinds;
    for (std::size_t at = 0; at < events.all.size(); ++at) {
        const Json& event = events.all[at];
        const Json record = handler_.parse_section(event);
        EXPECT_FALSE(record.contains("error")) << record.dump();
        const std::string name = event.at("event");
        const int seq_num = event.at("seq_num");
        const std::string kind = name.substr(name.find('_') + 1);
        kinds.insert(kind);
        if (name.starts_with("start_")) {
            EXPECT_FALSE(started.contains(seq_num)) << name;
            started[seq_num] = static_cast<int>(at);
            if (event.contains("parent_seq_num")) {
                const int parent = event.at("parent_seq_num");
                parent_of[seq_num] = parent;
                EXPECT_TRUE(started.contains(parent) && !stopped.contains(parent)) << event.dump();
            }
            EXPECT_EQ(record.at("result"), "running");
        } else {
            EXPECT_TRUE(started.contains(seq_num) && !stopped.contains(seq_num)) << event.dump();
            stopped[seq_num] = static_cast<int>(at);
        }
    }
    EXPECT_EQ(started.size(), stopped.size());
    for (const auto& [child, parent] : parent_of) EXPECT_LT(stopped[child], stopped[parent]);
    EXPECT_EQ(kinds, (std::set<std::string>{"testsuite", "task", "plugin", "section", "processor", "step"}));

    // The second test case of the job fails, and so does its task; the other task passes.
    std::vector<std::string> test_cases, tasks;
    for (const auto& event : events.named("stop_section"))
        if (event.at("type") == "TestCase") test_cases.push_back(event.at("result").at("value"));
    for (const auto& event : events.named("stop_task")) tasks.push_back(event.at("result").at("value"));
    EXPECT_EQ(test_cases, (Words{"passed", "failed", "passed", "passed"}));
    EXPECT_EQ(tasks, (Words{"failed", "passed"}));
    EXPECT_THAT(archive, StartsWith((scratch_.path / "archive").string() + "/"));
    EXPECT_THAT(archive, HasSubstr("/run-1.zip"));
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(JobsimRun, EachStopEventsSpanHoldsItsElementsLinesFromStartToResult) {
    Jobsim jobsim(scratch_.path, {"--wait", "1", "--pace", "0", "--tasks", "1", "--sections", "2", "--fail", "1"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    ReportClient client(socket());
    Events events;
    runtime::run_until_complete(client.subscribe(events.callback()));
    ASSERT_EQ(jobsim.wait(), 0);
    int checked = 0;
    for (const auto& event : events.all) {
        if (!event.at("event").get<std::string>().starts_with("stop_") || !event.contains("logs")) continue;
        const Json& logs = event.at("logs");
        const std::string text = read_file(run_dir() / logs.at("file").get<std::string>())
                                     .substr(logs.at("begin"), logs.at("size").get<std::size_t>());
        const std::string value = event.at("result").at("value");
        EXPECT_THAT(text.substr(0, text.find('\n')), HasSubstr(event.at("name").get<std::string>())) << event.dump();
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        EXPECT_THAT(last, HasSubstr("result: " + py::upper(value))) << event.dump();
        ++checked;
    }
    EXPECT_GT(checked, 10);
    // A task's log is its whole file: banners and device output included.
    const std::string log = read_file(run_dir() / "TaskLog.Task-1");
    EXPECT_THAT(log, HasSubstr("+++ edge-r1: executing command 'show version' +++\nedge-r1#show version\n"));
    EXPECT_THAT(log, HasSubstr(": config +++\n"));
}

TEST_F(JobsimRun, SnapshotsHoldTheTreeSoFarWhileTheSubscriptionRuns) {
    Jobsim jobsim(scratch_.path, {"--wait", "1", "--pace", "0.02", "--tasks", "1", "--sections", "1"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    ReportClient client(socket());
    EXPECT_EQ(snapshot(client), Json()); // the job waits for its subscriber
    Events events;
    Json during;
    events.also = [&](const Json& event) -> runtime::Task<void> {
        if (event.at("event") != "start_step" || !during.is_null()) co_return;
        auto job = [&client] { return Explorer(client).testsuite; };
        during = co_await runtime::run_blocking(std::move(job));
    };
    runtime::run_until_complete(client.subscribe(events.callback()));
    ASSERT_EQ(jobsim.wait(), 0);

    ASSERT_TRUE(during.is_object());
    EXPECT_TRUE(during.at("stoptime").is_null());
    const Json records = handler_.parse_testsuite(during);
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(record.at("id"));
    // Everything started before the snapshot is in it, the running step among them.
    for (const auto& event : events.all) {
        if (event.at("event") == "start_step") break;
        EXPECT_TRUE(ids.contains(std::to_string(event.at("seq_num").get<int>()))) << event.dump();
    }
    EXPECT_EQ(records.at(0).at("section_type"), "testsuite");
    EXPECT_FALSE(records.at(0).contains("stop_time"));
    EXPECT_EQ(records.at(1).at("section_type"), "task");
    EXPECT_EQ(records.at(1).at("result"), "running");
    EXPECT_EQ(records.at(1).at("log_file"), (run_dir() / "TaskLog.Task-1").string());
}

TEST_F(JobsimRun, ClosingTwiceEndsTheSubscriptionAndAClosedClientSubscribesToNothing) {
    Jobsim jobsim(scratch_.path, {"--wait", "1", "--pace", "0.01"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    ReportClient client(socket());
    Events events;
    events.also = [&](const Json&) -> runtime::Task<void> {
        if (events.all.size() == 3) {
            client.close();
            client.close();
        }
        co_return;
    };
    runtime::run_until_complete(client.subscribe(events.callback()));
    EXPECT_EQ(events.all.size(), 3u);
    EXPECT_FALSE(client._socket);
    runtime::run_until_complete(client.subscribe(events.callback()));
    EXPECT_EQ(events.all.size(), 3u);
    client.close();
    // The job goes on without its subscriber and ends as usual.
    EXPECT_EQ(jobsim.wait(), 0);
}

TEST_F(JobsimRun, AReporterThatDiesMidStreamEndsTheSubscriptionQuietly) {
    Jobsim jobsim(scratch_.path, {"--wait", "1", "--pace", "0.05"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    ReportClient client(socket());
    Events events;
    events.also = [&](const Json&) -> runtime::Task<void> {
        if (events.all.size() == 2) jobsim.kill();
        co_return;
    };
    runtime::run_until_complete(client.subscribe(events.callback()));
    EXPECT_GE(events.all.size(), 2u);
    EXPECT_NE(events.all.back().at("event"), "stop_testsuite");
    EXPECT_FALSE(client._socket);
}

TEST_F(JobsimRun, AFailingCallbackIsLoggedAndTheNextEventsFollow) {
    Jobsim jobsim(scratch_.path, {"--wait", "1", "--pace", "0", "--tasks", "1", "--sections", "1"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    CapturedLog log("tevik.reporter");
    ReportClient client(socket());
    Events events;
    events.also = [](const Json& event) -> runtime::Task<void> {
        if (event.at("event") == "start_section") throw py::ValueError("the front end is gone");
        co_return;
    };
    runtime::run_until_complete(client.subscribe(events.callback()));
    ASSERT_EQ(jobsim.wait(), 0);
    EXPECT_EQ(events.all.back().at("event"), "stop_testsuite");
    const auto failed = events.named("start_section").size();
    EXPECT_GT(failed, 3u);
    EXPECT_EQ(events.named("stop_section").size(), failed);
    EXPECT_EQ(log.count_starting("The reporter's event callback failed"), failed);
}

TEST_F(JobsimRun, TheArchiveOpensInTheViewersYamlReaderWithItsSectionsLogsAndCommands) {
    Jobsim jobsim(scratch_.path, {"--pace", "0", "--tasks", "2", "--sections", "2", "--fail", "3"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    const std::string zip = jobsim.line();
    ASSERT_EQ(jobsim.wait(), 0);

    auto archive = Archive::create(zip);
    runtime::run_until_complete(archive->parse_archive());
    auto reader = std::dynamic_pointer_cast<YamlResultParser>(archive->results);
    ASSERT_TRUE(reader);
    const Json& results = *reader->results;
    EXPECT_EQ(results.at("meta").at("suite_name"), "jobsim_regression");
    EXPECT_EQ(results.at("meta").at("result_id"), "run-1");
    EXPECT_EQ(results.at("summary").at("fail"), 1);
    EXPECT_EQ(results.at("summary").at("pass"), 7); // 2 tasks: a common setup, 2 test cases, a common cleanup
    ASSERT_EQ(results.at("scripts").size(), 2u);

    // The failed test section of the third test case: its log span and its device commands.
    const Json* failed = nullptr;
    for (const auto& section : results.at("scripts").at(1).at("sections"))
        if (section.at("section_type") == "testsection" && section.at("result") == "failed") failed = &section;
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->at("log_file"), "TaskLog.Task-2");
    auto view = reader->get_section(failed->at("id"));
    ASSERT_TRUE(view);
    const Json window = runtime::run_until_complete(view->read_logs());
    const std::string text = window.at("file_content");
    EXPECT_THAT(text.substr(0, text.find('\n')), HasSubstr("--- Starting testsection 'verify_"));
    EXPECT_THAT(text, HasSubstr("result: FAILED (reason: "));
    const Json executions = runtime::run_until_complete(view->all_executions());
    EXPECT_GE(executions.size(), 2u); // one per step, one device each
    for (const auto& execution : executions) EXPECT_TRUE(execution.contains("device")) << execution.dump();
    // Steps are sections of their own, named by their number.
    std::size_t steps = 0;
    for (const auto& section : results.at("scripts").at(0).at("sections"))
        if (section.at("section_type") == "step") {
            EXPECT_THAT(section.at("section_id").get<std::string>(), ::testing::MatchesRegex("[0-9]+"));
            ++steps;
        }
    EXPECT_GE(steps, 4u);
    archive->results.reset();
}

// A held job, started with its standard input on a pipe for orders.
Jobsim held(const fs::path& root, Words args) {
    PipedStdin input;
    args.push_back("--hold");
    return Jobsim(root, args, input);
}

TEST_F(JobsimRun, AHeldJobTakesItsStepsOnlyAsItsOrdersLetIt) {
    Jobsim jobsim = held(scratch_.path, {"--pace", "0", "--tasks", "2", "--sections", "1"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    EXPECT_EQ(jobsim.line(), "held at the start");
    ReportClient client(socket());
    EXPECT_EQ(snapshot(client), Json()); // nothing has started

    jobsim.order("until start_task platform_sanity");
    EXPECT_EQ(jobsim.line(), "held after start_task platform_sanity");
    // Held where it was told to: the first task is over, the second one runs.
    std::map<std::string, std::string> tasks;
    for (const auto& record : handler_.parse_testsuite(snapshot(client)))
        if (record.at("section_type") == "task") tasks[record.at("section_name")] = record.at("result");
    EXPECT_EQ(tasks,
              (std::map<std::string, std::string>{{"routing_regression", "passed"}, {"platform_sanity", "running"}}));
    const auto before = fs::file_size(run_dir() / "TaskLog.Task-2");

    jobsim.order("until stop_section TestCase");
    EXPECT_THAT(jobsim.line(), StartsWith("held after stop_section test_"));
    EXPECT_GT(fs::file_size(run_dir() / "TaskLog.Task-2"), before);
    for (const std::string bad : {"", "walk", "step 0", "step x", "until", "go on"}) {
        jobsim.order(bad);
        EXPECT_EQ(jobsim.line(), "refused: " + bad);
    }
    jobsim.order("step 2");
    EXPECT_THAT(jobsim.line(), StartsWith("held after "));
    jobsim.order("go");
    EXPECT_THAT(jobsim.line(), HasSubstr("/run-1.zip"));
    EXPECT_EQ(jobsim.wait(), 0);
}

TEST_F(JobsimRun, AHeldJobHoldsRightAfterTheEventItWaitsForBeforeItsStepTellsMore) {
    Jobsim jobsim = held(scratch_.path, {"--pace", "0", "--tasks", "1", "--sections", "2"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    ASSERT_EQ(jobsim.line(), "held at the start");
    ReportClient client(socket());
    // Within its step, each of these events is followed by another: the plugin's section, the
    // setup's first subsection, the first test case's pre-processor, the next step.
    struct Case {
        std::string order, event, name; // name: how the element's name begins
    };
    for (const Case& each : {Case{"until start_plugin", "start_plugin", "health_snapshot"},
                             Case{"until start_section CommonSetup", "start_section", "common_setup"},
                             Case{"until start_section TestCase", "start_section", "test_"},
                             Case{"until stop_step", "stop_step", "check "}}) {
        jobsim.order(each.order);
        const std::string line = jobsim.line();
        const std::string held = "held after " + each.event + " ";
        ASSERT_THAT(line, StartsWith(held + each.name)) << each.order;
        const std::string name = line.substr(held.size());
        // The newest element the reporter knows is the one asked for, as its event left it.
        const Json records = handler_.parse_testsuite(snapshot(client));
        const Json& newest = records.back();
        EXPECT_THAT(newest.at("section_name").get<std::string>(), EndsWith(name)) << each.order;
        EXPECT_EQ(newest.at("result") == "running", each.event.starts_with("start_")) << each.order;
    }
    // Steps ordered there count from the end of the step the job is in: a test case's stop
    // ends its step, and the next step writes to the task log.
    jobsim.order("until stop_section TestCase");
    ASSERT_THAT(jobsim.line(), StartsWith("held after stop_section test_"));
    const auto before = fs::file_size(run_dir() / "TaskLog.Task-1");
    jobsim.order("step");
    EXPECT_THAT(jobsim.line(), StartsWith("held after "));
    EXPECT_GT(fs::file_size(run_dir() / "TaskLog.Task-1"), before);
    jobsim.order("go");
    EXPECT_THAT(jobsim.line(), HasSubstr("/run-1.zip"));
    EXPECT_EQ(jobsim.wait(), 0);
}

TEST_F(JobsimRun, AHeldJobWhoseOrdersEndRunsToItsEnd) {
    Jobsim jobsim = held(scratch_.path, {"--pace", "0", "--tasks", "1", "--sections", "1"});
    ASSERT_EQ(jobsim.line(), run_dir().string());
    EXPECT_EQ(jobsim.line(), "held at the start");
    jobsim.end_orders();
    EXPECT_THAT(jobsim.line(), HasSubstr("/run-1.zip"));
    EXPECT_EQ(jobsim.wait(), 0);
}

TEST_F(JobsimRun, RefusesBadCommandLinesAndARunDirectoryThatExists) {
    for (const Words& args : {Words{"--tasks", "0"}, Words{"--pace", "soon"}, Words{"--pace", "-1"},
                              Words{"--tasks", "1", "--sections", "2", "--fail", "3"}, Words{"--wait", "x"},
                              Words{"--run", "a/b"}, Words{"--no-such-option"}}) {
        Jobsim jobsim(scratch_.path, args);
        EXPECT_EQ(jobsim.wait(), 2) << args.front();
    }
    fs::create_directories(run_dir());
    Jobsim jobsim(scratch_.path, {"--pace", "0"});
    EXPECT_EQ(jobsim.wait(), 1);
    EXPECT_FALSE(fs::exists(socket()));
}

} // namespace
} // namespace tevik::testing
