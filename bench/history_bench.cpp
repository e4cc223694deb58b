// History listing, its newest rows and the prune plan with 100 and 10,000 items, the cost of a page
// and of the usage from 1,000 to 100,000 items, and the library list with 100 documents.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/stores/library.h"
#include "base/ids.h"
#include "bench/growth.h"

namespace {

using namespace quenlo;
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("quenlo_bench_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A history of `items` entries written straight to disk as the store lays them out (a folder per
// entry with its audio and meta.json), so a 10,000-entry fixture takes seconds.
const History& history_with(int items) {
    static std::map<int, std::unique_ptr<History>> stores;
    auto& slot = stores[items];
    if (slot) return *slot;
    const fs::path dir = scratch("history" + std::to_string(items));
    const std::string audio(2000, 'a');
    for (int i = 0; i < items; ++i) {
        const auto t =
            std::chrono::system_clock::time_point{std::chrono::milliseconds(1'700'000'000'000 + i)};
        Entry e;
        e.id = make_record_id("h", t);
        e.created = 1'700'000'000 + i / 1000;
        e.text = "An item of the history number " + std::to_string(i);
        e.duration_secs = 2.5f;
        e.voice_name = "Ada";
        e.speed = 1.0f;
        e.source = "file";
        e.file_name = "clip.m4a";
        e.voice_id = "v1-abcd";
        fs::create_directory(dir / e.id);
        std::FILE* f = std::fopen((dir / e.id / "clip.m4a").c_str(), "wb");
        std::fwrite(audio.data(), 1, audio.size(), f);
        std::fclose(f);
        const std::string meta = entry_pretty_json(e);
        f = std::fopen((dir / e.id / "meta.json").c_str(), "wb");
        std::fwrite(meta.data(), 1, meta.size(), f);
        std::fclose(f);
    }
    // Written long ago, as a history of long use is.
    fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
    std::int64_t ms = 1'800'000'000'000;
    slot = std::make_unique<History>(dir, [ms]() mutable {
        return std::chrono::system_clock::time_point{std::chrono::milliseconds(ms++)};
    });
    slot->set_limits({});
    return *slot;
}

void BM_HistoryList(benchmark::State& state) {
    const History& h = history_with(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(h.list());
}
BENCHMARK(BM_HistoryList)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// The first rows of the History screen: the newest 60 of the listing.
void BM_HistoryNewest(benchmark::State& state) {
    const History& h = history_with(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(h.newest(60));
}
BENCHMARK(BM_HistoryNewest)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HistoryPrunePlan(benchmark::State& state) {
    const History& h = history_with(static_cast<int>(state.range(0)));
    HistoryLimits limits{100, 314'572'800ull, 30};
    for (auto _ : state) benchmark::DoNotOptimize(h.prune_plan(limits));
}
BENCHMARK(BM_HistoryPrunePlan)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// One add to a history kept whole (no limits), which prunes nothing; the added entry is removed
// again outside the timing so the size stays put.
void BM_HistoryAddKeepAll(benchmark::State& state) {
    const History& h = history_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto e = h.add("One more item", 2.5f, "Ada", 1.0f, "file", "",
                       History::Audio{"clip.m4a", std::string(2000, 'a')}, "v1-abcd", false);
        state.PauseTiming();
        if (e) fs::remove_all(h.dir() / e->id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HistoryAddKeepAll)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A page of the History screen's list, 500 entries from the middle of it, with 100,000 entries
// against 1,000, in turn (bench/growth.h): once the store has read its folder, a page reads its
// own records only, so the ratio stays near 1.
void BM_HistoryPageGrowth(benchmark::State& state) {
    const History& large = history_with(100000);
    const History& small = history_with(1000);
    const auto middle = [](const History& h) {
        return h.newest(1, h.newest(h.usage().first / 2).back().id).at(0).id;
    };
    const std::string large_at = middle(large), small_at = middle(small);
    bench::growth(
        state, [&] { benchmark::DoNotOptimize(large.newest(500, large_at)); },
        [&] { benchmark::DoNotOptimize(small.newest(500, small_at)); });
}
BENCHMARK(BM_HistoryPageGrowth)->Unit(benchmark::kMillisecond);

// The count and size of the history, asked again, with 100,000 entries against 1,000.
void BM_HistoryUsageGrowth(benchmark::State& state) {
    const History& large = history_with(100000);
    const History& small = history_with(1000);
    bench::growth(
        state, [&] { benchmark::DoNotOptimize(large.usage()); },
        [&] { benchmark::DoNotOptimize(small.usage()); });
}
BENCHMARK(BM_HistoryUsageGrowth)->Unit(benchmark::kMillisecond);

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
        for (int c = 0; c < 20; ++c)
            book.chapters.push_back({"Chapter " + std::to_string(c), std::string(5000, 'x')});
        lib.add(file, book);
    }
    for (auto _ : state) benchmark::DoNotOptimize(lib.list());
}
BENCHMARK(BM_LibraryList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
