// Like-with-like timing: our operation and the reference's, in the same process on the same
// input, run in turn within each iteration (the first alternating), so a drift of the machine
// falls on both alike. Reports both medians and their ratio, ours / reference, and the same for
// the fastest run of each.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace quenlo::bench {

inline double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Ours, class Theirs>
void paired(benchmark::State& state, Ours ours, Theirs theirs) {
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    // Both warm: one untimed call each, so first-call costs (page faults, tables) stay out.
    ours();
    theirs();
    std::vector<double> a, b;
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            a.push_back(timed(ours));
            b.push_back(timed(theirs));
        } else {
            b.push_back(timed(theirs));
            a.push_back(timed(ours));
        }
        ours_first = !ours_first;
    }
    const double ma = median_ms(a), mb = median_ms(b);
    state.counters["ours_ms"] = ma;
    state.counters["ref_ms"] = mb;
    state.counters["ratio"] = mb > 0 ? ma / mb : 0;
    if (!a.empty() && !b.empty()) {
        const double na = *std::min_element(a.begin(), a.end());
        const double nb = *std::min_element(b.begin(), b.end());
        state.counters["ours_min_ms"] = na;
        state.counters["ref_min_ms"] = nb;
        state.counters["min_ratio"] = nb > 0 ? na / nb : 0;
    }
}

}  // namespace quenlo::bench
