// The main of a benchmark that synthesises speech: the heap tuned as in the programs that speak,
// then the benchmarks run as BENCHMARK_MAIN runs them.
#pragma once

#include <benchmark/benchmark.h>

#include "platform/system/memory.h"

#define QUENLO_SPEECH_BENCHMARK_MAIN()                                      \
    int main(int argc, char** argv) {                                       \
        quenlo::platform::tune_heap_for_audio();                            \
        ::benchmark::Initialize(&argc, argv);                               \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        ::benchmark::RunSpecifiedBenchmarks();                              \
        ::benchmark::Shutdown();                                            \
        return 0;                                                           \
    }                                                                       \
    int main(int, char**)
