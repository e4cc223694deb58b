// The null capture device: 32-bit float silence, or a sine tone, delivered in fixed blocks at the
// pace of the steady clock from a thread of its own.
#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/capture.h"

namespace quenlo::audio {
namespace {

// Delivers blocks from a thread that play() starts and the destructor stops and joins; stop_ is
// the signal between them, guarded by mu_.
class NullInputStream final : public InputStream {
  public:
    NullInputStream(NullCaptureOptions options, InputConfig config, InputCallback data)
        : options_(options), config_(config), data_(std::move(data)) {}
    ~NullInputStream() override {
        {
            // Set under mu_ so that the change cannot fall between the wait's test of stop_ and
            // its sleep. The join then lets a running callback finish, so none runs after
            // destruction.
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Status play() override {
        if (thread_.joinable()) return {};
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return fail(fmt::format("start the capture thread: {}", e.what()));
        }
        return {};
    }

  private:
    void run() {
        // 48000 Hz and 10 ms give 480 frames. Rounding is downward, so 50 Hz would give 0; the
        // floor of 1 keeps the frame count from being zero.
        const auto frames =
            std::max<std::size_t>(1, static_cast<std::size_t>(config_.sample_rate) *
                                         static_cast<std::size_t>(options_.block.count()) / 1000);
        // One buffer serves every block, so the callback must copy what it wants to keep. For
        // silence it is never written again.
        std::vector<float> block(frames * config_.channels, 0.0f);
        std::uint64_t position = 0;  // frames delivered, for the tone's phase
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            // The deadline grows by a fixed step and not from the current time, so a slow callback
            // does not shift the later ones; overdue blocks follow without a wait.
            next += options_.block;
            {
                std::unique_lock lock(mu_);
                if (cv_.wait_until(lock, next, [&] { return stop_; })) return;
            }
            if (options_.signal == NullCaptureOptions::Signal::Tone) {
                // The phase comes from the running frame count, so the sine continues across
                // blocks: at 480 frames a block, the second starts at frame 480.
                const double step = 2.0 * std::numbers::pi * options_.tone_hz / config_.sample_rate;
                for (std::size_t f = 0; f < frames; ++f) {
                    const auto v = static_cast<float>(
                        options_.tone_peak * std::sin(step * static_cast<double>(position + f)));
                    for (std::uint16_t ch = 0; ch < config_.channels; ++ch)
                        block[f * config_.channels + ch] = v;
                }
            }
            position += frames;
            // Runs without mu_ held, so the destructor can set stop_ meanwhile.
            data_(std::as_bytes(std::span<const float>(block)));
        }
    }

    NullCaptureOptions options_;
    InputConfig config_;
    InputCallback data_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

class NullInputDevice final : public InputDevice {
  public:
    explicit NullInputDevice(NullCaptureOptions options) : options_(options) {}
    std::string name() const override { return "null"; }
    Result<InputConfig> default_input_config() override {
        return InputConfig{options_.sample_rate, options_.channels, SampleFormat::F32};
    }
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                            InputCallback data,
                                                            StreamErrorCallback) override {
        // Other rates and channel counts than the default are accepted, as the stream makes its
        // signal from config. Zero is refused: the rate is a divisor in run().
        if (config.format != SampleFormat::F32 || config.sample_rate == 0 || config.channels == 0)
            return fail(fmt::format(
                "the null device cannot record {} samples at {} Hz with {} channels",
                sample_format_name(config.format), config.sample_rate, config.channels));
        return std::unique_ptr<InputStream>(
            std::make_unique<NullInputStream>(options_, config, std::move(data)));
    }

  private:
    NullCaptureOptions options_;
};

class NullCaptureHost final : public CaptureHost {
  public:
    explicit NullCaptureHost(NullCaptureOptions options) : options_(options) {}
    std::unique_ptr<InputDevice> default_input_device() override {
        return std::make_unique<NullInputDevice>(options_);
    }
    std::string name() const override { return "null"; }

  private:
    NullCaptureOptions options_;
};

}  // namespace

// The options are copied at each step down to the stream, so the caller's need not outlive this
// call.
std::shared_ptr<CaptureHost> open_null_capture(const NullCaptureOptions& options) {
    return std::make_shared<NullCaptureHost>(options);
}

}  // namespace quenlo::audio
