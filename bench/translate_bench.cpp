// translate in Japanese for a text no row matches (both passes scan every row, then the prefix
// pass) and for the last row's key, beside one unordered_map look-up of the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "apps/studio/src/state/i18n.h"

namespace {

using namespace quenlo::i18n;

// A system message of ordinary length, with a ": " so the prefix pass runs too.
constexpr std::string_view kMiss =
    "connection dropped: the server closed the stream before the transfer was complete";

const std::unordered_map<std::string, std::string>& japanese_map() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string, std::string>;
        for (const UiText& row : *UI_TEXTS[5]) m->emplace(row.key, row.text);
        return m;
    }();
    return *map;
}

// The map's answer copied out, as translate allocates its result.
std::string map_translate(std::string_view text) {
    const auto& map = japanese_map();
    auto it = map.find(std::string(text));
    return it == map.end() ? std::string(text) : it->second;
}

void BM_TranslateMiss(benchmark::State& state) {
    set_language("ja");
    for (auto _ : state) benchmark::DoNotOptimize(translate(kMiss));
    set_language("en");
}
BENCHMARK(BM_TranslateMiss);

void BM_TranslateLastRow(benchmark::State& state) {
    set_language("ja");
    std::string_view last = UI_TEXT_KEYS.back();
    for (auto _ : state) benchmark::DoNotOptimize(translate(last));
    set_language("en");
}
BENCHMARK(BM_TranslateLastRow);

void BM_MapMiss(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(map_translate(kMiss));
}
BENCHMARK(BM_MapMiss);

void BM_MapLastRow(benchmark::State& state) {
    std::string_view last = UI_TEXT_KEYS.back();
    for (auto _ : state) benchmark::DoNotOptimize(map_translate(last));
}
BENCHMARK(BM_MapLastRow);

}  // namespace

BENCHMARK_MAIN();
