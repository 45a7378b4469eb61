// Section logs at scale: splitting a 200 MB task log into device command executions, and
// reading windows near the end of a 1 GB span. The files are generated in the archive's
// temporary extraction directory and go with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/parser/logsection.hpp"
#include "tevik/runtime/loop.hpp"

namespace {

using tevik::Json;
using tevik::log::commands::Archive;
using tevik::log::commands::parser::LogSection;

// 200LL << 20 is 209,715,200 bytes and 1LL << 30 is 1,073,741,824. Each writer stops only after a
// whole chunk pushes it past the target, so the files are slightly larger.
constexpr std::int64_t kSplitBytes = 200LL << 20;
constexpr std::int64_t kSpanBytes = 1LL << 30;

// The exact byte and newline counts of a generated log, used for section sizes, window offsets and
// bytes-processed.
struct TaskLog {
    std::int64_t bytes = 0;
    std::int64_t lines = 0;
};

// Task-log lines of host "runner-1", a device command banner every 50 lines with the
// device's output after it.
TaskLog write_task_log(const std::string& path, std::int64_t target) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    TaskLog written;
    char header[160];
    // Each seq writes one header and one record body. seq % 3 == 0 gives a command banner for
    // device r(seq % 7) followed by 48 interface lines. seq % 3 == 1 gives a config banner for
    // r(seq % 5) with 24 two-line interface blocks. Any other seq gives a single line. For
    // example, seq 3 is a banner for r3 and seq 4 is a config banner for r4.
    for (std::int64_t seq = 1; written.bytes < target; ++seq) {
        chunk.clear();
        const int second = static_cast<int>(seq % 60);
        std::snprintf(header, sizeof header,
                      "%lld: runner-1: 2021-05-12T10:%02d:%02d: %%TEVIK-6-INFO: %%[pid=4242][pname=MainProcess]: ",
                      static_cast<long long>(seq), static_cast<int>((seq / 60) % 60), second);
        chunk += header;
        if (seq % 3 == 0) {
            chunk += "+++ r" + std::to_string(seq % 7) + ": executing command 'show interfaces brief' +++\n";
            for (int k = 0; k < 48; ++k)
                chunk += "GigabitEthernet0/" + std::to_string(k) + "    up    up    10.0.0." + std::to_string(k) +
                         "    full    1000\n";
        } else if (seq % 3 == 1) {
            chunk += "+++ r" + std::to_string(seq % 5) + ": config +++\n";
            for (int k = 0; k < 24; ++k) chunk += "interface Loopback" + std::to_string(k) + "\n no shutdown\n";
        } else {
            chunk += "Step passed: checking the state of the testbed before the next command\n";
        }
        out << chunk;
        written.bytes += static_cast<std::int64_t>(chunk.size());
        // Every chunk ends in '\n', so this newline count equals the number of lines in the file.
        for (char c : chunk) written.lines += c == '\n';
    }
    return written;
}

// Each log is written when a benchmark first needs it.
struct Fixture {
    // The zip is never opened. The constructor sets _uncompressed before any section is made from
    // this archive, and the logs are written straight into archive->dir.
    std::shared_ptr<Archive> archive = Archive::create("/nonexistent/bench.zip");
    TaskLog split_log;
    TaskLog span_log;
    std::shared_ptr<LogSection> split_section;
    std::shared_ptr<LogSection> span_section;

    Fixture() { archive->_uncompressed = true; }

    // Writes the log only on first use, so each file is generated once per process however many
    // benchmarks need it. The record's log_size of -1 differs from the span record, which gives
    // the exact byte count.
    void need_split() {
        if (split_section) return;
        split_log = write_task_log(archive->dir + "/TaskLog.Task-1", kSplitBytes);
        split_section = make({{"id", "1"}, {"log_file", "TaskLog.Task-1"}, {"log_start", 0}, {"log_size", -1}});
    }
    void need_span() {
        if (span_section) return;
        span_log = write_task_log(archive->dir + "/TaskLog.Task-2", kSpanBytes);
        span_section =
            make({{"id", "2"}, {"log_file", "TaskLog.Task-2"}, {"log_start", 0}, {"log_size", span_log.bytes}});
    }

    // The host "runner-1" matches the host written in every generated line.
    std::shared_ptr<LogSection> make(Json record) {
        return std::make_shared<LogSection>(archive, std::make_shared<Json>(std::move(record)), "runner-1");
    }
};

// Points at main's Fixture only while the benchmarks run, and is null before and after.
Fixture* fixture = nullptr;

void BM_SplitExecutions(benchmark::State& state) {
    fixture->need_split();
    std::size_t found = 0;
    for (auto _ : state) {
        // found keeps the execution count from the last iteration only. Every iteration parses the
        // same file.
        auto executions = tevik::runtime::run_until_complete(fixture->split_section->child_execute());
        found = executions.size();
        benchmark::DoNotOptimize(executions);
    }
    state.SetBytesProcessed(state.iterations() * fixture->split_log.bytes);
    state.counters["executions"] = static_cast<double>(found);
}

void BM_CharacterWindowNearEnd(benchmark::State& state) {
    fixture->need_span();
    // The window starts 30 KiB (30,720 bytes) before the end and reads 20,480 bytes, so it ends 10
    // KiB short of the end of the file.
    const std::int64_t offset = fixture->span_log.bytes - 30 * 1024;
    for (auto _ : state) {
        auto window = tevik::runtime::run_until_complete(fixture->span_section->read_logs(offset, 20480));
        benchmark::DoNotOptimize(window);
    }
    state.SetBytesProcessed(state.iterations() * 20480);
}

void BM_LineWindowNearEnd(benchmark::State& state) {
    fixture->need_span();
    // Reads 100 lines starting 200 lines before the last line. Bytes processed are counted as the
    // whole file per iteration, not the window.
    const std::int64_t offset = fixture->span_log.lines - 200;
    for (auto _ : state) {
        auto window = tevik::runtime::run_until_complete(fixture->span_section->read_log_lines(offset, 100));
        benchmark::DoNotOptimize(window);
    }
    state.SetBytesProcessed(state.iterations() * fixture->span_log.bytes);
}

// The work runs on the worker pool: measure wall time.
BENCHMARK(BM_SplitExecutions)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_CharacterWindowNearEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LineWindowNearEnd)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        // Fixture lives in an inner scope so its archive is destroyed, along with the generated
        // logs, before benchmark::Shutdown.
        Fixture data;
        fixture = &data;
        benchmark::RunSpecifiedBenchmarks();
        fixture = nullptr;
    } // the archive removes its directory and the generated logs with it
    benchmark::Shutdown();
    return 0;
}
