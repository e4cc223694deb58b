/*
 * Turns an audio file into mono float samples and judges a recording's fitness as a voice sample.
 * Whole and partial decoding share one path: the file is opened and probed, a track is chosen, and
 * its packets are decoded into a sink that mixes the channels down and appends to the result. The
 * finiteness check and the report work on samples already in memory. The report measures first and
 * then turns its numbers into four verdicts. Nothing is kept between calls.
 */
#include "voice-engine/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/media/decoder.h"
#include "platform/system/memory.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// ---- decoding ----

struct Cut {
    std::uint32_t to_rate;
    // Counted in samples at `to_rate`, after resampling, not in decoded samples.
    std::size_t keep;
};

Result<DecodedAudio> decode(const std::filesystem::path& path, std::optional<Cut> cut) {
    const std::string shown = path.string();
    ASSIGN_OR_RETURN(auto file, media::MediaFile::open(path), fmt::format("open {}", shown));

    std::optional<std::string> hint;
    const std::string extension = path.extension().string();
    // ".mp3" gives the hint "mp3"; a missing extension, a lone dot or invalid UTF-8 gives none,
    // and probing goes on without it.
    if (extension.size() > 1 && valid_utf8(extension)) hint = extension.substr(1);
    ASSIGN_OR_RETURN(auto reader, media::MediaReader::probe(std::move(file), hint),
                     fmt::format("unrecognised audio format: {}", shown));

    const auto& tracks = reader.tracks();
    // Tracks that are not audio, or whose codec is unknown, are passed over, so a video file can
    // still yield its sound.
    const auto chosen =
        std::ranges::find_if(tracks, [](const auto& t) { return t.audio && t.codec_known; });
    if (chosen == tracks.end())
        return std::unexpected(Error("no audio track").with_kind(ErrorKind::not_audio));
    if (!chosen->sample_rate)
        return std::unexpected(Error("unknown sample rate").with_kind(ErrorKind::not_audio));
    // Packets are matched to the track by this index.
    const auto track = static_cast<std::size_t>(chosen - tracks.begin());
    RETURN_IF_ERROR(reader.open_decoder(track));

    DecodedAudio out;
    out.sample_rate = *chosen->sample_rate;
    // Without a cut the limit is the largest size_t, so the test in the packet loop does not end a
    // whole decode.
    const std::size_t limit = cut ? resample_input_needed(out.sample_rate, cut->to_rate, cut->keep)
                                  : std::numeric_limits<std::size_t>::max();
    // The declared length saves the copies of a growing buffer; it is only a hint, so what a
    // file may make us set aside unasked is bounded (reserved pages cost nothing until written).
    constexpr std::size_t kMostReservedSamples = std::size_t{1} << 26;
    // The cap of 2^26 floats is 256 MiB. It bounds the reservation alone; a longer clip still
    // decodes and the vector grows as usual.
    if (chosen->declared_frames) {
        out.samples.reserve(std::min(
            {static_cast<std::size_t>(*chosen->declared_frames) + 1, limit, kMostReservedSamples}));
        // Filled from start to end: large pages spare a fault per 4 KiB of a long clip.
        platform::prefer_large_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
    }
    const media::BlockSink sink = [&out](const media::AudioBlock& block) {
        const float* s = block.samples.data();
        if (block.channels == 1) {
            // Mono needs no mixing and is appended as it is.
            out.samples.insert(out.samples.end(), s, s + block.frames);
            return;
        }
        const std::size_t start = out.samples.size();
        out.samples.resize(start + block.frames);
        // Taken after the resize, which may move the buffer.
        float* dst = out.samples.data() + start;
        const float channels = static_cast<float>(block.channels);
        // The samples are interleaved, so `s` runs through all channels of one frame before the
        // next: a stereo frame of 0.6 and 0.2 becomes 0.4.
        for (std::size_t i = 0; i < block.frames; ++i) {
            float sum = 0.0f;
            for (unsigned ch = 0; ch < block.channels; ++ch) sum += *s++;
            dst[i] = sum / channels;
        }
    };

    for (;;) {
        // Tested between packets, so a prefix can run past the limit by part of a packet. It is
        // returned without draining the decoder, as enough samples are already there.
        if (out.samples.size() >= limit) return out;
        ASSIGN_OR_RETURN(auto packet, reader.read_packet());
        if (!packet) break;
        // Packets of other tracks are read past without being decoded.
        if (*packet != track) continue;
        RETURN_IF_ERROR(reader.decode_packet(sink));
        // A packet of malformed data is skipped and decoding goes on.
    }
    // A decoder may hold back samples until it is told that the input has ended.
    RETURN_IF_ERROR(reader.drain(sink));
    return out;
}

}  // namespace

