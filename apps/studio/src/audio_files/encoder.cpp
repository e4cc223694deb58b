#include "apps/studio/src/audio_files/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "voice-engine/audio.h"

namespace quenlo {
namespace {

using media::AudioSubtype;
using media::OutputStatus;

constexpr std::size_t kChunkSamples = AudioEncoder::kChunkSamples;  // 100 ms at 24,000 Hz
constexpr std::size_t kProgressMinChunks = 10;  // a progress slice is at least one second
constexpr std::uint32_t kInputRate = 24000;
constexpr std::uint32_t kRate = 48000;
// Inputs on either side of a 48 kHz sample that its filter reaches: the resampler's half-width
// at 24 → 48 kHz (32 zero crossings over a cut-off of 0.95) is 33.7 inputs; two more absorb the
// rounding of its ends. Output i sits at input i / 2.
constexpr std::uint64_t kReach = 36;
constexpr std::uint32_t kPcmBytesPerSecond = 96000;

struct FormatInfo {
    AudioSubtype subtype;
    std::uint32_t target_bytes_per_second;
};

FormatInfo format_info(EncoderFormat f) {
    if (f == EncoderFormat::Mp3) return {AudioSubtype::Mp3, 16000};
    return {AudioSubtype::Aac, 12000};
}

// Of the offered types that are mono at 48 kHz, the index of the one whose byte rate is nearest
// the target; the earlier one on a tie.
std::optional<std::uint32_t> pick_offered_type(media::EncoderTransform& t, std::uint32_t target) {
    std::optional<std::uint32_t> best;
    std::int64_t best_diff = 0;
    for (std::uint32_t i = 0;; ++i) {
        auto offered = t.output_available_type(i);
        if (!offered) break;
        if (offered->samples_per_second != kRate || offered->channels != 1u) continue;
        const std::int64_t rate = offered->avg_bytes_per_second.value_or(0);
        const std::int64_t diff = std::llabs(rate - std::int64_t{target});
        if (!best || diff < best_diff) {
            best = i;
            best_diff = diff;
        }
    }
    return best;
}

}  // namespace

media::AudioType audio_media_type(AudioSubtype subtype, std::uint32_t avg_bytes_per_second) {
    media::AudioType t;
    t.subtype = subtype;
    t.bits_per_sample = 16;
    t.samples_per_second = kRate;
    t.channels = 1;
    t.avg_bytes_per_second = avg_bytes_per_second;
    return t;
}

AudioEncoder::AudioEncoder(std::unique_ptr<media::EncoderTransform> transform)
    : transform_(std::move(transform)) {
    pcm_.reserve(4 * kChunkSamples);
}

Result<AudioEncoder> AudioEncoder::open(EncoderFormat format) {
    return open(format, media::open_encoder_transform);
}

Result<AudioEncoder> AudioEncoder::open(EncoderFormat format, const TransformFactory& factory) {
    const FormatInfo info = format_info(format);
    ASSIGN_OR_RETURN(auto opened, factory(info.subtype));
    if (!opened) return fail("the audio encoder could not be opened");
    std::unique_ptr<media::EncoderTransform> t = std::move(opened);

    media::AudioType output = audio_media_type(info.subtype, info.target_bytes_per_second);
    output.raw_aac = info.subtype == AudioSubtype::Aac;
    media::AudioType input = audio_media_type(AudioSubtype::Pcm, kPcmBytesPerSecond);
    input.block_alignment = 2;

    // The output type is always set before the input type. A refused output type gives way to
    // the nearest one the encoder offers itself.
    if (!t->set_output_type(output)) {
        auto chosen = pick_offered_type(*t, info.target_bytes_per_second);
        if (!chosen) return fail("the audio encoder has no mono 48 kHz format");
        RETURN_IF_ERROR(t->set_offered_output_type(*chosen),
                        "the audio encoder refused the output format");
    }
    RETURN_IF_ERROR(t->set_input_type(input), "the audio encoder refused the input format");
    RETURN_IF_ERROR(t->begin_streaming());
    return AudioEncoder(std::move(t));
}

Result<std::vector<EncodedFrame>> AudioEncoder::push(std::span<const float> samples) {
    std::vector<EncodedFrame> frames;
    if (samples.empty()) return frames;
    if (!transform_) return fail("the audio encoder is finished");
    for (std::size_t at = 0; at < samples.size(); at += kChunkSamples) {
        const auto chunk = samples.subspan(at, std::min(kChunkSamples, samples.size() - at));
        RETURN_IF_ERROR(push_chunk(chunk, frames));
    }
    return frames;
}

Status AudioEncoder::push_chunk(std::span<const float> chunk, std::vector<EncodedFrame>& out) {
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    // Outputs whose taps have all come are what a resample of the whole input gives.
    const std::uint64_t received = held_from_ + held_.size();
    if (received <= kReach) return {};
    const std::uint64_t settled = 2 * (received - kReach);
    if (settled <= encoded_) return {};
    RETURN_IF_ERROR(encode_upto(settled, out));
    // Keep only the input that outputs from encoded_ on reach back to.
    const std::uint64_t keep_from = std::max(encoded_ / 2, kReach) - kReach;
    if (keep_from > held_from_) {
        held_.erase(held_.begin(),
                    held_.begin() + static_cast<std::ptrdiff_t>(keep_from - held_from_));
        held_from_ = keep_from;
    }
    return {};
}

Status AudioEncoder::encode_upto(std::uint64_t upto, std::vector<EncodedFrame>& out) {
    // The held input starts at an input index, so its own output k is the stream's output
    // 2 × held_from_ + k, with the same taps wherever they lie inside what is held.
    const std::uint64_t base = 2 * held_from_;
    resampled_.resize(static_cast<std::size_t>(upto - base));
    const std::size_t made = resample_prefix_into(held_, kInputRate, kRate, resampled_);
    const auto first = static_cast<std::size_t>(encoded_ - base);
    if (made <= first) return {};
    pcm_.resize(2 * (made - first));
    std::uint8_t* p = pcm_.data();
    for (std::size_t k = first; k < made; ++k) {
        const auto u = static_cast<std::uint16_t>(to_pcm16(resampled_[k]));
        p[0] = static_cast<std::uint8_t>(u & 0xff);
        p[1] = static_cast<std::uint8_t>(u >> 8);
        p += 2;
    }
    const auto values = static_cast<std::int64_t>(made - first);
    const std::int64_t duration = values * 10'000'000 / kRate;
    RETURN_IF_ERROR(transform_->process_input(pcm_, next_time_, duration));
    next_time_ += duration;
    encoded_ = base + made;
    return drain(out);
}

Status AudioEncoder::drain(std::vector<EncodedFrame>& out) {
    for (;;) {
        ASSIGN_OR_RETURN(auto step, transform_->process_output(), "the audio encoder failed");
        switch (step.status) {
            case OutputStatus::NeedMoreInput:
                return {};
            case OutputStatus::NoSample:
                break;
            case OutputStatus::Sample:
                if (!step.bytes.empty()) out.push_back(std::move(step.bytes));
                break;
        }
    }
}

Result<std::vector<EncodedFrame>> AudioEncoder::finish() && {
    if (!transform_) return fail("the audio encoder is finished");
    std::vector<EncodedFrame> frames;
    // The rest of the stream, its last outputs ending where the input ends.
    Status s = encode_upto(2 * (held_from_ + held_.size()), frames);
    if (s) s = transform_->end_of_stream();
    if (s) s = drain(frames);
    transform_.reset();  // released whatever the outcome
    RETURN_IF_ERROR(s);
    return frames;
}

Result<std::vector<EncodedFrame>> encode_all(EncoderFormat format, std::span<const float> samples) {
    return encode_all(format, samples, media::open_encoder_transform);
}

Result<std::vector<EncodedFrame>> encode_all(EncoderFormat format, std::span<const float> samples,
                                             const TransformFactory& factory) {
    return encode_all(format, samples, factory, {});
}

Result<std::vector<EncodedFrame>> encode_all(EncoderFormat format, std::span<const float> samples,
                                             const TransformFactory& factory,
                                             const EncodeProgress& progress) {
    ASSIGN_OR_RETURN(auto encoder, AudioEncoder::open(format, factory));
    // Nothing to encode: the encoder is opened only so that a missing one is reported alike.
    if (samples.empty()) return std::vector<EncodedFrame>{};
    // Whole chunks per slice, so that the encoder gets the chunks one push of everything gives.
    const std::size_t chunks = (samples.size() + kChunkSamples - 1) / kChunkSamples;
    const std::size_t slice =
        progress ? std::max(kProgressMinChunks, (chunks + 99) / 100) * kChunkSamples
                 : samples.size();
    std::vector<EncodedFrame> all;
    for (std::size_t at = 0; at < samples.size(); at += slice) {
        const std::size_t n = std::min(slice, samples.size() - at);
        ASSIGN_OR_RETURN(auto pushed, encoder.push(samples.subspan(at, n)));
        if (all.empty())
            all = std::move(pushed);
        else
            for (auto& f : pushed) all.push_back(std::move(f));
        if (progress) progress(at + n, samples.size());
    }
    ASSIGN_OR_RETURN(auto tail, std::move(encoder).finish());
    for (auto& f : tail) all.push_back(std::move(f));
    if (all.empty()) return fail("the audio encoder produced nothing");
    return all;
}

}  // namespace quenlo
