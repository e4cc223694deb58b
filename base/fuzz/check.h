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

// As `require(seen == expected, rule)`, showing both texts when they differ.
inline void require_same(std::string_view seen, std::string_view expected, std::string_view rule) {
    if (seen == expected) return;
    auto show = [](const char* label, std::string_view text) {
        std::fprintf(stderr, "%s (%zu bytes):\n", label, text.size());
        for (unsigned char c : text)
            if (c == '\n' || (c >= 0x20 && c < 0x7f))
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02x", c);
        std::fputc('\n', stderr);
    };
    show("seen", seen);
    show("expected", expected);
    require(false, rule);
}

}  // namespace quenlo::fuzz
