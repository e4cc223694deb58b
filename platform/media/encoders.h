// The system's AAC and MP3 encoders behind one transform interface: output and input types are set,
// PCM buffers go in with their times, compressed frames come out one at a time until the encoder
// asks for more input. On Linux the encoders are libavcodec's native "aac" and LAME (libmp3lame)
// through libavcodec.
//
// A transform belongs to one thread at a time; separate transforms may run in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo::media {

enum class AudioSubtype { Pcm, Aac, Mp3 };

// One side of an encoder: the stream it takes or gives.
struct AudioType {
    AudioSubtype subtype = AudioSubtype::Pcm;
    std::uint32_t bits_per_sample = 16;
    std::uint32_t samples_per_second = 48000;
    std::uint32_t channels = 1;
    std::uint32_t avg_bytes_per_second = 0;
    std::uint32_t block_alignment = 0;  // 0: not stated
    bool raw_aac = false;               // AAC access units without ADTS headers
};

// An output type the encoder offers; what it does not state is absent.
struct OfferedType {
    std::optional<std::uint32_t> samples_per_second;
    std::optional<std::uint32_t> channels;
    std::optional<std::uint32_t> avg_bytes_per_second;
};

enum class OutputStatus {
    NeedMoreInput,  // nothing more until the next input (or, after end_of_stream, ever)
    NoSample,       // the call succeeded without producing a sample; ask again
    Sample,         // `bytes` holds one compressed frame (it may be empty)
};

struct TransformOutput {
    OutputStatus status = OutputStatus::NeedMoreInput;
    std::vector<std::uint8_t> bytes;
};

class EncoderTransform {
  public:
    virtual ~EncoderTransform() = default;

    // The compressed side. An error means the encoder refuses this type.
    virtual Status set_output_type(const AudioType& type) = 0;
    // The index-th compressed type the encoder offers, counted from 0; none past the last.
    virtual std::optional<OfferedType> output_available_type(std::uint32_t index) = 0;
    virtual Status set_offered_output_type(std::uint32_t index) = 0;
    // The PCM side; set after the output type.
    virtual Status set_input_type(const AudioType& type) = 0;
    virtual Status begin_streaming() = 0;

    // One buffer of PCM of the input type, with its presentation time and duration in 100 ns
    // units. The transform copies what it keeps.
    virtual Status process_input(std::span<const std::uint8_t> pcm, std::int64_t time,
                                 std::int64_t duration) = 0;
    virtual Result<TransformOutput> process_output() = 0;
    // No more input: the input still held is encoded and the last frames follow through
    // process_output.
    virtual Status end_of_stream() = 0;
};

// Opens the system's encoder for Aac or Mp3. When the system has none, the error is
// kEncodersMissing.
Result<std::unique_ptr<EncoderTransform>> open_encoder_transform(AudioSubtype subtype);

// Shown to the user when the system cannot open its audio encoders.
inline constexpr std::string_view kEncodersMissing =
    "Saving audio needs FFmpeg's audio encoders. Install the libavcodec59 and libmp3lame0 packages "
    "with your package manager.";

// The texts a Windows build shows for the same situations; the translation tables keep them as
// keys beside kEncodersMissing.
inline constexpr std::array<std::string_view, 3> kWindowsEncoderTexts = {
    "Saving audio needs Windows' media features. Add the Media Feature Pack in Settings > Apps > "
    "Optional features.",
    "Windows' media components didn't start",
    "Windows has no encoder for this audio format",
};

}  // namespace quenlo::media
