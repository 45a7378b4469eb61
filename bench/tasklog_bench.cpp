// Task-log lines per second to a file: our TaskLogHandler side by side with spdlog's basic
// file sink (an equivalent pattern; flushed per record, as every task-log record is one
// write, and for reference buffered) and with Python's logging module (the same format,
// bench/tasklog_logging.py). Single-line and 5-line messages. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tevik/log/morda.hpp"
#include "tevik/logging/logging.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tevik;

// The printf-style formats serve the tevik logger and the {} formats serve spdlog, with the same
// text. The five-line message has four embedded newlines.
const std::string kSingle = "Device edge-r1 answered check %d";
const std::string kFiveLines = "Check %d of the interfaces\n  Gi0/0 up\n  Gi0/1 up\n  Gi0/2 up\n  Gi0/3 up";
const std::string kSingleSpd = "Device edge-r1 answered check {}";
const std::string kFiveLinesSpd = "Check {} of the interfaces\n  Gi0/0 up\n  Gi0/1 up\n  Gi0/2 up\n  Gi0/3 up";

// mkdtemp creates the directory when the Scratch is made, and the destructor removes it with
// everything written into it.
struct Scratch {
    fs::path dir = [] {
        char templ[] = "/tmp/tevik-bench-XXXXXX";
        return fs::path(::mkdtemp(templ));
    }();
    ~Scratch() { fs::remove_all(dir); }
};

// The host name is placed into the spdlog pattern once, so its lines carry the same host field as
// a task log.
std::string hostname() {
    char name[256];
    ::gethostname(name, sizeof name);
    return name;
}

// range(0) is the number of lines per message (1 or 5). Propagation is off, so only the
// TaskLogHandler writes each record. The "lines" counter is records times lines, reported per
// second.
void BM_morda(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    Scratch scratch;
    auto handler = std::make_shared<log::TaskLogHandler>((scratch.dir / "TaskLog.Task-1").string());
    auto logger = logging::getLogger("tevik.bench");
    logger->setPropagate(false);
    logger->setLevel(logging::INFO);
    logger->addHandler(handler);
    const std::string& message = lines == 1 ? kSingle : kFiveLines;
    int i = 0;
    for (auto _ : state) logger->info(message, i++);
    logger->removeHandler(handler);
    handler->close();
    state.counters["lines"] = benchmark::Counter(static_cast<double>(i) * lines, benchmark::Counter::kIsRate);
}

// The sequence number of the task-log line.
class SeqnumFlag : public spdlog::custom_flag_formatter {
public:
    // Appends the next value of the counter. next_ is static and shared by every clone, so
    // numbering continues across benchmark runs instead of restarting at 0.
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto text = std::to_string(next_.fetch_add(1, std::memory_order_relaxed));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SeqnumFlag>(); }

private:
    static inline std::atomic<long> next_{0};
};

void spdlog_run(benchmark::State& state, bool flush_each) {
    const int lines = static_cast<int>(state.range(0));
    Scratch scratch;
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((scratch.dir / "TaskLog.Task-1").string());
    auto logger = std::make_shared<spdlog::logger>("tevik.bench", sink);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The pattern uses %* for the custom sequence flag, %% for a literal percent, %l for the level
    // name, %P for the pid and %v for the message.
    formatter->add_flag<SeqnumFlag>('*').set_pattern(
        "%*: " + hostname() + ": %Y-%m-%dT%H:%M:%S: %%BENCH-6-%l: %%[pid=%P][pname=MainProcess]: %v");
    logger->set_formatter(std::move(formatter));
    // flush_on(trace) flushes after every record at any level. The buffered variant is flushed
    // only once, after the loop.
    if (flush_each) logger->flush_on(spdlog::level::trace);
    int i = 0;
    // Choosing the format outside the loop keeps that branch out of the timed records.
    if (lines == 1)
        for (auto _ : state) logger->info(fmt::runtime(kSingleSpd), i++);
    else
        for (auto _ : state) logger->info(fmt::runtime(kFiveLinesSpd), i++);
    logger->flush();
    state.counters["lines"] = benchmark::Counter(static_cast<double>(i) * lines, benchmark::Counter::kIsRate);
}

void BM_spdlog_flushed(benchmark::State& state) { spdlog_run(state, true); }
void BM_spdlog_buffered(benchmark::State& state) { spdlog_run(state, false); }

// One run of the Python script; its own loop time is the iteration's time.
void BM_python(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    // Each script run logs 20,000 records and prints its own elapsed seconds. That value becomes
    // the manual iteration time.
    const int records = 20000;
    Scratch scratch;
    std::string command = "python3 " TEVIK_BENCH_DIR "/tasklog_logging.py " + (scratch.dir / "t.log").string() + " " +
                          std::to_string(records) + " " + std::to_string(lines);
    double total = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        // If popen or fscanf fails, the run is marked as skipped and seconds stays 0 for that
        // iteration.
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("python3 failed");
        if (pipe) ::pclose(pipe);
        state.SetIterationTime(seconds);
        total += static_cast<double>(records) * lines;
    }
    state.counters["lines"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_morda)->Arg(1)->Arg(5)->MinTime(1.0);
BENCHMARK(BM_spdlog_flushed)->Arg(1)->Arg(5)->MinTime(1.0);
BENCHMARK(BM_spdlog_buffered)->Arg(1)->Arg(5)->MinTime(1.0);
BENCHMARK(BM_python)->Arg(1)->Arg(5)->UseManualTime()->Iterations(3);

// Keeps each run's line rate for the summary.
class Collect : public benchmark::ConsoleReporter {
public:
    // Stores each run's "lines" value under its full name, such as "BM_morda/1", then leaves the
    // printing to ConsoleReporter.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("lines");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    tevik::log::morda::load();
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTask-log lines per second (higher is better)\n");
    std::printf("%-8s %12s %14s %15s %12s %12s %12s\n", "message", "ours", "spdlog flushed", "spdlog buffered",
                "python", "ours/spdlog", "ours/python");
    for (const char* lines : {"1", "5"}) {
        // Returns the first stored rate whose name begins with name + "/" + lines, so "BM_morda/1"
        // matches "BM_morda/1/min_time:1.000". It returns 0 when no run matched.
        auto rate = [&](const std::string& name) {
            for (const auto& [key, value] : reporter.rates)
                if (key.rfind(name + "/" + lines, 0) == 0) return value;
            return 0.0;
        };
        double ours = rate("BM_morda"), flushed = rate("BM_spdlog_flushed"), buffered = rate("BM_spdlog_buffered"),
               python = rate("BM_python");
        // A ratio prints as 0 when its denominator rate is 0 or missing, instead of dividing by
        // zero.
        std::printf("%-8s %12.0f %14.0f %15.0f %12.0f %12.2f %12.1f\n", lines[0] == '1' ? "1 line" : "5 lines", ours,
                    flushed, buffered, python, flushed > 0 ? ours / flushed : 0.0, python > 0 ? ours / python : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
