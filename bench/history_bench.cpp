// History listing and the prune plan with 100 and 10,000 items, and the library list with 100
// documents; every call reads the disk afresh, as the stores do.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/stores/library.h"

namespace {

using namespace quenlo;
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("quenlo_bench_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

const History& history_with(int items) {
    static std::map<int, std::unique_ptr<History>> stores;
    auto& slot = stores[items];
    if (slot) return *slot;
    std::int64_t ms = 1'700'000'000'000;
    slot = std::make_unique<History>(scratch("history" + std::to_string(items)), [&ms] {
        return std::chrono::system_clock::time_point{std::chrono::milliseconds(ms++)};
    });
    slot->set_limits({});
    for (int i = 0; i < items; ++i)
        slot->add("An item of the history number " + std::to_string(i), 2.5f, "Ada", 1.0f,
                  "file", "", History::Audio{"clip.m4a", std::string(2000, 'a')}, "v1-abcd", false);
    return *slot;
}

void BM_HistoryList(benchmark::State& state) {
    const History& h = history_with(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(h.list());
}
BENCHMARK(BM_HistoryList)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HistoryPrunePlan(benchmark::State& state) {
    const History& h = history_with(static_cast<int>(state.range(0)));
    HistoryLimits limits{100, 314'572'800ull, 30};
    for (auto _ : state) benchmark::DoNotOptimize(h.prune_plan(limits));
}
BENCHMARK(BM_HistoryPrunePlan)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LibraryList(benchmark::State& state) {
    auto dir = scratch("library");
    std::int64_t ms = 1'700'000'000'000;
    Library lib(dir / "library", [&ms] {
        return std::chrono::system_clock::time_point{std::chrono::milliseconds(ms += 1000)};
    });
    for (int i = 0; i < 100; ++i) {
        auto file = dir / ("doc" + std::to_string(i) + ".txt");
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("text", f);
        std::fclose(f);
        Book book{"Book " + std::to_string(i), "Author", {}};
        for (int c = 0; c < 20; ++c) book.chapters.push_back({"Chapter " + std::to_string(c), std::string(5000, 'x')});
        lib.add(file, book);
    }
    for (auto _ : state) benchmark::DoNotOptimize(lib.list());
}
BENCHMARK(BM_LibraryList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
