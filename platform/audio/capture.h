// Audio capture from the default input device.
//
// A `CaptureHost` names the default input device; the device tells its default configuration and
// builds input streams; a stream, once played, hands every block the device captures to a data
// callback, as interleaved samples in the device's own format, on a thread of the device's own.
// The real host is a PulseAudio client (its default source); when no sound server answers, the
// null device stands in and delivers silence, or a test tone, at the pace of the clock.
//
// Thread-safety: hosts and devices may be used from any thread. The data and error callbacks run
// on the device's thread, one call at a time, and must not call back into the stream. Destroying a
// stream stops capture; no callback runs once the destructor has returned. A stream outlives the
// device that built it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio/output.h"
#include "base/error.h"

namespace quenlo::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i16", "u16", "f32", ...
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_bytes(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const InputConfig&) const = default;
};

// One block of interleaved samples in the stream's format (native byte order), valid for the call.
using InputCallback = std::function<void(std::span<const std::byte> interleaved)>;
// A fault of the running stream (the device went away, the server failed); capture goes on where
// it can.
using StreamErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
  public:
    virtual ~InputStream() = default;
    // Starts delivering blocks.
    virtual Status play() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    virtual std::string name() const = 0;
    virtual Result<InputConfig> default_input_config() = 0;
    // A stream of exactly `config`, not yet playing.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                    InputCallback data,
                                                                    StreamErrorCallback error) = 0;
};

class CaptureHost {
  public:
    virtual ~CaptureHost() = default;
    // None when the system has no default input device.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
    // "pulse", "null", "default" or a test device's name, for diagnostics.
    virtual std::string name() const = 0;
};

// The default source of a PulseAudio server. Each device connects afresh, so a server that
// restarted between two recordings is found again; no server answering means no device.
std::shared_ptr<CaptureHost> open_pulse_capture(const PulseOptions& options = {});

struct NullCaptureOptions {
    enum class Signal { Silence, Tone };
    Signal signal = Signal::Silence;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    // Tone: a sine of this frequency and peak, the same in every channel.
    float tone_hz = 440.0f;
    float tone_peak = 0.25f;
    // Length of each delivered block.
    std::chrono::milliseconds block{10};
};

// A device that always exists and captures 32-bit float silence (or a tone) in real time.
std::shared_ptr<CaptureHost> open_null_capture(const NullCaptureOptions& options = {});

// PulseAudio's default source when a server answers, else the null device's silence, with one line
// on standard error that says why. Decided afresh for every device taken.
std::shared_ptr<CaptureHost> open_default_capture();

}  // namespace quenlo::audio
