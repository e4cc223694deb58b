// Audio tools for audio that enters or leaves as a file: decoding to mono, resampling, 16-bit WAV
// writing, and the quality report of a recording. Every function is stateless and may run on any
// thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace quenlo {

class File;

// Mono 32-bit float samples (full scale ±1.0) and their rate in samples per second.
struct DecodedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// Decodes the first audio track with a known codec of any common container (WAV, AIFF, CAF,
// MP4/M4A/M4B/MOV, Matroska/WebM, Ogg, FLAC, MPEG audio, ADTS AAC) into one mono stream, each
// frame the average of its channels. The rate is the one the track declares. Corrupt packets are
// skipped and a truncated file gives what was decoded before the cut. Errors: "open {path}" over
// the system's reason, "unrecognised audio format: {path}" over the decoder's, "no audio track",
// "unknown sample rate", or the decoder's own error. Each but the system's is of the kind
// `not_audio`, which explains the decoder's words: they are for the log, not the user.
Result<DecodedAudio> decode_file(const std::filesystem::path& path);

// Like decode_file, but stops reading once enough is decoded that the first `keep` samples of
// resample(samples, sample_rate, to_rate) are what a whole decode would give. For callers that keep
// only the start of a long file.
Result<DecodedAudio> decode_file_prefix(const std::filesystem::path& path, std::uint32_t to_rate,
                                        std::size_t keep);

// The number of input samples that settle the first `keep` output samples of resample().
std::size_t resample_input_needed(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t keep);

// Windowed-sinc conversion (Blackman window, 32 zero crossings each side, cut-off 0.95 of the
// narrower Nyquist band) to round(n × to / from) samples. Equal rates give a copy; an empty input,
// or a rate of 0, gives an empty buffer. Each output is within one unit in the last place of the
// formula's sum taken tap by tap. The kernel is tabled once per phase of the ratio, in pieces of
// bounded size, so no ratio falls back to evaluating it tap by tap.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate,
                            std::uint32_t to_rate);

// The first min(keep, round(n × to / from)) samples of resample(samples, from_rate, to_rate), and
// only they are computed: the input past resample_input_needed(from_rate, to_rate, keep) is not
// read.
std::vector<float> resample_prefix(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate, std::size_t keep);

// resample_prefix(samples, from_rate, to_rate, out.size()) written into `out`, memory the caller
// owns (reused across calls, it is never allocated here); returns the number of samples written.
std::size_t resample_prefix_into(std::span<const float> samples, std::uint32_t from_rate,
                                 std::uint32_t to_rate, std::span<float> out);

// Fails with "damaged audio (samples that are not numbers)" when a sample is NaN or infinite.
Status check_finite(std::span<const float> samples);

// A sample as 16-bit PCM: clamped to ±1, times 32,767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float sample);

// The bytes of a mono 16-bit PCM WAV file: the 44-byte RIFF header, then the samples.
// Fails when the data would not fit the format's 32-bit sizes.
Result<std::string> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate);

// Writes wav_bytes() to `path`, creating or replacing the file. Errors: "create {path}" over the
// system's reason; a failed write or close gives the system's reason alone.
Status write_wav(const std::filesystem::path& path, std::span<const float> samples,
                 std::uint32_t sample_rate);

// A mono 16-bit PCM WAV file written as its samples come, each converted as write_wav converts
// it; the header's sizes are set by finish. Without finish the file claims no data.
class WavWriter {
  public:
    // Errors as write_wav's.
    static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate);
    WavWriter(WavWriter&&) noexcept;
    ~WavWriter();

    Status write(std::span<const float> samples);
    // Writes what is buffered, sets the sizes and closes the file; the writer is not used again.
    Status finish();

  private:
    explicit WavWriter(File file);
    Status flush();

    std::unique_ptr<File> file_;
    std::string buffer_;       // PCM bytes not yet written
    std::size_t held_ = 0;     // samples in buffer_
    std::size_t samples_ = 0;  // samples taken in all
    bool finished_ = false;
};

// One check of a recording: `kind` "length", "volume", "clipping" or "noise"; `level` "bad",
// "warn" or "good"; `message` the English advice (callers translate it).
struct RecordingCheck {
    std::string kind;
    std::string level;
    std::string message;
};

struct RecordingReport {
    float duration_secs = 0;             // samples ÷ rate
    float clipped_ratio = 0;             // share of samples with |x| ≥ 0.985 or not finite
    float speech_db = 0;                 // 90th percentile of the 50 ms RMS levels, dBFS
    float noise_db = 0;                  // 10th percentile of the 50 ms RMS levels, dBFS
    std::vector<RecordingCheck> checks;  // length, volume, clipping, noise
};

// Rates a mono recording for use as a voice sample. Pure; never fails. Samples that are NaN or
// infinite are damage: they count as clipped, any one of them makes the clipping check bad, and
// the 50 ms frames that hold them are left out of the levels.
RecordingReport recording_report(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace quenlo
