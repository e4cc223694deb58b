// Like-with-like timing: our operation and the reference's, in the same process on the same
// input, run in turn within each iteration (the first alternating), so a drift of the machine
// falls on both alike. Each iteration gives one pair and its ratio, ours / reference; the headline
// `ratio` is the median of those ratios, with their spread (`ratio_p25`, `ratio_p75`: the middle
// half of the pairs lies between them). Each side's median and fastest run are reported too.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quenlo::bench {

// The q-quantile of v (0 <= q <= 1), by linear interpolation between the sorted values.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

inline double median_ms(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// The ratios a[i] / b[i] of the pairs in which the reference took any time.
inline std::vector<double> pair_ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    return r;
}

// Sets `name` to the median of the pairs' ratios and `name`_p25, `name`_p75 to their quartiles.
inline void report_ratios(benchmark::State& state, const std::string& name,
                          const std::vector<double>& ours, const std::vector<double>& theirs) {
    const std::vector<double> r = pair_ratios(ours, theirs);
    state.counters[name] = quantile(r, 0.5);
    state.counters[name + "_p25"] = quantile(r, 0.25);
    state.counters[name + "_p75"] = quantile(r, 0.75);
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
    state.counters["ours_ms"] = median_ms(a);
    state.counters["ref_ms"] = median_ms(b);
    report_ratios(state, "ratio", a, b);
    if (!a.empty() && !b.empty()) {
        const double na = *std::min_element(a.begin(), a.end());
        const double nb = *std::min_element(b.begin(), b.end());
        state.counters["ours_min_ms"] = na;
        state.counters["ref_min_ms"] = nb;
        state.counters["min_ratio"] = nb > 0 ? na / nb : 0;
    }
}

}  // namespace quenlo::bench
