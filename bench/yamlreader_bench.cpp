// The YAML results reader on a large job: 20,000 section records (tasks, sections,
// processors, plugins) from disk to an indexed reader, and the document load alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "support/heap_count.hpp"
#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/parser/yamlreader.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/yaml/yaml.hpp"

namespace {

using tevik::log::commands::Archive;
using tevik::log::commands::parser::YamlResultParser;

// With 12 sections per task, each task adds 1 task record + 2 plugins × 2 records + 2 processors +
// 12 × (1 section + 3 subsections + 2 processors) = 79 records; 250 × 79 = 19,750.
constexpr int tasks = 250;
// Each job plugin adds itself plus 124 sections, so 125 records; two give 250, which with 19,750
// from the tasks makes 20,000.
constexpr int job_plugin_sections = 124;

// Derives a repeatable timestamp from a count of seconds, with the hour kept in 10..19. For
// example, second 3725 gives 11:02:05.137825 (3725 × 37 = 137825). The result is 26 characters,
// which fits the 32-byte buffer.
std::string stamp(int second) {
    char text[32];
    std::snprintf(text, sizeof text, "2021-05-12 %02d:%02d:%02d.%06d", 10 + second / 3600 % 10, second / 60 % 60,
                  second % 60, second * 37 % 1000000);
    return text;
}

// One section element at `indent`, with `children` subsections and a pre and post processor
// when `processors` is set.
void section(std::string& out, const std::string& indent, const std::string& name, int& clock, int children,
             bool processors) {
    // Field lines sit two spaces deeper than the "- name:" item line, so they belong to that list
    // element.
    const std::string in = indent + "  ";
    out += indent + "- name: " + name + "\n";
    out += in + "id: " + name + "\n";
    // A section with children is typed CommonSetup; a leaf is typed TestSection.
    out += in + "type: " + (children ? "CommonSetup" : "TestSection") + "\n";
    out += in + "starttime: " + stamp(clock) + "\n";
    out += in + "stoptime: " + stamp(clock + 2) + "\n";
    out += in + "runtime: 2.0\n";
    out += in + "result: {value: passed, reason: null, data: {retries: 0}}\n";
    // The log offset grows with the clock (clock × 120), so every record points at a different
    // place in the log.
    out += in + "logs: {file: TaskLog.Task-1, begin: " + std::to_string(clock * 120) + ", size: 240}\n";
    out += in + "xref: {file: /ws/scripts/suite/basic.py, line: " + std::to_string(clock % 900) + "}\n";
    out += in + "description: Check " + name + " on every device of the testbed\n";
    out += in + "details: [device-a, device-b]\n";
    out += in + "extra: {owner: ann, when: 2021-05-12}\n";
    // The clock moves by the section's 2-second runtime before processors and children are
    // written, so their times follow the section's own.
    clock += 2;
    // The lambda captures by reference, so each processor appends to the same output and advances
    // the shared clock by one second.
    auto processor = [&](const char* kind, const std::string& which) {
        out += in + "  " + which + ":\n";
        out += in + "    - name: " + name + "_" + kind + "\n";
        out += in + "      type: " + kind + "\n";
        out += in + "      starttime: " + stamp(clock) + "\n";
        out += in + "      stoptime: " + stamp(clock + 1) + "\n";
        out += in + "      runtime: 1.0\n";
        out += in + "      result: {value: passed}\n";
        out += in + "      logs: {file: TaskLog.Task-1, begin: " + std::to_string(clock * 120) + ", size: 80}\n";
        out += in + "      returned: {ok: true, devices: 2}\n";
        clock += 1;
    };
    if (processors) {
        out += in + "processors:\n";
        processor("PreProcessor", "pre");
        processor("PostProcessor", "post");
    }
    // Children are written with no children and no processors of their own, so nesting stops at
    // one level: a section with 3 children and processors yields 6 records.
    if (children) {
        out += in + "sections:\n";
        for (int i = 0; i < children; ++i) section(out, in, name + "_sub" + std::to_string(i), clock, 0, false);
    }
}

// One plugin record followed by `sections` leaf sections, each advancing the shared clock.
void plugin(std::string& out, const std::string& indent, const std::string& name, const char* type, int& clock,
            int sections) {
    const std::string in = indent + "  ";
    out += indent + "- name: " + name + "\n";
    out += in + "type: " + type + "\n";
    out += in + "starttime: " + stamp(clock) + "\n";
    out += in + "stoptime: " + stamp(clock + 1) + "\n";
    out += in + "runtime: 1.0\n";
    out += in + "logfile: TaskLog." + name + "\n";
    out += in + "summary: {passed: " + std::to_string(sections) + "}\n";
    out += in + "sections:\n";
    for (int i = 0; i < sections; ++i) section(out, in, name + "_s" + std::to_string(i), clock, 0, false);
}

// 2 job plugins of 125 records, and 250 tasks of 79 records: 20,000 section records.
std::string document() {
    std::string out =
        "report:\n  name: nightly\n  id: JOB12345678 nightly\n  submitter: ann\n  runtime: 9000.0\n"
        "  starttime: 2021-05-12 10:00:00\n  stoptime: 2021-05-12 12:30:00\n  host: runner-1\n"
        "  extra: {testbed: lab-7}\n  summary: {passed: 2950, failed: 50, success_rate: 98.3}\n";
    // One clock runs through the whole document, so start times keep rising from the job plugins
    // through every task.
    int clock = 0;
    out += "  plugins:\n    pre:\n";
    plugin(out, "      ", "JobPrepare", "PreJobPlugin", clock, job_plugin_sections);
    out += "    post:\n";
    plugin(out, "      ", "JobArchive", "PostJobPlugin", clock, job_plugin_sections);
    out += "  tasks:\n";
    for (int t = 1; t <= tasks; ++t) {
        std::string id = "Task-" + std::to_string(t);
        out += "    - id: " + id + "\n      name: suite_" + std::to_string(t) + "\n      type: Task\n";
        out += "      testscript: /ws/scripts/suite_" + std::to_string(t) + ".py\n";
        out += "      logfile: TaskLog." + id + "\n";
        out += "      starttime: " + stamp(clock) + "\n      stoptime: " + stamp(clock + 30) + "\n";
        out += "      runtime: 30.0\n      params: {retries: 2, devices: [a, b]}\n";
        out += "      summary: {passed: 11, failed: 1, success_rate: 91.6}\n";
        out += "      plugins:\n        pre:\n";
        plugin(out, "          ", id + "_health", "PreTaskPlugin", clock, 1);
        out += "        post:\n";
        plugin(out, "          ", id + "_teardown", "PostTaskPlugin", clock, 1);
        out += "      processors:\n";
        // Task processors are written in flow style; both use the same stamp because the clock is
        // not advanced between them.
        out += "        pre: [{name: snapshot, type: PreProcessor, starttime: " + stamp(clock) + ", runtime: 1.0}]\n";
        out += "        post: [{name: diff, type: PostProcessor, starttime: " + stamp(clock) + ", runtime: 1.0}]\n";
        out += "      sections:\n";
        for (int s = 0; s < 12; ++s) section(out, "        ", "tc" + std::to_string(s), clock, 3, true);
    }
    return out;
}

// Builds the document once, records its size and writes it as results.yaml in the archive's
// directory for both benchmarks to read.
struct Fixture {
    Fixture() : archive(Archive::create("/tmp/nightly.zip")) {
        path = archive->dir + "/results.yaml";
        std::string text = document();
        bytes = text.size();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any benchmark reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::shared_ptr<Archive> archive;
    std::string path;
    std::size_t bytes = 0;
};

// A function-local static, built on the first call; each benchmark calls it before its timed loop,
// so generating and writing the file is not timed.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the process's
// high-water mark, not the current use.
double maxrss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ParseResultsYaml(benchmark::State& state) {
    auto& f = fixture();
    std::size_t records = 0;
    double peak = 0;
    for (auto _ : state) {
        // Heap growth is measured per iteration, and `peak` keeps the largest value seen across
        // iterations.
        const bench::HeapPeak run;
        // A fresh reader in each iteration, so no parsed state carries over between runs.
        auto reader = std::make_shared<YamlResultParser>(f.archive);
        tevik::runtime::run_until_complete(reader->parse());
        peak = std::max(peak, run.grown());
        // The record count comes from the reader's section index; with this document it should be
        // 20,000.
        records = reader->sections_dict->size();
        benchmark::DoNotOptimize(reader);
    }
    // Counters are set once after the loop, from the last iteration and the largest peak.
    state.counters["records"] = static_cast<double>(records);
    state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
    state.counters["peak_heap_MB"] = peak / 1e6;
    state.counters["maxrss_MB"] = maxrss_mb();
}

void BM_LoadFileOnly(benchmark::State& state) {
    auto& f = fixture();
    double peak = 0;
    for (auto _ : state) {
        const bench::HeapPeak run;
        auto tree = tevik::yaml::load_file(f.path);
        peak = std::max(peak, run.grown());
        benchmark::DoNotOptimize(tree);
    }
    state.counters["peak_heap_MB"] = peak / 1e6;
}

// The full parse runs first so that maxrss is its own peak.
BENCHMARK(BM_ParseResultsYaml)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered second, so its own heap use cannot raise the process maximum reported by the full
// parse.
BENCHMARK(BM_LoadFileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
