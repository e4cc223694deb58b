// Steering the read-aloud player (stop, pause) and making an audio file from a text: one
// generation at a time on a thread of its own, reported through "gen-progress", "gen-encoding",
// "gen-done" and "history-changed", its M4A stored as a history entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/state/command_answer.h"
#include "base/error.h"
#include "voice-engine/voice.h"

namespace quenlo {

struct GenEncoding;

struct AppState;

// What `generate` hands its thread; the thread owns it.
struct GenerationJob {
    AppHandle app;
    std::string text;
    std::shared_ptr<const Voice> voice;
    std::string voice_id;  // names the voice in the history entry
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Starts `work` on a new detached thread; the error when no thread can be made.
using StartThread = std::function<Status(std::function<void()> work)>;
Status start_detached_thread(std::function<void()> work);

// Nothing happens without a player.
void stop_listening(AppState& state);
void pause_listening(AppState& state, bool paused);

// Checks the engine and the active voice, refuses while a generation runs ("Already creating
// audio. Cancel it first."), then starts `generate_file_thread`. When no thread can be started the
// generation is idle again and the error is answered.
CommandAnswer generate(const AppHandle& app, std::string_view text,
                       const StartThread& start = start_detached_thread);
// Sets the cancel flag of the current or last generation.
void cancel_generate(AppState& state);

// Emits "gen-progress" {done, total, audio_secs}.
void report_gen_progress(const AppHandle& app, std::uint64_t done, std::uint64_t total,
                         float audio_secs);
// Emits "gen-encoding" {stage, share, audio_secs}.
void report_gen_encoding(const AppHandle& app, const GenEncoding& encoding);
// The generation: synthesis with progress, the M4A with title and artist, the history entry
// (source "file", no voice id); then idle, "gen-done" and "history-changed" in every outcome.
// Once the last piece is made, "gen-encoding" follows the work into the file through its three
// stages, stretch, mark and encode, each told at its start, at every percent of it and at its end;
// its share rises from 0 to 1.
void generate_file_thread(GenerationJob job);

}  // namespace quenlo