Result<DecodedAudio> decode_file(const std::filesystem::path& path) {
    return decode(path, std::nullopt);
}

Result<DecodedAudio> decode_file_prefix(const std::filesystem::path& path, std::uint32_t to_rate,
                                        std::size_t keep) {
    return decode(path, Cut{to_rate, keep});
}

Status check_finite(std::span<const float> samples) {
    // An empty span passes.
    if (std::ranges::all_of(samples, [](float s) { return std::isfinite(s); })) return {};
    return fail("damaged audio (samples that are not numbers)");
}

// ---- recording report ----

RecordingReport recording_report(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::size_t n = samples.size();
    std::size_t clipped = 0, damaged = 0;
    for (float s : samples) {
        // Tested first so that an infinite sample counts as damaged and not as clipped too.
        if (!std::isfinite(s))
            ++damaged;
        else if (std::fabs(s) >= 0.985f)
            ++clipped;
    }

    // 48,000 Hz gives 2,400 samples. The minimum of 1 keeps rates below 20 from giving a zero step
    // and a division by zero.
    const std::size_t frame = std::max<std::size_t>(sample_rate / 20, 1);  // 50 ms
    std::vector<float> levels;
    levels.reserve(n / frame);
    // A last piece shorter than a frame is left out; a clip shorter than one frame has no levels.
    for (std::size_t start = 0; start + frame <= n; start += frame) {
        float sum = 0.0f;
        bool whole = true;
        for (std::size_t k = start; k < start + frame; ++k) {
            whole = whole && std::isfinite(samples[k]);
            sum += samples[k] * samples[k];
        }
        // A damaged frame has no level; leaving it out also keeps NaN out of the sort.
        if (whole) levels.push_back(std::sqrt(sum / static_cast<float>(frame)));
    }
    std::sort(levels.begin(), levels.end());

    const auto percentile_db = [&levels](float share) {
        // With 100 levels, a share of 0.9 gives 99 × 0.9 = 89.1, so index 89. With none the index
        // is negative, becomes 0 and meets the -120 dB return.
        const float index = static_cast<float>(static_cast<double>(levels.size()) - 1.0) * share;
        const std::size_t i = index > 0.0f ? static_cast<std::size_t>(index) : 0;
        if (i >= levels.size()) return -120.0f;
        // The floor avoids the logarithm of 0 and equals -120 dB, the value for no levels.
        return 20.0f * std::log10(std::max(levels[i], 0.000001f));
    };

    RecordingReport r;
    r.speech_db = percentile_db(0.9f);
    r.noise_db = percentile_db(0.1f);
    // A rate of 0 describes no time at all.
    r.duration_secs =
        sample_rate == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(sample_rate);
    r.clipped_ratio =
        static_cast<float>(clipped + damaged) / static_cast<float>(std::max<std::size_t>(n, 1));

    const auto check = [&r](const char* kind, const char* level, const char* message) {
        r.checks.push_back(RecordingCheck{kind, level, message});
    };
    // Limits belong to the milder verdict: exactly 6 s warns, exactly 12 s and 45 s are good.
    if (r.duration_secs < 6.0f)
        check("length", "bad", "Too short. Read the whole passage (about 20 seconds).");
    else if (r.duration_secs < 12.0f)
        check("length", "warn", "A bit short. 15–25 seconds works best.");
    else if (r.duration_secs <= 45.0f)
        check("length", "good", "Good length.");
    else
        check("length", "warn", "Quite long. 15–25 seconds is enough.");

    if (r.speech_db < -42.0f)
        check("volume", "bad", "Very quiet. Move closer to the microphone.");
    else if (r.speech_db < -32.0f)
        check("volume", "warn", "A little quiet. Speak up or move closer.");
    else
        check("volume", "good", "Volume is good.");

    // Of 480,000 samples, more than 96 clipped ones warn and more than 960 are bad.
    if (damaged > 0 || r.clipped_ratio > 0.002f)
        check("clipping", "bad", "Distorted. Move back from the microphone or speak softer.");
    else if (r.clipped_ratio > 0.0002f)
        check("clipping", "warn",
              "Slight distortion in places. Try a little further from the mic.");
    else
        check("clipping", "good", "No distortion.");

    // Speech at -20 dB over noise at -50 dB gives 30, which is good. An empty recording has both
    // at -120, so the gap is 0 and the verdict bad.
    const float gap = r.speech_db - r.noise_db;
    if (gap < 15.0f)
        check("noise", "bad", "Too much background noise. Find a quieter spot.");
    else if (gap < 25.0f)
        check("noise", "warn", "Some background noise. A quieter room will sound better.");
    else
        check("noise", "good", "Quiet background.");
    return r;
}

}  // namespace quenlo
