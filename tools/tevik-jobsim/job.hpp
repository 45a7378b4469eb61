#pragma once
// The simulated job: tasks that run a health plugin, a common setup, test cases with
// processors, sections and steps, and a common cleanup against the simulated lab. Every
// element is told to the reporter's subscribers as it starts and stops, and logs to its
// task's log ("TaskLog.Task-<n>" in the run directory) through the task-log library. At the
// end the run's results document and task logs go into its archive,
// <root>/archive/<yy-mm>/<run>.zip, before the end of the test suite is told.
//
//     reporter::ReporterServer reporter(run_dir / "reporter.sock");
//     SimulatedJob job(options, root, run, reporter);   // serves the tree so far
//     std::filesystem::path archive = runtime::run_until_complete(job.run());
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "tevik/log/morda.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/reporter/server.hpp"
#include "tevik/runtime/loop.hpp"
#include "tools/tevik-jobsim/devices.hpp"
#include "tools/tevik-jobsim/hold.hpp"
#include "tools/tevik-jobsim/tree.hpp"

namespace tevik::jobsim {

struct JobOptions {
    int tasks = 2;
    int sections = 3;    // test cases per task
    double pace = 0.5;   // seconds between two steps of the job
    int fail = 0;        // the test case of the job (counted from 1) that fails; 0: none
    unsigned seed = 1;   // the names, devices and outputs
    int subscribers = 0; // the job starts once this many subscribers are connected
    bool hold = false;   // steps are taken on orders read from standard input (hold.hpp)
};

// A task plugin: one section that runs a command on every device.
struct PluginPlan {
    std::string_view type, name, where, section, command, description;
};

class SimulatedJob {
public:
    // The run directory <root>/runinfo/<run> must exist; the reporter listens in it.
    SimulatedJob(JobOptions options, std::filesystem::path root, std::string run, reporter::ReporterServer& reporter);

    // Runs the job to its end and returns its archive's path. It ends once each subscriber
    // of the reporter has had every event, the end of the test suite last, or has taken
    // nothing for a while, or is still behind at the drain's bound (reporter::DrainBounds;
    // TEVIK_REPORTER_DRAIN_MS for tests).
    runtime::Task<std::filesystem::path> run();

    const std::filesystem::path& run_dir() const { return run_dir_; }

private:
    // One step of the job's pace, once the hold (if any) lets it.
    runtime::Task<void> tick();
    // Tells an element's event to the reporter's subscribers and to the hold, which may hold
    // the job right there: it and the opening and closing below return once the hold lets the
    // job go on. (Their callers name the elements and results they pass: g++ 12 destroys an
    // aggregate temporary inside a co_await expression twice.)
    runtime::Task<void> tell(int seq_num, const std::string& event);
    // Starts an element: its start line in the task log, then its start event.
    runtime::Task<int> open(Element element, int parent);
    // Stops it: its result line, then its stop event with its span.
    runtime::Task<void> close(int seq_num, Result result);
    // Stops it with the rollup of its children's results.
    runtime::Task<void> close(int seq_num);

    runtime::Task<void> task(int number);
    runtime::Task<void> plugin(int task, const PluginPlan& plan);
    runtime::Task<void> common_setup(int task, const std::vector<std::string>& devices);
    runtime::Task<void> test_case(int task, const std::string& name, int line, bool fails,
                                  const std::vector<std::string>& devices);
    runtime::Task<void> common_cleanup(int task, const std::vector<std::string>& devices);
    runtime::Task<void> device(const std::string& device, Command command);

    // The task log's size: where the next line goes.
    std::int64_t log_position() const;
    std::filesystem::path write_archive();

    JobOptions options_;
    std::filesystem::path root_;
    std::string run_;
    std::filesystem::path run_dir_;
    reporter::ReporterServer& reporter_;
    std::mt19937 random_;
    Lab lab_;
    JobTree tree_;
    int suite_ = 0;
    int test_cases_ = 0;   // started so far, across the tasks
    std::string script_;   // the current task's script
    std::string task_log_; // its task log's name in the run directory
    std::shared_ptr<log::TaskLogHandler> tasklog_;
    std::unique_ptr<Hold> hold_; // with JobOptions::hold
};

} // namespace tevik::jobsim
