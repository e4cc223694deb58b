// Agent audio jobs: the request of POST /v1/audio/files, its checks, the registration, and the
// render that writes one file per line (for a script also all.<ext>, all.srt and manifest.json)
// into "Agent audio" of the audiobook folder. That folder is made or reused only as this user's
// own folder, never through a link, and the render is refused where other users can change the
// audiobook folder or it; each file is written whole before it takes its name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/agent_jobs.h"
#include "apps/studio/src/state/notices.h"
#include "base/error.h"

namespace quenlo {

struct AskLine {
    std::string text;
    std::string voice;
    std::string name;
};

struct Ask {
    std::vector<AskLine> lines;
    std::string voice;
    std::string format;
    std::string name;
    bool script = false;
    std::string source;
};

// Strict: `lines` and each line's `text` required, a key given twice or a value of another type
// (null included) refused, unknown keys skipped, nothing but white space after the object.
Result<Ask> read_ask_json(std::string_view bytes);

// Checks the request, resolves one voice per line, registers the job "waiting" and queues its
// render. The refusal texts are English, except the translated "Set up a voice first.".
Result<AgentJob> start_agent_audio_job(const AppHandle& app, const Ask& ask);

std::optional<AgentJob> agent_job_status(const Jobs& jobs, const std::string& id);
std::optional<AgentJob> cancel_agent_job(Jobs& jobs, const std::string& id);

// Compact JSON, keys in their order, unset optional keys left out.
std::string write_agent_job_json(const AgentJob& job);

// Letters and digits (any script) kept, every other run of characters one "-", at most 50
// characters, no "-" at either end; `fallback` when nothing is left.
std::string file_slug(std::string_view text, std::string_view fallback);

// One SRT block per file, times from each file's start and length.
std::string write_captions_srt(const std::vector<Made>& files);

// round(samples / 24000 × 100) / 100, halves away from zero.
double rounded_seconds(std::size_t samples);

// What a queued render needs, by value.
struct AgentRender {
    std::string id;
    Ask ask;
    std::vector<std::string> voice_ids;  // one per line
    std::string extension;               // "m4a", "wav" or "mp3"
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t secs = 0;  // the Unix seconds of the id
};

// Renders one job on the calling thread: working, the files, the final state.
void agent_audio_thread(const AppHandle& app, const AgentRender& render);

// The render of the lines into `agent_dir`; true when every line was made, false when stopped.
Result<bool> make_agent_audio(const AppHandle& app, const AgentRender& render,
                              const std::filesystem::path& agent_dir);

// The clock of job ids, in Unix seconds; replaceable for tests.
void set_agent_job_clock(std::function<std::uint64_t()> clock);

}  // namespace quenlo
