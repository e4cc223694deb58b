// Exports of synthesised speech (mono 32-bit float samples, normally at 24,000 Hz) as the bytes of
// a complete WAV, MP3 or M4A file, each carrying the AI-speech notice in its own metadata form.
// They work in memory and keep no state; each call may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "platform/system/clipboard.h"
#include "base/error.h"

namespace quenlo {

// A plain mono 16-bit PCM WAV file at the given rate (the samples are not resampled).
Result<std::string> encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

// A WAV file with the notice: after the audio data a "LIST" chunk of "INFO" with "ICMT" (the
// notice sentence) and "ISFT" (the brand), and a "_PMX" chunk with the XMP packet.
Result<std::string> export_wav(std::span<const float> samples, std::uint32_t sample_rate);

// An MP3 file at 48,000 Hz mono: an ID3v2.4 tag ("TSSE" brand, "COMM" notice, "TXXX"
// DigitalSourceType, "PRIV" XMP packet), then the encoder's frames.
Result<std::string> export_mp3(std::span<const float> samples);

// An M4A file (AAC) with the caller's tags; `progress` is told how far the encoding has come.
Result<std::string> export_m4a(std::span<const float> samples, const Mp4Tags& tags);
Result<std::string> export_m4a(std::span<const float> samples, const Mp4Tags& tags,
                               const EncodeProgress& progress);

// The file of export_wav (at 24,000 Hz), export_mp3 or export_m4a (without tags) made from samples
// handed over in order as they come: `finish` gives the bytes the function gives for all of them
// at once, or its error. MP3 and M4A are encoded on a kept thread (base/hand_off.h), behind a
// queue, so the caller goes on making the next samples meanwhile (on the caller's thread when no
// thread can be had). `add` is called from one thread at a time.
class ExportStream {
  public:
    enum class Kind : std::uint8_t { wav, mp3, m4a };
    explicit ExportStream(Kind kind);
    ~ExportStream();
    ExportStream(const ExportStream&) = delete;
    ExportStream& operator=(const ExportStream&) = delete;

    void add(std::span<const float> samples);
    Result<std::string> finish();

  private:
    struct Encoding;
    Kind kind_;
    std::string wav_;  // the WAV file so far, its header still to be written
    std::size_t samples_ = 0;
    std::unique_ptr<Encoding> encoding_;
};

// The id, the 32-bit little-endian size of the data, the data, and a zero pad byte after data of
// odd size (the pad is not counted in the size).
std::string riff_chunk(std::string_view id, std::string_view data);

// An ID3v2.4 frame: the id, the syncsafe size of the data, two zero flag bytes, the data.
std::string id3_frame(std::string_view id, std::string_view data);

// A file for an agent by format name, compared exactly: "wav" (at 24,000 Hz), "mp3", and an M4A
// with the title and artist for any other name.
Result<std::string> encode_agent_audio(std::span<const float> samples, std::string_view format,
                                       std::string_view title, std::string_view artist);

// Puts the file (by its full path; it must exist) on the clipboard, retrying a few times while
// another program holds the clipboard.
Status copy_file_to_clipboard(Clipboard& clipboard, const std::filesystem::path& path);

}  // namespace quenlo
