// Audio-file jobs of the local speech service from the companion's side: start one, wait for it
// with a limit, the text an agent gets for a job, and the command line's --out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/bin/quenlo-say/client.h"

namespace quenlo::say {

// The clock a wait reads and the pause between polls; tests drive a fake one.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static WaitClock real();
};

inline constexpr std::chrono::milliseconds kPollInterval{300};

// A path segment: everything but A-Z, a-z, 0-9 and "-_.~" percent-encoded by its UTF-8 bytes.
std::string path_segment(std::string_view id);

// POST /v1/audio/files, then the wait below on the answer's id.
Answer start_audio_job(const Json& body, std::uint64_t limit_seconds,
                       const WaitClock& clock = WaitClock::real());
// Polls GET /v1/audio/files/{id} every 300 ms until the job is done, cancelled or failed, or the
// limit has passed (then the last record). A failed job gives its "error", or "Making the audio
// failed." when that is missing or empty.
Answer wait_for_audio_job(std::string_view id, std::uint64_t limit_seconds,
                          const WaitClock& clock = WaitClock::real());
// The record as pretty JSON, with "next" telling to check again while it is still being made.
std::string job_answer_text(Json job);
// `--out FILE [--voice NAME] words...`: the made file copied to FILE; the line to print.
Result<std::string> make_audio_file(const std::vector<std::string>& args);

}  // namespace quenlo::say
