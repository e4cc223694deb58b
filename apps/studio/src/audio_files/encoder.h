// The audio encoder: the program's speech (mono 32-bit float at 24,000 Hz) becomes AAC or MP3
// frames at 48,000 Hz mono through the system's encoders. The encoder brings the rate to 48 kHz
// with the audio tools' windowed-sinc resampler, as it streams, and makes the 16-bit PCM itself, so
// callers hand over their samples as they are.
//
// An encoder belongs to the thread that uses it; several may run at once on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/encoders.h"
#include "base/error.h"

namespace quenlo {

enum class EncoderFormat : std::uint8_t { Aac = 0, Mp3 = 1 };

// What one output sample of the encoder carried: for Aac one raw AAC-LC access unit of 1,024
// samples (no ADTS header); for Mp3 one MP3 frame.
using EncodedFrame = std::vector<std::uint8_t>;

// Opens a system encoder transform; tests hand in a fake.
using TransformFactory =
    std::function<Result<std::unique_ptr<media::EncoderTransform>>(media::AudioSubtype)>;

// The stream type used for both sides of the encoder: 16 bits, 48,000 Hz, one channel, the given
// average byte rate.
media::AudioType audio_media_type(media::AudioSubtype subtype, std::uint32_t avg_bytes_per_second);

class AudioEncoder {
  public:
    // The 100 ms chunks `push` hands on: pushes of whole chunks give the frames of one push.
    static constexpr std::size_t kChunkSamples = 2400;

    // Opens the system encoder for the format (its errors: the platform's, or "the audio encoder
    // has no mono 48 kHz format", "the audio encoder refused the output format", "the audio
    // encoder refused the input format" over the cause).
    static Result<AudioEncoder> open(EncoderFormat format);
    static Result<AudioEncoder> open(EncoderFormat format, const TransformFactory& factory);

    // Takes the samples in 100 ms chunks and gives the frames ready after them, in order. The
    // 48 kHz samples of an input reach the encoder once the resampler's reach past it has come
    // (36 inputs), or at finish; all of them together are resample(all input, 24000, 48000). An
    // empty sequence gives nothing and leaves the encoder untouched.
    Result<std::vector<EncodedFrame>> push(std::span<const float> samples);
    // Ends the stream and gives the last frames; the encoder is spent afterwards.
    Result<std::vector<EncodedFrame>> finish() &&;

    // The presentation time of the next input, in 100 ns units.
    std::int64_t next_time() const { return next_time_; }

  private:
    explicit AudioEncoder(std::unique_ptr<media::EncoderTransform> transform);
    Status push_chunk(std::span<const float> chunk, std::vector<EncodedFrame>& out);
    // Resamples and encodes the 48 kHz samples up to `upto` (a count from the stream's start).
    Status encode_upto(std::uint64_t upto, std::vector<EncodedFrame>& out);
    Status drain(std::vector<EncodedFrame>& out);

    std::unique_ptr<media::EncoderTransform> transform_;
    std::int64_t next_time_ = 0;
    std::vector<float> held_;        // the input from held_from_ on that outputs still need
    std::uint64_t held_from_ = 0;    // index of held_[0] in the whole input
    std::uint64_t encoded_ = 0;      // 48 kHz samples given to the transform
    std::vector<float> resampled_;   // reused
    std::vector<std::uint8_t> pcm_;  // reused
};

// Told while a whole buffer is encoded: the samples encoded so far and the buffer's length.
using EncodeProgress = std::function<void(std::size_t done, std::size_t total)>;

// One whole buffer through a new encoder. An empty buffer gives no frames; a non-empty one for
// which the encoder gives none fails with "the audio encoder produced nothing". With `progress`
// the buffer goes in in slices of whole 100 ms chunks (a hundredth of the buffer, at least a
// second), so the frames are those of one push; after each slice `progress` is told, the last
// time with done equal to the total, before the encoder is finished. An empty buffer tells
// nothing.
Result<std::vector<EncodedFrame>> encode_all(EncoderFormat format, std::span<const float> samples);
Result<std::vector<EncodedFrame>> encode_all(EncoderFormat format, std::span<const float> samples,
                                             const TransformFactory& factory);
Result<std::vector<EncodedFrame>> encode_all(EncoderFormat format, std::span<const float> samples,
                                             const TransformFactory& factory,
                                             const EncodeProgress& progress);

}  // namespace quenlo
