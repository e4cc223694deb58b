// A streaming windowed-sinc resampler for any ratio near 1, cheap enough to run beside the
// synthesiser: a short Kaiser-windowed kernel read from a table of quantised phases.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace qwen {

class Resampler {
public:
    // `taps` per output sample: 8, 16 or 32.
    Resampler(double in_rate, double out_rate, int taps);

    // Appends input; returns how many output samples are now ready in `out` (written from its
    // start, at most out.size(); call again with an empty input to fetch the rest).
    std::size_t push(std::span<const float> in, std::span<float> out);
    // After the last push: pads the input's end so every input sample is reflected, then works like
    // push. Output in total is ceil(input × out_rate / in_rate) samples.
    std::size_t finish(std::span<float> out);

private:
    std::size_t produce(std::span<float> out, double limit);
    template <int kTaps>
    std::size_t produce_with(std::span<float> out, double limit);
    // The kernel table: kPhases + 1 rows of `taps` values, each row summing to 1.
    static std::shared_ptr<const std::vector<float>> kernel(double step, int taps);

    static constexpr int kPhases = 512;
    int taps_;
    double step_;  // input samples per output sample
    std::shared_ptr<const std::vector<float>> table_;
    std::vector<float> buf_;    // input not yet consumed, with taps_/2 - 1 samples of history
    double pos_;                // position of the next output in buf_, in input samples
    double inputs_ = 0;         // input samples pushed
    double outputs_ = 0;        // output samples made
    bool finished_ = false;
};

}  // namespace qwen
