// Reading audio files: a container demultiplexer with one track decoder, on FFmpeg.
//
// The caller drives the read loop itself: it opens the file, probes the container, picks a track,
// then reads packets one at a time and decodes those of its track. Each outcome the caller must
// tell apart is reported as such: a decoded packet, a packet of malformed data, the end of the
// stream, or an error. A file that cannot be read as audio (damaged, cut short in its headers, of
// another kind, or of a codec without a decoder) fails with the kind `not_audio` over the
// library's words; a read of the file that the system refused, with the system's error. A reader
// belongs to one thread at a time; separate readers may run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace quenlo::media {

// An open file, not yet probed.
class MediaFile {
  public:
    // Opens for reading. The error is the system's message, without context; a folder fails with
    // "Is a directory".
    static Result<MediaFile> open(const std::filesystem::path& path);

    MediaFile(MediaFile&& other) noexcept;
    MediaFile& operator=(MediaFile&& other) noexcept;
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;
    ~MediaFile();

  private:
    friend class MediaReader;
    explicit MediaFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct TrackInfo {
    bool audio = false;        // the track carries sound
    bool codec_known = false;  // the library names its codec (a decoder may still be missing)
    std::string codec;         // the codec's short name, for messages
    std::optional<std::uint32_t> sample_rate;  // as the container declares it
    // The track's length in frames as the container declares it: a hint, which a damaged or
    // hostile file may get wrong either way.
    std::optional<std::uint64_t> declared_frames;
};

// One decoded block: `frames` frames of `channels` interleaved 32-bit floats, full scale ±1.0.
struct AudioBlock {
    std::span<const float> samples;
    unsigned channels = 0;
    std::size_t frames = 0;
};
using BlockSink = std::function<void(const AudioBlock&)>;

enum class PacketOutcome {
    Decoded,    // every block the packet gave went to the sink (possibly none yet)
    Malformed,  // the packet held malformed data and is skipped
};

class MediaReader {
  public:
    // Probes the container. `extension` (without the dot) is a hint for the prober. Only audio
    // containers are accepted: WAV, Wave64, AIFF, CAF, ISO base media, Matroska/WebM, Ogg, FLAC,
    // MPEG audio and ADTS AAC; a container never opens other files or addresses. The error is the
    // library's reason, without context, of the kind `not_audio` unless the system's.
    static Result<MediaReader> probe(MediaFile file, const std::optional<std::string>& extension);

    MediaReader(MediaReader&&) noexcept;
    MediaReader& operator=(MediaReader&&) noexcept;
    ~MediaReader();

    // The container's tracks in its own order.
    const std::vector<TrackInfo>& tracks() const;

    // Creates the decoder for one track. The demultiplexer may then drop the packets of other
    // tracks before they reach `read_packet`.
    Status open_decoder(std::size_t track);

    // Reads the next packet and gives its track, or nothing at the end of the stream (a file that
    // ends early, inside a packet, ends the stream the same way).
    Result<std::optional<std::size_t>> read_packet();

    // Decodes the packet last read, which must belong to the decoder's track.
    Result<PacketOutcome> decode_packet(const BlockSink& sink);

    // At the end of the stream: hands over the blocks the decoder still holds.
    Status drain(const BlockSink& sink);

  private:
    struct State;
    explicit MediaReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenlo::media
