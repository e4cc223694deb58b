// The microphone recorder: one thread per recording captures the default input device as mono
// 32-bit floats at the device's own rate, reports the input level as "mic-level" every 50 ms, and
// ends on a stop message or by itself after 90 s. A recording of more than one second that holds
// only digital silence is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "apps/studio/src/state/events.h"
#include "apps/studio/src/state/payloads.h"
#include "platform/audio/capture.h"
#include "voice-engine/audio.h"
#include "base/channel.h"
#include "base/error.h"

namespace quenlo {

// What the microphone recorded: mono samples at the device's rate.
struct Recording {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What a recording needs of the application and the system.
struct RecorderEnv {
    std::shared_ptr<EventSink> events;            // receives "mic-level"
    std::shared_ptr<audio::CaptureHost> capture;  // the default input device
    SteadyNow now = [] { return std::chrono::steady_clock::now(); };
};

// A running (or, after 90 s, finished) recording, held by whoever started it.
class RecorderHandle {
  public:
    // Sends the stop message (a recorder that already ended does not need it) and waits for the
    // recorder thread: its recording, its error, or "recorder crashed" when it ended without a
    // result.
    Result<Recording> stop();

    RecorderHandle(RecorderHandle&&) noexcept = default;
    RecorderHandle& operator=(RecorderHandle&&) = delete;
    // A handle dropped without stop() closes the stop channel, which ends the recording; the
    // thread finishes by itself.
    ~RecorderHandle();

  private:
    friend Result<RecorderHandle> start_recorder(RecorderEnv env);
    using Slot = std::optional<Result<Recording>>;
    RecorderHandle(Sender<std::monostate> stop, std::thread thread, std::shared_ptr<Slot> result)
        : stop_(std::move(stop)), thread_(std::move(thread)), result_(std::move(result)) {}

    Sender<std::monostate> stop_;
    std::thread thread_;
    std::shared_ptr<Slot> result_;  // written by the thread just before it ends
};

// Starts the recorder thread and waits until it captures or has failed to start: "No microphone
// found. ...", "Couldn't open the microphone" or "Couldn't start the microphone" over the device's
// error, "unsupported microphone format {}", the device's own error when no stream can be built,
// or "recorder thread died".
Result<RecorderHandle> start_recorder(RecorderEnv env);

// Mean of each frame of interleaved device samples, appended to `out`. A last frame with fewer
// values than `channels` is divided by `channels` all the same. Formats other than i16, i32, u16
// and f32 append nothing.
void append_mono(audio::SampleFormat format, std::span<const std::byte> interleaved,
                 std::uint16_t channels, std::vector<float>& out);

// The level of a run of new samples: their RMS (summed in 32-bit floats) on a 60 dB scale, 0..1.
float mic_level(std::span<const float> samples);

// Compact JSON: {"level":…,"secs":…}.
std::string mic_level_json(const MicLevel& level);
// Compact JSON: duration_secs, clipped_ratio, speech_db, noise_db (null when not finite), checks.
std::string recording_report_json(const RecordingReport& report);

}  // namespace quenlo
