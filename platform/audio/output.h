// Audio output to the default device: mono 32-bit float speech at 24,000 Hz, played through sinks.
//
// An `Output` is opened once; each reading creates a `Sink` on it. A sink plays the buffers
// appended to it one after another and tells how many of them have not finished playing. The real
// output is a PulseAudio client (PipeWire's pulse server on modern desktops), which converts to the
// device's own format and mixes; when no sound server answers, the null device stands in and
// "plays" every buffer silently at the pace of the clock, so a reading still takes its natural
// time.
//
// Thread-safety: an `Output` may create sinks from any thread. A `Sink` is used by one thread at a
// time (the player's worker); the devices run their own threads behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quenlo::audio {

inline constexpr std::uint32_t kSampleRate = 24000;

class Sink {
  public:
    virtual ~Sink() = default;  // destroying a sink stops whatever it still holds

    // Queues one buffer of mono samples at kSampleRate behind the others. `label` travels with
    // the buffer for diagnostics and test devices; the real devices ignore it.
    virtual void append(std::vector<float> samples, std::uint64_t label) = 0;
    // A paused sink keeps its buffers and goes on where it stopped when played again. A new sink
    // plays.
    virtual void pause() = 0;
    virtual void play() = 0;
    // Drops everything the sink holds; it falls silent at once. Buffers appended afterwards play.
    virtual void stop() = 0;
    // Appended buffers that have not finished playing.
    virtual std::size_t unfinished() = 0;
};

class Output {
  public:
    virtual ~Output() = default;
    virtual Result<std::unique_ptr<Sink>> create_sink() = 0;
    // "pulse", "null" or a test device's name, for diagnostics.
    virtual std::string name() const = 0;
};

using OutputOpener = std::function<Result<std::unique_ptr<Output>>()>;

struct PulseOptions {
    // The server to reach, in libpulse's notation ("unix:/path/to/socket"); absent: libpulse's
    // default (PULSE_SERVER, else the user's own server). A server is never started on demand.
    std::optional<std::string> server;
    std::string client_name = "Tallowby";
    std::chrono::milliseconds connect_timeout{3000};
};

// Connects to the sound server. Fails with "connect to the sound server" over libpulse's reason
// when no server answers within the time-out.
Result<std::unique_ptr<Output>> open_pulse_output(const PulseOptions& options = {});

// A device that plays nothing, paced by the steady clock: while a sink plays, its position moves
// at kSampleRate samples a second through what it holds.
std::unique_ptr<Output> open_null_output();

// The sound server, or its error when none answers; the caller tries again on its next use. The
// null device only when the environment says QUENLO_AUDIO=null (tests, machines without sound).
Result<std::unique_ptr<Output>> open_default_output();

}  // namespace quenlo::audio
