// Matching a command name: every one of the 66 names and a set of misses, beside an
// std::unordered_map<std::string_view, int> holding the same names. A counting operator new shows
// that matching allocates nothing (counter `allocations`, per iteration).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/studio/src/commands/command_table.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// GCC takes the malloc inside the replaced operator new for a mismatch with the free below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The names as the front end sends them: each table name, then as many misses (a case change, a
// trailing blank, a cut, a changed middle byte, and names of no table length).
std::vector<std::string> probe_names() {
    std::vector<std::string> names;
    for (const auto& c : quenlo::command_table()) names.emplace_back(c.name);
    const std::size_t known = names.size();
    for (std::size_t i = 0; i < known; ++i) {
        std::string miss = names[i];
        switch (i % 4) {
            case 0:
                miss[0] = static_cast<char>(miss[0] - 32);
                break;
            case 1:
                miss += ' ';
                break;
            case 2:
                miss.pop_back();
                break;
            default:
                miss[miss.size() / 2] ^= 1;
                break;
        }
        names.push_back(miss);
    }
    names.push_back("x");
    names.push_back(std::string(40, 'q'));
    return names;
}

void BM_MatchNames(benchmark::State& state) {
    const auto names = probe_names();
    std::vector<std::string_view> views(names.begin(), names.end());
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        std::size_t hits = 0;
        for (std::string_view n : views) hits += quenlo::find_command(n) != nullptr;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["allocations"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.counters["names"] = static_cast<double>(views.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * views.size()));
}
BENCHMARK(BM_MatchNames);

void BM_MatchNamesUnorderedMap(benchmark::State& state) {
    const auto names = probe_names();
    std::vector<std::string_view> views(names.begin(), names.end());
    std::unordered_map<std::string_view, int> map;
    int i = 0;
    for (const auto& c : quenlo::command_table()) map.emplace(c.name, i++);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        std::size_t hits = 0;
        for (std::string_view n : views) hits += map.find(n) != map.end();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["allocations"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.counters["names"] = static_cast<double>(views.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * views.size()));
}
BENCHMARK(BM_MatchNamesUnorderedMap);

}  // namespace

BENCHMARK_MAIN();
