// A plain reader of 16-bit PCM WAV files for the whole-process tools, so they start without the
// decoder's libraries, as the reference programs read their WAV input themselves. Gives what
// decode_file gives for such a file: each frame the average of its channels, sample / 32768.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/system/memory.h"
#include "voice-engine/audio.h"

namespace quenlo::bench {

inline Result<DecodedAudio> read_pcm16_wav(const std::filesystem::path& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
    if (!f) return fail("open " + path.string());
    auto u16 = [](const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); };
    auto u32 = [&](const unsigned char* p) { return u16(p) | u16(p + 2) << 16; };
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, f.get()) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return fail("not a WAV file: " + path.string());
    std::uint32_t channels = 0, rate = 0, bits = 0;
    for (unsigned char chunk[8]; std::fread(chunk, 1, 8, f.get()) == 8;) {
        const std::uint32_t size = u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || std::fread(fmt, 1, 16, f.get()) != 16) return fail("short fmt chunk");
            if (u16(fmt) != 1) return fail("not PCM");
            channels = u16(fmt + 2);
            rate = u32(fmt + 4);
            bits = u16(fmt + 14);
            std::fseek(f.get(), static_cast<long>(size - 16 + (size & 1)), SEEK_CUR);
            continue;
        }
        if (std::memcmp(chunk, "data", 4) != 0) {
            std::fseek(f.get(), static_cast<long>(size + (size & 1)), SEEK_CUR);
            continue;
        }
        if (bits != 16 || channels == 0 || rate == 0) return fail("not 16-bit PCM");
        DecodedAudio out;
        out.sample_rate = rate;
        const std::size_t frames = size / (2 * channels);
        out.samples.reserve(frames);
        platform::prefer_large_pages(out.samples.data(), frames * sizeof(float));
        // Read in blocks of whole frames, converted as they arrive.
        constexpr std::size_t kBlockFrames = 1 << 16;
        std::vector<std::int16_t> block(kBlockFrames * channels);
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t want = std::min(kBlockFrames, frames - done);
            const std::size_t got = std::fread(block.data(), 2 * channels, want, f.get());
            const float c = static_cast<float>(channels);
            out.samples.resize(done + got);
            for (std::size_t i = 0; i < got; ++i) {
                float sum = 0.0f;
                for (std::uint32_t ch = 0; ch < channels; ++ch)
                    sum += static_cast<float>(block[i * channels + ch]) / 32768.0f;
                out.samples[done + i] = sum / c;
            }
            done += got;
            if (got < want) break;  // a cut file gives what it holds
        }
        return out;
    }
    return fail("no data chunk");
}

}  // namespace quenlo::bench
