// One live listing of a run directory of 100,000 entries (400 folders of 249 empty files): the
// listing as a Json tree (RunInfoFileHandler::listdir), that tree written as the JSON text a
// reply carries, and the text built record by record (listing_text), each with the peak of the
// heap it took beyond what it started from.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "support/heap_count.hpp"
#include "tevik/log/commands/runinfo.hpp"
#include "tevik/runtime/loop.hpp"

namespace {

namespace fs = std::filesystem;
using tevik::Json;
using tevik::log::commands::RunInfoFileHandler;

constexpr int kFolders = 400;
constexpr int kFiles = 249;

struct RunDir {
    RunDir() {
        char pattern[] = "/tmp/tevik-listing-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        path = pattern;
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = path / ("task-" + std::to_string(f));
            fs::create_directory(folder);
            for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("capture-" + std::to_string(i) + ".log"));
        }
    }
    ~RunDir() { fs::remove_all(path); }
    fs::path path;
};

RunDir& run_dir() {
    static RunDir instance;
    return instance;
}

template <class Listing>
void measure(benchmark::State& state, Listing listing) {
    RunInfoFileHandler handler(run_dir().path.string());
    double peak = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const bench::HeapPeak run;
        const std::string text = tevik::runtime::run_until_complete(listing(handler));
        peak = std::max(peak, run.grown());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["entries"] = kFolders * (kFiles + 1);
    state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_heap_MB"] = peak / 1e6;
}

// The listing as listdir gives it, written as the text a reply carries.
void BM_ListdirThenText(benchmark::State& state) {
    measure(state, [](RunInfoFileHandler& handler) -> boost::asio::awaitable<std::string> {
        const Json listing = co_await handler.listdir();
        co_return tevik::dump_json(listing);
    });
}

void BM_ListingText(benchmark::State& state) {
    measure(state, [](RunInfoFileHandler& handler) { return handler.listing_text(); });
}

} // namespace

BENCHMARK(BM_ListdirThenText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListingText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
