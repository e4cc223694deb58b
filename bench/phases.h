// With QUENLO_RUN_PHASES set, a whole-process tool prints each phase's wall time to standard
// error, so the pieces of its figure (reading, the operation, writing) can be told apart.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quenlo::bench {

class Phases {
  public:
    // Ends the phase `name`, which began at the previous call or at construction.
    void done(const char* name) {
        const auto now = std::chrono::steady_clock::now();
        if (on_)
            std::fprintf(stderr, "%s %.1f ms\n", name,
                         std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }

  private:
    bool on_ = std::getenv("QUENLO_RUN_PHASES") != nullptr;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace quenlo::bench
