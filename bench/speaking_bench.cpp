// The text passes of the speaking pipeline over 1 MB and 10 MB: the UTF-16 spans of 200-byte
// pieces beside ICU's UTF-16 length preflight (u_strFromUTF8 with no buffer) of the same text,
// and the dialogue-script parser on a two-speaker script and on one where every line brings a new
// speaker. Arg: megabytes.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "apps/studio/src/speaking/speech_text.h"
#include "apps/studio/src/speaking/script.h"
#include "base/utf.h"

namespace {

using quenlo::SpeechPiece;

std::size_t bytes_of(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) << 20;
}

// Prose with accented letters and an emoji now and then.
std::string prose(std::size_t bytes) {
    const std::string sentence =
        "The quick brown fox jumps over the lazy dog, and the café owner waves 👋 at them. ";
    std::string out;
    out.reserve(bytes + sentence.size());
    while (out.size() < bytes) out += sentence;
    return out;
}

std::vector<SpeechPiece> pieces_of(const std::string& text) {
    std::vector<SpeechPiece> out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = quenlo::floor_char_boundary(text, start + 200);
        if (end <= start) end = text.size();
        out.push_back({"", start, end, nullptr});
        start = end;
    }
    return out;
}

void BM_PieceSpans(benchmark::State& state) {
    const std::string text = prose(bytes_of(state));
    const std::vector<SpeechPiece> pieces = pieces_of(text);
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::piece_spans_utf16(pieces, text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_IcuUtf16Preflight(benchmark::State& state) {
    const std::string text = prose(bytes_of(state));
    for (auto _ : state) {
        int32_t length = 0;
        UErrorCode error = U_ZERO_ERROR;
        u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Labelled lines of two speakers with an unlabelled line between, a blank line now and then.
std::string two_speakers(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 200);
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        out += i % 2 ? "**Bob:** " : "Alice: ";
        out += "Well, I think the meeting at 10:30 went fine, see https://example.org later.\n";
        if (i % 3 == 0) out += "  and then there was a line without a label.\n";
        if (i % 7 == 0) out += "\n";
    }
    return out;
}

std::string many_speakers(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 200);
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += "Speaker " + std::to_string(i) + ": A short line of words for this one.\n";
    return out;
}

void run_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto segments = quenlo::parse_script(text);
        if (!segments) state.SkipWithError("not a script");
        benchmark::DoNotOptimize(segments);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseScript(benchmark::State& state) { run_parse(state, two_speakers(bytes_of(state))); }

void BM_ParseScriptManySpeakers(benchmark::State& state) {
    run_parse(state, many_speakers(bytes_of(state)));
}

BENCHMARK(BM_PieceSpans)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuUtf16Preflight)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseScript)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseScriptManySpeakers)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
