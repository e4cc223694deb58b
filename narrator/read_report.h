// What a finished reading job hands to its report sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quenlo {

struct ReadReport {
    std::string meta;  // the job's meta, unchanged (a compact JSON object by convention)
    std::string text;  // what was read
    float secs = 0;    // playing time
    bool completed = false;
    std::chrono::nanoseconds synthesis_time{0};
    std::optional<std::chrono::nanoseconds> first_audio;
    float output_secs = 0;
    std::uint32_t underruns = 0;
    bool interrupted = false;
};

}  // namespace quenlo
