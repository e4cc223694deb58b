// A streaming windowed-sinc resampler for any ratio near 1, cheap enough to run beside the
// synthesiser: a short Kaiser-windowed kernel read from a table of quantised phases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qwen {

class Resampler {
  public:
    // `taps` per output sample: 8, 16 or 32.
    Resampler(double in_rate, double out_rate, int taps);

    // Appends input; writes the output samples now ready to `out` from its start, at most
    // out.size() of them, and returns their number. Call again with no input to fetch the rest.
    std::size_t push(std::span<const float> in, std::span<float> out);
    // Room for `count` more input samples, to be filled before the next call; then push no
    // input to make the output.
    std::span<float> input(std::size_t count);
    // After the last push: pads the input's end so every input sample is reflected, then works like
    // push. Output in total is ceil(input × out_rate / in_rate) samples.
    std::size_t finish(std::span<float> out);

  private:
    template <int kTaps>
    std::size_t produce(std::span<float> out, std::uint64_t limit);
    std::size_t produce(std::span<float> out, std::uint64_t limit);
    // The kernel table: kPhases + 1 rows of `taps` values, each row summing to 1.
    static std::shared_ptr<const std::vector<float>> kernel(double step, int taps);

    static constexpr int kPhaseBits = 9;
    static constexpr int kPhases = 1 << kPhaseBits;
    int taps_;
    double step_;  // input samples per output sample
    // The step and the position in 32.32 fixed point: whole input samples and a fraction.
    std::size_t step_whole_;
    std::uint32_t step_frac_;
    std::size_t base_;    // buf_ index of the input sample at or before the next output
    std::uint32_t frac_;  // the next output's position past base_
    std::shared_ptr<const std::vector<float>> table_;
    std::vector<float> buf_;  // input not yet consumed, with taps_/2 - 1 samples of history
    std::uint64_t inputs_ = 0;
    std::uint64_t outputs_ = 0;
    bool finished_ = false;
};

}  // namespace qwen
