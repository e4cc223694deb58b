// The candidate scoring of the time stretch in its vector forms, for stretch.cpp and its tests.
#pragma once

#include <cstddef>
#include <vector>

namespace quenlo::stretch_kernels {

// Candidates are scored in groups of 16 consecutive frame starts.
inline constexpr std::size_t kGroup = 16;
inline constexpr std::size_t kProducts = 480;

// Scores the candidates of groups 0 .. n_groups − 1: scores[j] = the sum over m < 480 of
// x[j + 2m] × ref[m], each product and each partial sum rounded to 32 bits in increasing m,
// exactly as the scalar loop. x holds 16 n_groups + 958 readable values.
using ScoreFn = void (*)(const float* x, const float* ref, std::size_t n_groups, float* scores);

struct Kernel {
    const char* name;
    ScoreFn score;
};

// The kernels this processor can run, the fastest first.
const std::vector<Kernel>& available();

}  // namespace quenlo::stretch_kernels
