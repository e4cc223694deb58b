// What the document-reader benchmarks share: timing our reader in process, each run with the size
// of the text it produced as a counter, and our whole-process tool against a reference tool, both
// started the same way and timed in interleaved pairs.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/growth.h"
#include "bench/paired.h"
#include "docread/lib.h"
#include "platform/system/process.h"

namespace quenlo::bench {

// Our reader once per iteration. `read` answers the text, or a Result of it.
template <class Read>
void read_with_ours(benchmark::State& state, Read read) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = read();
        if constexpr (requires { text.has_value(); }) {
            if (!text) {
                state.SkipWithError(text.error().chain().c_str());
                break;
            }
            bytes = text->size();
        } else {
            bytes = text.size();
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

// How extract_text's cost grows: the `large` document against the `small` one, warm in process,
// in interleaved pairs (bench/growth.h: `ratio` is the median of the pairs' ratios large / small
// with its quartiles, `cpu_ratio` the same over processor time). Both texts' sizes and the page
// faults of our process per call (`faults`, `small_faults`, averaged over the calls and including
// any helper process's own) are counters.
inline void growth_paired(benchmark::State& state, const std::filesystem::path& small,
                          const std::filesystem::path& large) {
    struct Side {
        std::size_t bytes = 0;
        long faults = 0;
        long calls = 0;
    } small_side, large_side;
    bool failed = false;
    auto minor_faults = [] {
        rusage self{}, children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        return self.ru_minflt + children.ru_minflt;
    };
    auto read = [&](const std::filesystem::path& path, Side& side) {
        const long before = minor_faults();
        auto text = extract_text(path);
        side.faults += minor_faults() - before;
        ++side.calls;
        if (!text) {
            failed = true;
            return;
        }
        side.bytes = text->size();
        benchmark::DoNotOptimize(text);
    };
    growth(
        state, [&] { read(large, large_side); }, [&] { read(small, small_side); });
    if (failed) state.SkipWithError("extract_text failed");
    state.counters["text_bytes"] = static_cast<double>(large_side.bytes);
    state.counters["small_text_bytes"] = static_cast<double>(small_side.bytes);
    auto per_call = [](const Side& s) {
        return s.calls ? static_cast<double>(s.faults) / static_cast<double>(s.calls) : 0.0;
    };
    state.counters["faults"] = per_call(large_side);
    state.counters["small_faults"] = per_call(small_side);
}

// Our tool (`ours`) against the reference tool (`theirs`), whole process against whole process:
// each started by the same runner, reading nothing from standard input, with its standard output
// collected through a pipe. Pairs alternate which side runs first (bench/paired.h); the counters
// are each side's median, the median of the pairs' ratios ours / reference with their quartiles,
// and each side's text size.
inline void processes_paired(benchmark::State& state, const std::vector<std::string>& ours,
                             const std::vector<std::string>& theirs) {
    std::size_t ours_bytes = 0, theirs_bytes = 0;
    bool failed = false;
    auto run = [&](const std::vector<std::string>& argv, std::size_t& bytes) {
        auto r = platform::program_output(argv, std::size_t{64} << 20, {.no_input = true});
        if (!r || r->exit_code != 0) {
            failed = true;
            return;
        }
        bytes = r->out.size();
    };
    paired(
        state, [&] { run(ours, ours_bytes); }, [&] { run(theirs, theirs_bytes); });
    if (failed) state.SkipWithError((ours[0] + " or " + theirs[0] + " failed").c_str());
    state.counters["text_bytes"] = static_cast<double>(ours_bytes);
    state.counters["ref_text_bytes"] = static_cast<double>(theirs_bytes);
}

}  // namespace quenlo::bench
