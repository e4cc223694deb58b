// Text preparation over 100 KB, 1 MB and 10 MB of mixed-language text: each size should cost
// about ten times the one before it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/growth.h"
#include "voice-engine/text.h"

namespace {

using namespace quenlo;

std::string mixed_text(std::size_t bytes) {
    const char* parts[] = {
        "The committee met on Tuesday to discuss the budget, and the AI proposal passed. ",
        "El comité se reunió el martes para hablar del presupuesto, ¿verdad? ",
        "Der Ausschuss traf sich am Dienstag, um über den Haushalt zu sprechen. ",
        "Le comité s'est réuni mardi pour discuter du budget et des écoles.\n",
        "Вчера комитет обсуждал бюджет города и новые школы. ",
        "委員会は火曜日に予算について話し合いました。",
        "## A heading\n- a list item with `code` and a [link](https://example.com)\n\n",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) out += parts[i % std::size(parts)];
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

std::vector<Pronunciation> fifty_rules() {
    std::vector<Pronunciation> rules;
    for (int i = 0; i < 48; ++i)
        rules.push_back({"word" + std::to_string(i), "say" + std::to_string(i)});
    rules.push_back({"AI", "A.I."});
    rules.push_back({"budget", "money plan"});
    return rules;
}

// The whole preparation a reading goes through: cleaning, pronunciation rules, sentences, pieces.
void prepare(const std::string& text, const std::vector<Pronunciation>& rules) {
    std::string cleaned = clean_for_speech(text, false, 2500);
    std::string replaced = apply_replacements(cleaned, rules);
    auto sentences = split_sentences(replaced);
    auto chunks = chunk_text(replaced, 200);
    benchmark::DoNotOptimize(sentences.data());
    benchmark::DoNotOptimize(chunks.data());
}

void BM_TextPreparation(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    const auto rules = fifty_rules();
    Language langs[] = {Language::Fr, Language::Ja};
    set_languages(langs, Language::En);
    auto prepare = [&] { ::prepare(text, rules); };
    // One untimed pass first, so the allocator has grown to this size before timing starts.
    prepare();
    for (auto _ : state) prepare();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextPreparation)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

// 10 MB against 1 MB, paired in turn (bench/growth.h): `ratio` and `cpu_ratio`, the
// medians of the pairs' wall and processor time ratios, at most 11 for the time to stay linear in
// the length of the text.
void BM_TextPreparationGrowth(benchmark::State& state) {
    const std::string large = mixed_text(10 * 1024 * 1024);
    const std::string small = mixed_text(1024 * 1024);
    const auto rules = fifty_rules();
    Language langs[] = {Language::Fr, Language::Ja};
    set_languages(langs, Language::En);
    quenlo::bench::growth(
        state, [&] { prepare(large, rules); }, [&] { prepare(small, rules); });
}
BENCHMARK(BM_TextPreparationGrowth)->Iterations(40)->Unit(benchmark::kMillisecond);

// Each step of the preparation on its own, over the output of the step before it, to see which
// of them stops growing with the text.
enum Step { kClean, kReplace, kSplit, kChunk };

void BM_TextStep(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(1)));
    const auto rules = fifty_rules();
    Language langs[] = {Language::Fr, Language::Ja};
    set_languages(langs, Language::En);
    const std::string cleaned = clean_for_speech(text, false, 2500);
    const std::string replaced = apply_replacements(cleaned, rules);
    auto step = [&] {
        switch (state.range(0)) {
            case kClean:
                benchmark::DoNotOptimize(clean_for_speech(text, false, 2500).data());
                break;
            case kReplace:
                benchmark::DoNotOptimize(apply_replacements(cleaned, rules).data());
                break;
            case kSplit:
                benchmark::DoNotOptimize(split_sentences(replaced).data());
                break;
            case kChunk:
                benchmark::DoNotOptimize(chunk_text(replaced, 200).data());
                break;
        }
    };
    step();
    for (auto _ : state) step();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextStep)
    ->ArgNames({"step", "bytes"})
    ->ArgsProduct({{kClean, kReplace, kSplit, kChunk}, {1024 * 1024, 10 * 1024 * 1024}})
    ->Unit(benchmark::kMillisecond);

// Brackets that open no link: each "[" asks for the next "]", which never comes.
void BM_CleanUnclosedBrackets(benchmark::State& state) {
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += "see [note ";
    for (auto _ : state) benchmark::DoNotOptimize(clean_for_speech(text, false, 2500).data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CleanUnclosedBrackets)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_DetectLanguage(benchmark::State& state) {
    const std::string piece = "Le comité s'est réuni mardi pour discuter du budget et des écoles.";
    for (auto _ : state) benchmark::DoNotOptimize(detect_language(piece));
}
BENCHMARK(BM_DetectLanguage);

}  // namespace

BENCHMARK_MAIN();
