// What a fuzz target's oracle uses: a broken rule ends the run at once with its description, so
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quenlo::fuzz {

inline void require(bool holds, std::string_view rule) {
    if (holds) return;
    std::fprintf(stderr, "fuzz rule broken: %.*s\n", static_cast<int>(rule.size()), rule.data());
    std::abort();
}

}  // namespace quenlo::fuzz
