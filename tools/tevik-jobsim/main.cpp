// tevik-jobsim: a job that runs nothing but looks like a running tevik job from the outside,
// for trying the viewer's live mode, its demo and its tests.
//
//   tevik-jobsim [--root DIR] [--run NAME] [--tasks N] [--sections N] [--pace SECONDS]
//                [--fail N] [--seed N] [--wait N] [--hold]
//
// It makes the run directory <root>/runinfo/<run>/, serves the job reporter's socket
// "reporter.sock" in it and prints the run directory's path on a line of its own once the
// socket listens. Then it runs the job (tasks with plugins, sections, processors and steps
// that log device commands to their task logs), writes the run's archive
// <root>/archive/<yy-mm>/<run>.zip, prints its path, tells the end of the test suite and
// removes the socket. Ctrl-C ends it early; the socket is removed then too. With --hold it
// takes its steps only as orders on standard input allow (hold.hpp), and prints a line
// "held ..." each time it holds.
//
// Exit status: 0 when the job ran, 1 when it could not run, 2 for a bad command line, 128
// plus the signal when one ended it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/cli/parser.hpp"
#include "tevik/log/commands/settings.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/datetime.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/reporter/protocol.hpp"
#include "tevik/reporter/server.hpp"
#include "tools/tevik-jobsim/job.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tevik;

cli::ArgumentParser make_parser() {
    cli::ArgumentParser parser("tevik-jobsim", std::nullopt,
                               "Simulates a running tevik job: a run directory with its job reporter's socket, "
                               "task logs that grow, and the run's archive at the end.");
    parser.add_argument("--root").metavar("DIR").help(
        "where runinfo/ and archive/ lie (default: $TEVIK_ARCHIVES_DIR, else ~/.tevik)");
    parser.add_argument("--run").metavar("NAME").help("the run directory's name (default: jobsim-<date>-<time>-<pid>)");
    parser.add_argument("-t", "--tasks").as_int().default_value(2).help("number of tasks (default: 2)");
    parser.add_argument("-s", "--sections").as_int().default_value(3).help("test cases per task (default: 3)");
    parser.add_argument("-p", "--pace")
        .metavar("SECONDS")
        .default_value("0.5")
        .help("pause between two steps of the job (default: 0.5)");
    parser.add_argument("-f", "--fail")
        .as_int()
        .default_value(0)
        .metavar("N")
        .help("the N-th test case of the job fails (default: 0, none)");
    parser.add_argument("--seed").as_int().default_value(1).help("names, devices and outputs (default: 1)");
    parser.add_argument("-w", "--wait")
        .as_int()
        .default_value(0)
        .metavar("N")
        .help("start the job once N subscribers are connected (default: 0)");
    parser.add_argument("--hold").store_true().help(
        "hold the job between its steps until orders read from standard input, one a line, let it go on: "
        "'step [N]' takes N steps (default 1); 'until EVENT [WHAT]' runs on until an event EVENT (start_task, "
        "stop_section, ...) of an element named or typed WHAT (any without it) has been told, and holds right after "
        "it; "
        "'go' (or the end of "
        "the input) runs on to the end. Each hold prints a line 'held after EVENT NAME' (first 'held at the "
        "start'); an order it cannot read prints 'refused: ORDER'");
    return parser;
}

struct Command {
    jobsim::JobOptions job;
    fs::path root;
    std::string run;
};

Command read_command(const cli::Options& options) {
    Command command;
    auto whole = [&](const char* dest, int low, int high) {
        const std::int64_t value = *options.get_int(dest);
        if (value < low || value > high)
            throw cli::UsageError("argument --" + std::string(dest) + ": " + std::to_string(value) +
                                  " is not between " + std::to_string(low) + " and " + std::to_string(high));
        return static_cast<int>(value);
    };
    command.job.tasks = whole("tasks", 1, 1000);
    command.job.sections = whole("sections", 0, 1000);
    command.job.fail = whole("fail", 0, command.job.tasks * command.job.sections);
    command.job.seed = static_cast<unsigned>(whole("seed", 0, 1 << 30));
    command.job.subscribers = whole("wait", 0, 1000);
    command.job.hold = options.get_bool("hold");
    try {
        command.job.pace = py::float_from_text(*options.get_str("pace"));
    } catch (const py::ValueError&) {
        command.job.pace = -1;
    }
    if (!(command.job.pace >= 0 && command.job.pace <= 3600))
        throw cli::UsageError("argument -p/--pace: not a number of seconds between 0 and 3600: " +
                              *options.get_str("pace"));
    const auto root = options.get_str("root");
    command.root = fs::absolute(root ? *root : log::commands::settings::USER_ARCHIVES_DIRECTORY());
    const auto run = options.get_str("run");
    command.run = run ? *run : "jobsim-" + py::strftime(py::now(), "%Y%m%d-%H%M%S") + "-" + std::to_string(::getpid());
    if (command.run.empty() || command.run.find('/') != std::string::npos || command.run == "." || command.run == "..")
        throw cli::UsageError("argument --run: not a folder name: '" + command.run + "'");
    return command;
}

// Ends the job on Ctrl-C or a termination request: the socket goes, so that the viewer's
// catalogue stops listing the run.
runtime::Task<void> on_signal(boost::asio::signal_set& signals, reporter::ReporterServer& reporter, int& ended_by) {
    auto [error, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    ended_by = number;
    reporter.close();
    runtime::stop();
}

int run(const Command& command) {
    const fs::path run_dir = command.root / "runinfo" / command.run;
    fs::create_directories(run_dir.parent_path());
    if (!fs::create_directory(run_dir)) {
        std::cerr << "tevik-jobsim: the run directory exists already: " << run_dir.string() << "\n";
        return 1;
    }
    reporter::ReporterServer reporter((run_dir / reporter::SOCKET_NAME).string());
    jobsim::SimulatedJob job(command.job, command.root, command.run, reporter);
    boost::asio::signal_set signals(runtime::io(), SIGINT, SIGTERM);
    int ended_by = 0;
    runtime::spawn(on_signal(signals, reporter, ended_by));
    std::cout << run_dir.string() << std::endl;
    try {
        const fs::path archive = runtime::run_until_complete(job.run());
        std::cout << archive.string() << std::endl;
    } catch (...) {
        if (ended_by != 0) return 128 + ended_by;
        throw;
    }
    signals.cancel();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Every failure ends here, on one line: also one of reading the command line that is not
    // a usage error (an absolute --root needs the working directory, which may be gone).
    try {
        const cli::ArgumentParser parser = make_parser();
        const std::vector<std::string> args(argv + 1, argv + argc);
        Command command;
        try {
            const auto parsed = parser.parse(args);
            if (parsed.help) {
                std::cout << parser.format_help(100);
                return 0;
            }
            command = read_command(parsed.options);
        } catch (const cli::UsageError& error) {
            std::cerr << parser.format_usage(100) << "tevik-jobsim: error: " << error.what() << "\n";
            return 2;
        }
        return run(command);
    } catch (const std::exception& error) {
        std::cerr << "tevik-jobsim: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "tevik-jobsim: unknown failure\n";
    }
    return 1;
}
