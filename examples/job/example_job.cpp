// An example job: what a test job does with the logging library. It writes its task log
// to <run dir>/TaskLog.Task-1 and its screen lines to standard output.
//
//   tevik-example-job /tmp/run      then: tevik logs view on a zip of /tmp/run
//
// The job logs a device command with the device's output, a multi-line message, a
// failure with its exception, a deprecation warning, and two forked workers whose task
// logs are consolidated into the job's task log when they end.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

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

} // namespace

int main(int argc, char** argv) {
    std::string run_dir = argc > 1 ? argv[1] : ".";

    auto& handlers = log::morda::managed_handlers();
    auto tasklog = handlers.tasklog();
    tasklog->changeFile(run_dir + "/TaskLog.Task-1");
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
