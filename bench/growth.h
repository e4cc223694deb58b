// Growth with the size of the input: a large input and a small one run in turn within each
// iteration (the first alternating), as in bench/paired.h, so that a change in the machine's load
// falls on both alike. `ratio` is the median of the pairs' wall-time ratios, large / small, with
// its quartiles; `cpu_ratio` the same over the processor time of this thread, which a shared
// machine's other work leaves alone, so the two together tell work that grows faster than the
// input from time spent waiting for a processor.
#pragma once

#include <time.h>

#include <chrono>
#include <vector>

#include "bench/paired.h"

namespace quenlo::bench {

inline double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class Large, class Small>
void growth(benchmark::State& state, Large large, Small small) {
    using Clock = std::chrono::steady_clock;
    struct Times {
        std::vector<double> wall, cpu;
    };
    auto timed = [](auto& f, Times& into) {
        const double c0 = thread_cpu_ms();
        const auto t0 = Clock::now();
        f();
        into.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        into.cpu.push_back(thread_cpu_ms() - c0);
    };
    // Both warm: one untimed call each, so first-call costs stay out.
    large();
    small();
    Times a, b;
    bool large_first = true;
    for (auto _ : state) {
        if (large_first) {
            timed(large, a);
            timed(small, b);
        } else {
            timed(small, b);
            timed(large, a);
        }
        large_first = !large_first;
    }
    state.counters["large_ms"] = median_ms(a.wall);
    state.counters["small_ms"] = median_ms(b.wall);
    state.counters["large_cpu_ms"] = median_ms(a.cpu);
    state.counters["small_cpu_ms"] = median_ms(b.cpu);
    report_ratios(state, "ratio", a.wall, b.wall);
    report_ratios(state, "cpu_ratio", a.cpu, b.cpu);
}

}  // namespace quenlo::bench
