// Archive parses and the archive list: the first parse of a 50 MB result zip (the result
// document alone, then with the whole extraction), a repeated parse of it, and one page of
// 10 overviews parsed concurrently out of 500 registered archives.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tevik/log/commands/archive.hpp"
#include "tevik/log/commands/catalogue.hpp"
#include "tevik/log/commands/parser/readercore.hpp"
#include "tevik/runtime/loop.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::log::commands::Archive;
using tevik::log::commands::ArchiveManager;

const fs::path kDemo = fs::path(__FILE__).parent_path().parent_path() / "examples/demo-archive";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) std::abort();
    for (const auto& [name, data] : members) {
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) std::abort();
    }
    if (zip_close(archive) != 0) std::abort();
}

// Task-log lines in the framework's format, about `bytes` long.
std::string task_log(std::size_t bytes, int task) {
    std::string text;
    text.reserve(bytes + 256);
    for (long n = 0; text.size() < bytes; ++n) {
        text += std::to_string(n) + ": ci-exec-03: 2024-03-18T02:" + std::to_string(10 + n % 50) +
                ":04: %AETEST-INFO-" + std::to_string(task) + ": device R" + std::to_string(n % 7) +
                " answered show interface " + std::to_string(n % 48) + " with counters " +
                std::to_string(n * 7919 % 100003) + "\n";
    }
    return text;
}

struct Workspace {
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "tevik-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
    }
    ~Workspace() { fs::remove_all(root); }
    fs::path root;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

// The demo job's files and five 10 MB task logs: about 50 MB uncompressed.
const fs::path& big_zip() {
    static const fs::path path = [] {
        const fs::path zip = workspace().root / "big.zip";
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& entry : fs::recursive_directory_iterator(kDemo))
            if (entry.is_regular_file())
                members.emplace_back(fs::relative(entry.path(), kDemo).string(), read_text(entry.path()));
        for (int task = 4; task <= 8; ++task)
            members.emplace_back("TaskLog.Task-" + std::to_string(task), task_log(10u << 20, task));
        write_zip(zip, members);
        return zip;
    }();
    return path;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    return tevik::runtime::run_until_complete(std::move(task));
}

// Fresh archive each time: the zip road extracts and parses the result document alone.
void BM_FirstParse(benchmark::State& state) {
    const std::string zip = big_zip().string();
    for (auto _ : state) {
        auto archive = Archive::create(zip);
        run(archive->parse_archive());
        benchmark::DoNotOptimize(archive->results);
        archive->release();
    }
}
BENCHMARK(BM_FirstParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fresh archive each time: the whole 50 MB extraction, then the parse.
void BM_FirstParseWholeExtraction(benchmark::State& state) {
    const std::string zip = big_zip().string();
    for (auto _ : state) {
        auto archive = Archive::create(zip);
        run(archive->enter());
        benchmark::DoNotOptimize(archive->results);
        archive->release();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(50u << 20));
}
BENCHMARK(BM_FirstParseWholeExtraction)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every request parses anew: the directory road on an extracted archive.
void BM_RepeatedParse(benchmark::State& state) {
    auto archive = Archive::create(big_zip().string());
    run(archive->enter());
    for (auto _ : state) {
        run(archive->parse_archive());
        benchmark::DoNotOptimize(archive->results);
    }
    archive->release();
}
BENCHMARK(BM_RepeatedParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 small archives in the user's archive location.
void small_archives() {
    static const bool made = [] {
        const fs::path home = workspace().root / "home";
        fs::create_directories(home / "archive");
        const std::string results = read_text(kDemo / "results.yaml");
        const std::string log = task_log(20000, 1);
        for (int i = 0; i < 500; ++i)
            write_zip(home / "archive" / ("job" + std::to_string(i) + ".zip"),
                      {{"results.yaml", results}, {"TaskLog.Task-1", log}});
        ::setenv("VIRTUAL_ENV", (workspace().root / "venv").c_str(), 1);
        ::setenv("TEVIK_ARCHIVES_DIR", home.c_str(), 1);
        return true;
    }();
    (void)made;
}

// First page on a catalogue that has parsed nothing yet (the zip road for all ten).
void BM_PageOfTenCold(benchmark::State& state) {
    small_archives();
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = std::make_unique<ArchiveManager>();
        state.ResumeTiming();
        auto page = run(manager->get_archives(nullptr, 0, 10));
        benchmark::DoNotOptimize(page);
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PageOfTenCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page again: ten parses from the extraction directories.
void BM_PageOfTenWarm(benchmark::State& state) {
    small_archives();
    ArchiveManager manager;
    run(manager.get_archives(nullptr, 0, 10));
    for (auto _ : state) {
        auto page = run(manager.get_archives(nullptr, 0, 10));
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageOfTenWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
