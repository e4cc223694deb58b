// Time stretch of 24 kHz mono speech without a change of pitch, by waveform-similarity
// overlap-add: 40 ms Hann frames taken from the input at a pace set by the speed, each shifted by
// up to ±10 ms to where it best continues the previous one, added into the output every 20 ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quenlo {

// A streaming stretcher for one stream, used by one thread at a time. The output does not depend
// on how the input is cut into pushes. Near speed 1 (within 0.01) it passes audio through.
class TimeStretcher {
  public:
    static constexpr std::size_t kFrame = 960;   // frame length L
    static constexpr std::size_t kHop = 480;     // output hop H
    static constexpr std::size_t kSearch = 240;  // search radius S

    // The speed is clamped to 0.5..2.0; a speed that is not a number counts as 1.
    explicit TimeStretcher(float speed);

    // Takes samples and returns the stretched samples that are ready.
    std::vector<float> push(std::span<const float> samples);
    // The same, appending to `out`.
    void push(std::span<const float> samples, std::vector<float>& out);

    // Ends the stream and returns the rest; the stretcher is not used afterwards.
    std::vector<float> finish();
    void finish(std::vector<float>& out);

    double speed() const { return speed_; }

  private:
    void run_frames(std::vector<float>& out);
    // Of `count` candidate starts in `region`, the one whose frame best matches `ref` (every
    // second sample of the natural continuation), or none when no score is a number.
    std::optional<std::size_t> best_start(const float* region, std::size_t count, const float* ref);
    std::size_t held() const { return input_.size() - begin_; }
    const float* at(std::uint64_t stream_index) const {
        return input_.data() + begin_ + (stream_index - input_offset_);
    }

    double speed_;
    bool pass_through_;
    // Input not yet discarded is input_[begin_..]; input_[begin_] has stream index input_offset_.
    std::vector<float> input_;
    std::size_t begin_ = 0;
    std::uint64_t input_offset_ = 0;
    double position_;
    std::array<float, kHop> overlap_{};
    std::optional<std::uint64_t> previous_;
    // Scratch of the candidate search, kept to allocate nothing per frame.
    std::vector<float> search_;
    std::vector<float> reference_;
    std::vector<float> scores_;
    std::vector<float> squares_;  // squares of the searched samples
    std::vector<float> lengths_;  // lengths of every 30-product block of them
    std::vector<float> bounds_;   // each candidate's bound on its score
};

// Stretches a whole buffer: pushes it, finishes, and cuts the result to round(n / speed) samples
// (the speed clamped) when it is at least that long. Within 0.01 of speed 1 the input comes back
// unchanged.
std::vector<float> time_stretch(std::span<const float> samples, float speed);
// The same; `progress` is told after each slice of the input how much of it has been taken.
using StretchProgress = std::function<void(std::size_t done, std::size_t total)>;
std::vector<float> time_stretch(std::span<const float> samples, float speed,
                                const StretchProgress& progress);

}  // namespace quenlo
