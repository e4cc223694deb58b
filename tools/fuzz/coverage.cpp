// Coverage feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc hook: each call site's
// return address is hashed into a table of 8-bit counters that libFuzzer watches as it would the
// counters clang's instrumentation makes. This file itself is compiled without the hook.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kSlots = 1 << 16;
alignas(64) std::uint8_t counters[kSlots];
std::uintptr_t pc_table[2 * kSlots];  // (pc, flags) pairs; the pcs are the slot numbers

struct Registration {
    Registration() {
        for (std::size_t k = 0; k < kSlots; ++k) pc_table[2 * k] = k + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
        __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
    }
} registration;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 15)) & (kSlots - 1)];
}
