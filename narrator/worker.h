// The player's worker: keeps the job queue, runs one job at a time with one synthesis thread per
// job, stretches and watermarks the audio, holds it back for the pre-roll, plays it through a sink,
// answers commands, keeps the status and the speaking flag, and reports each job's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "narrator/narrator.h"
#include "platform/audio/output.h"
#include "base/channel.h"
#include "voice-engine/engine.h"

namespace quenlo {

// The message of a job's chunk channel; the channel closing means synthesis is over.
struct SynthMessage {
    struct Chunk {
        std::uint64_t piece = 0;
        std::vector<float> samples;  // mono, 24 kHz, as the engine gave them
    };
    struct Failed {
        Error error;  // nothing follows it
    };
    std::variant<Chunk, Failed> message;
};

// How far a job's synthesis has run ahead of what is heard, in samples at 24 kHz: what the
// synthesis thread has sent and the worker not yet taken, plus what the worker holds or has handed
// to the sink and not yet heard. The synthesis thread waits while it is above the bound.
class LookAhead {
  public:
    explicit LookAhead(std::uint64_t bound) : bound_(bound) {}

    // Synthesis side: waits until there is room or `cancel` is raised; false when cancelled.
    bool wait_for_room(const std::atomic<bool>& cancel);
    void sent(std::uint64_t samples);
    // Worker side.
    void taken(std::uint64_t samples);
    void set_held(std::uint64_t samples);
    // Wakes a waiting synthesis thread (after the cancel flag was raised).
    void wake();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t bound_;
    std::uint64_t in_channel_ = 0;
    std::uint64_t held_ = 0;
};

struct WorkerState {
    Receiver<PlayerCommand> commands;
    std::chrono::nanoseconds pre_roll{0};
    std::shared_ptr<const Engine> engine;
    std::shared_ptr<PlayerShared> shared;  // default voice, speed, speaking flag, status
    std::unique_ptr<audio::Output> output;
    ReportSink report_sink;
    std::uint64_t look_ahead_samples = 0;
    std::deque<ReadJob> queue;
};

// Runs until Shutdown, or until the command channel has no sender left while idle.
void narrator_worker(WorkerState& state);

// The body of a job's synthesis thread: each piece in its voice (the i-th of `voices` when there is
// one, else `job_voice`), through Engine::synthesize with a sink that sends each run of samples as
// a chunk of that piece. Stops at the first piece that is refused or cancelled; a failure is sent
// as Failed. Ending drops `chunks`, which closes the channel.
void synthesis_thread(Sender<SynthMessage> chunks, std::vector<std::string> pieces,
                      std::optional<std::vector<VoiceRef>> voices, VoiceRef job_voice,
                      std::shared_ptr<const Engine> engine,
                      std::shared_ptr<std::atomic<bool>> cancel, Language hint,
                      std::shared_ptr<LookAhead> look_ahead);

}  // namespace quenlo
