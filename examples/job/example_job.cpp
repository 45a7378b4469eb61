// An example job: what a test job does with the logging library. It writes its task log
// to <run dir>/TaskLog.Task-1 and its screen lines to standard output. The run directory
// (the working directory without one) is made as `mkdir -p` makes it.
//
//   tevik-example-job /tmp/run      then: tevik logs view on a zip of /tmp/run
//
// The job logs a device command with the device's output, a multi-line message, a
// failure with its exception, a deprecation warning, and two forked workers whose task
// logs are consolidated into the job's task log when they end.
//
// Exit status: 0 when the job ran and its workers passed; 1 when a worker failed, or for
// any failure of the job itself, said on one line of standard error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tevik/log/morda.hpp"
#include "tevik/log/warnings.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/proc/process.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/warnings.hpp"

namespace {

using namespace tevik;

void worker(const std::string& name, int checks) {
    auto log = logging::getLogger("tevik.zentar.testscript.example." + name);
    log->info("worker %s starts %d checks", name, checks);
    for (int i = 1; i <= checks; ++i) log->info("check %d of %d passed", i, checks);
}

// A device's output comes into the task log as it is, without line headers.
void device_output(log::TaskLogHandler& tasklog, const std::string& run_dir) {
    std::string capture = run_dir + "/edge-r1.capture";
    std::ofstream(capture) << "Cisco IOS XE Software, Version 17.3.4a\n"
                              "edge-r1 uptime is 3 weeks, 2 days\n";
    tasklog.concatenateLog(capture);
}

constexpr const char* kUsage = "usage: tevik-example-job [RUN_DIR]";

// A command line the job cannot take.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The run directory named on the command line; none when help was asked for.
std::optional<std::string> read_command_line(const std::vector<std::string>& args) {
    std::vector<std::string> unknown, names;
    for (const auto& arg : args) {
        if (arg == "-h" || arg == "--help") return std::nullopt;
        (arg.starts_with('-') && arg != "-" ? unknown : names).push_back(arg);
    }
    if (names.size() > 1) unknown.insert(unknown.end(), names.begin() + 1, names.end());
    if (!unknown.empty()) {
        std::string words;
        for (const auto& arg : unknown) words += (words.empty() ? "" : " ") + arg;
        throw UsageError("unrecognized arguments: " + words);
    }
    if (names.empty()) return ".";
    // An empty name would put the task log at "/TaskLog.Task-1".
    if (names.front().empty()) throw UsageError("the run directory's name is empty");
    return names.front();
}

// Makes the run directory and its task log, so that a place the job cannot write to fails
// here, in one message, before the handler opens the log (whose own failure also says on
// standard error that records are dropped).
void prepare_run_dir(const std::string& run_dir, const std::string& task_log) {
    std::error_code error;
    std::filesystem::create_directories(run_dir, error);
    if (error) throw std::runtime_error("cannot make the run directory " + run_dir + ": " + error.message());
    const int fd = ::open(task_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open the task log " + task_log + ": " + std::strerror(errno));
    ::close(fd);
}

int run(const std::string& run_dir) {
    const std::string task_log = run_dir + "/TaskLog.Task-1";
    prepare_run_dir(run_dir, task_log);

    auto& handlers = log::morda::managed_handlers();
    auto tasklog = handlers.tasklog();
    tasklog->changeFile(task_log);
    auto root = logging::getLogger();
    root->setLevel(logging::INFO);
    root->addHandler(tasklog);
    root->addHandler(handlers.screen());
    log::enable_warnings_to_log();
    log::enable_deprecation_warnings();

    auto script = logging::getLogger("tevik.zentar.testscript.example");
    script->info("Starting the example job in %s", run_dir);

    script->info("+++ edge-r1: executing command 'show version' +++");
    device_output(*tasklog, run_dir);
    script->info("Interfaces of edge-r1:\n  Gi0/0 up\n  Gi0/1 down");

    try {
        throw py::ValueError("Gi0/1 is down");
    } catch (...) {
        script->exception("Link check failed");
    }

    py::warnings::warn("check_links() is deprecated, use verify_links()", py::DeprecationWarning,
                       "tevik.zentar.example");

    tasklog->enableForked(/*consolidate=*/true);
    proc::Process first([] { worker("first", 2); }, "worker-1");
    proc::Process second([] { worker("second", 3); }, "worker-2");
    first.start();
    second.start();
    first.join();
    second.join();
    tasklog->disableForked();

    int failed = (first.exitcode() != 0) + (second.exitcode() != 0);
    script->info("Example job done, %d worker(s) failed", failed);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const auto run_dir = read_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
        if (!run_dir) {
            std::cout << kUsage
                      << "\n\nRuns an example job that logs through tevik's logging library into "
                         "RUN_DIR/TaskLog.Task-1\n(RUN_DIR, the working directory when not given, is made "
                         "when missing).\n";
            return 0;
        }
        return run(*run_dir);
    } catch (const UsageError& error) {
        std::cerr << "tevik-example-job: error: " << error.what() << " (" << kUsage << ")\n";
    } catch (const py::Exception& error) {
        std::cerr << "tevik-example-job: error: " << py::describe(error) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "tevik-example-job: error: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "tevik-example-job: error: unknown failure\n";
    }
    return 1;
}
