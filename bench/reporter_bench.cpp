// Test-suite snapshots of large jobs: what the viewer pays to take one from the job reporter
// (Explorer: connecting, asking, reading and decoding the one line of the reply) and to
// translate it into section records (SectionHandler::parse_testsuite), beside what the
// reporter pays to write the reply line and the viewer to decode it. The reporter of the
// snapshots serves from a child process, so that the memory measured is the viewer's alone.
//
// BM_SnapshotAndTranslation counters: sections; wire_MB, the reply line; explorer_s and
// translate_s, the two shares of the time; base_MB, the resident size before the first
// snapshot; explorer_peak_MB, the highest resident size until the first snapshot's tree is
// taken, and peak_MB until its records are made (later snapshots reuse that memory).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/large_suite.hpp"
#include "tevik/log/commands/parser/live.hpp"
#include "tevik/reporter/client.hpp"
#include "tevik/reporter/protocol.hpp"
#include "tevik/reporter/server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tevik::Json;
using tevik::reporter::Explorer;
using tevik::reporter::ReportClient;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1000.0;
    return 0.0;
}

// Starts the peak resident size afresh from what is resident now.
void reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A reporter in a child process that answers "testsuite" with a tree of `sections`, built
// anew for each request as a job runner does; it ends with this process.
class ChildReporter {
public:
    ChildReporter(const std::string& path, std::size_t sections) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const Json tree = tevik::testing::large_testsuite(sections);
            boost::asio::io_context context;
            tevik::reporter::ReporterServer server(path, context.get_executor());
            server.set_testsuite([&] { return tree; });
            context.run();
            ::_exit(0);
        }
        // Up to a minute for the child to build its tree and listen: a bench, not a test.
        for (int tries = 0; tries < 6000 && !listening(path); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~ChildReporter() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    static bool listening(const std::string& path) {
        try {
            ReportClient(path).connect();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    pid_t pid_ = -1;
};

void BM_SnapshotAndTranslation(benchmark::State& state) {
    const auto sections = static_cast<std::size_t>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("tevik-reporter-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "reporter.sock").string();
    {
        ChildReporter reporter(path, sections);
        ReportClient client(path);
        const tevik::log::commands::parser::SectionHandler handler;
        reset_peak();
        const double base = status_mb("VmRSS");
        double explorer = 0.0, translate = 0.0, explorer_peak = 0.0, peak = 0.0;
        std::size_t records = 0;
        for (auto _ : state) {
            auto start = Clock::now();
            Json tree = Explorer(client).testsuite;
            explorer += seconds_since(start);
            if (explorer_peak == 0.0) explorer_peak = status_mb("VmHWM");
            start = Clock::now();
            Json out = handler.parse_testsuite(std::move(tree));
            translate += seconds_since(start);
            if (peak == 0.0) peak = status_mb("VmHWM");
            records = out.size();
            benchmark::DoNotOptimize(out);
        }
        const std::size_t wire =
            tevik::dump_json(tevik::reporter::testsuite_reply(tevik::testing::large_testsuite(sections))).size() + 1;
        const auto n = static_cast<double>(state.iterations());
        state.counters["sections"] = static_cast<double>(records - 1); // less the suite's own record
        state.counters["wire_MB"] = static_cast<double>(wire) / 1e6;
        state.counters["explorer_s"] = explorer / n;
        state.counters["translate_s"] = translate / n;
        state.counters["base_MB"] = base;
        state.counters["explorer_peak_MB"] = explorer_peak;
        state.counters["peak_MB"] = peak;
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SnapshotAndTranslation)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The reporter's side of one reply: its tree as the provider gives it (a copy) and the line.
void BM_ReplyLine(benchmark::State& state) {
    const Json tree = tevik::testing::large_testsuite(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        Json copy = tree;
        bytes = tevik::reporter::encode_line(tevik::reporter::testsuite_reply(std::move(copy))).size();
    }
    state.counters["wire_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReplyLine)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The viewer's decoding of the reply line, Explorer's main share.
void BM_DecodeLine(benchmark::State& state) {
    const auto sections = static_cast<std::size_t>(state.range(0));
    const std::string line =
        tevik::dump_json(tevik::reporter::testsuite_reply(tevik::testing::large_testsuite(sections)));
    for (auto _ : state) benchmark::DoNotOptimize(tevik::reporter::decode_line(line));
    state.counters["wire_MB"] = static_cast<double>(line.size() + 1) / 1e6;
}
BENCHMARK(BM_DecodeLine)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
