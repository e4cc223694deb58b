// A plain reader of 16-bit PCM WAV files for the whole-process tools, so they start without the
// decoder's libraries, as the reference programs read their WAV input themselves. Gives what
// decode_file gives for such a file: each frame the average of its channels, sample / 32768,
// block by block as the file is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quenlo::bench {

class WavReader {
  public:
    // Opens the file and reads its header up to the start of the samples.
    static Result<WavReader> open(const std::filesystem::path& path) {
        WavReader r(std::fopen(path.c_str(), "rb"));
        if (!r.f_) return fail("open " + path.string());
        std::FILE* f = r.f_.get();
        auto u16 = [](const unsigned char* p) {
            return static_cast<std::uint32_t>(p[0] | p[1] << 8);
        };
        auto u32 = [&](const unsigned char* p) { return u16(p) | u16(p + 2) << 16; };
        unsigned char riff[12];
        if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
            std::memcmp(riff + 8, "WAVE", 4) != 0)
            return fail("not a WAV file: " + path.string());
        std::uint32_t bits = 0;
        for (unsigned char chunk[8]; std::fread(chunk, 1, 8, f) == 8;) {
            const std::uint32_t size = u32(chunk + 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                unsigned char fmt[16];
                if (size < 16 || std::fread(fmt, 1, 16, f) != 16) return fail("short fmt chunk");
                if (u16(fmt) != 1) return fail("not PCM");
                r.channels_ = u16(fmt + 2);
                r.rate_ = u32(fmt + 4);
                bits = u16(fmt + 14);
                std::fseek(f, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR);
                continue;
            }
            if (std::memcmp(chunk, "data", 4) != 0) {
                std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR);
                continue;
            }
            if (bits != 16 || r.channels_ == 0 || r.rate_ == 0) return fail("not 16-bit PCM");
            r.left_ = size / (2 * r.channels_);
            return r;
        }
        return fail("no data chunk");
    }

    std::uint32_t sample_rate() const { return rate_; }
    // The frames the header declares (a cut file holds fewer).
    std::size_t frames() const { return left_ + done_; }

    // Up to `max` more frames into `out` (replacing what it held); an empty block at the end.
    void read(std::size_t max, std::vector<float>& out) {
        const std::size_t want = std::min(max, left_);
        block_.resize(want * channels_);
        const std::size_t got = std::fread(block_.data(), 2 * channels_, want, f_.get());
        left_ = got < want ? 0 : left_ - got;  // a cut file gives what it holds
        done_ += got;
        out.resize(got);
        const float c = static_cast<float>(channels_);
        for (std::size_t i = 0; i < got; ++i) {
            float sum = 0.0f;
            for (std::uint32_t ch = 0; ch < channels_; ++ch)
                sum += static_cast<float>(block_[i * channels_ + ch]) / 32768.0f;
            out[i] = sum / c;
        }
    }

  private:
    explicit WavReader(std::FILE* f) : f_(f, &std::fclose) {}

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f_;
    std::uint32_t channels_ = 0, rate_ = 0;
    std::size_t left_ = 0, done_ = 0;
    std::vector<std::int16_t> block_;
};

}  // namespace quenlo::bench
