// normalize_text over number-dense French and Russian text of 100 KB, 1 MB and 10 MB: the time must
// grow linearly with the text (each size within 11x the time of the one before).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/growth.h"
#include "voice-engine/numbers.h"
#include "base/utf.h"

namespace {

using quenlo::Language;

// A well-mixed 64-bit hash of the sentence number, so every field of every sentence is drawn from
// the same spread whatever the length of the text.
std::uint64_t mix(std::uint64_t k) {
    k += 0x9E3779B97F4A7C15u;
    k = (k ^ (k >> 30)) * 0xBF58476D1CE4E5B9u;
    k = (k ^ (k >> 27)) * 0x94D049BB133111EBu;
    return k ^ (k >> 31);
}

// Draws the next field of a sentence: a value from 0 to n - 1.
struct Fields {
    std::uint64_t state;
    unsigned next(unsigned n) {
        state = mix(state);
        return static_cast<unsigned>(state % n);
    }
    std::string two_digits(unsigned n) {
        unsigned v = next(n);
        return (v < 10 ? "0" : "") + std::to_string(v);
    }
};

// Sentences full of dates, clock times, money, percentages, ordinals and plain numbers.
std::string french_sentence(std::uint32_t k) {
    Fields f{k};
    return "Le " + std::to_string(1 + f.next(28)) + "/" + std::to_string(1 + f.next(12)) + "/" +
           std::to_string(1900 + f.next(125)) + " à " + std::to_string(f.next(24)) + "h" +
           f.two_digits(60) + ", M. Martin a payé " + std::to_string(f.next(1000)) + " " +
           std::to_string(100 + f.next(900)) + ",50 € soit " + std::to_string(f.next(100)) +
           ",5 % de plus pour la " + std::to_string(2 + f.next(40)) + "e fois ; Mme Roux compte " +
           std::to_string(f.next(1000000)) + " livres, etc. ";
}

std::string russian_sentence(std::uint32_t k) {
    Fields f{k};
    return f.two_digits(28) + "." + f.two_digits(12) + "." + std::to_string(1901 + f.next(98)) +
           " в " + std::to_string(f.next(24)) + ":" + f.two_digits(60) + " он купил " +
           std::to_string(f.next(100)) + " книги за " + std::to_string(f.next(1000)) + " " +
           std::to_string(100 + f.next(900)) + ",25 ₽, т.е. " + std::to_string(f.next(100)) +
           "% от суммы, в " + std::to_string(1990 + f.next(40)) + " году и " +
           std::to_string(1 + f.next(31)) + " мая. ";
}

std::string make_text(Language lang, std::size_t bytes) {
    std::string text;
    for (std::uint32_t k = 0; text.size() < bytes; ++k)
        text += lang == Language::Fr ? french_sentence(k) : russian_sentence(k);
    text.resize(quenlo::floor_char_boundary(text, bytes));
    return text;
}

// Times normalize_text over `text`. One untimed call comes first, so the allocator has grown to
// this size before timing starts: the figure is what every call costs, not the first one.
void time_normalize(benchmark::State& state, const std::string& text, Language lang) {
    benchmark::DoNotOptimize(quenlo::normalize_text(text, lang).view().data());
    for (auto _ : state) {
        quenlo::NormalizedText out = quenlo::normalize_text(text, lang);
        benchmark::DoNotOptimize(out.view().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run(benchmark::State& state, Language lang) {
    time_normalize(state, make_text(lang, static_cast<std::size_t>(state.range(0))), lang);
}

void BM_NormalizeFrench(benchmark::State& state) { run(state, Language::Fr); }
void BM_NormalizeRussian(benchmark::State& state) { run(state, Language::Ru); }

// One chain of thousands groups glued to a word: every group starts a read of the same chain.
void BM_NormalizeGroupChain(benchmark::State& state) {
    std::string text = "1";
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += " 000";
    text += "x";
    time_normalize(state, text, Language::Fr);
}

// Abbreviations in every few words, so the expanded text outgrows the source by a third.
void BM_NormalizeAbbreviations(benchmark::State& state) {
    std::string text;
    for (unsigned k = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++k)
        text += "Mme Roux et M. Petit ont " + std::to_string(k % 90) + " ans, etc. ";
    text.resize(static_cast<std::size_t>(state.range(0)));
    time_normalize(state, text, Language::Fr);
}

// 10 MB of French against 1 MB, paired in turn (bench/growth.h): `ratio` and `cpu_ratio`, the
// medians of the pairs' wall and processor time ratios, at most 11 for the time to stay linear in
// the length of the text.
void BM_NormalizeFrenchGrowth(benchmark::State& state) {
    const std::string large = make_text(Language::Fr, 10 * 1000 * 1000);
    const std::string small = make_text(Language::Fr, 1000 * 1000);
    auto normalize = [](const std::string& text) {
        quenlo::NormalizedText out = quenlo::normalize_text(text, Language::Fr);
        benchmark::DoNotOptimize(out.view().data());
    };
    quenlo::bench::growth(
        state, [&] { normalize(large); }, [&] { normalize(small); });
}
BENCHMARK(BM_NormalizeFrenchGrowth)->Iterations(40)->Unit(benchmark::kMillisecond);

constexpr std::int64_t k100K = 100 * 1000;
constexpr std::int64_t k1M = 1000 * 1000;
constexpr std::int64_t k10M = 10 * k1M;

BENCHMARK(BM_NormalizeFrench)->Arg(k100K)->Arg(k1M)->Arg(k10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeRussian)->Arg(k100K)->Arg(k1M)->Arg(k10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeGroupChain)->Arg(k100K)->Arg(k1M)->Arg(k10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeAbbreviations)
    ->Arg(k100K)
    ->Arg(k1M)
    ->Arg(k10M)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
