// What the document-reader benchmarks share: timing our reader and a reference tool the same way,
// each with the size of the text it produced as a counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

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

// A reference tool started anew each iteration, reading nothing from standard input.
inline void read_with_tool(benchmark::State& state, const std::vector<std::string>& argv) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = platform::program_output(argv, std::size_t{64} << 20, {.no_input = true});
        if (!r || r->exit_code != 0) {
            state.SkipWithError((argv[0] + " is not installed or failed").c_str());
            break;
        }
        bytes = r->out.size();
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace quenlo::bench
