// The M4A and M4B writer: ISO base media files with one AAC-LC track (48,000 Hz mono), iTunes
// tags, the AI-speech notice and an XMP box, and for audiobooks chapters in two forms at once: a
// chapter text track that the sound track references, and a chapter list in the user data.
//
// The writer never looks inside a frame: it takes each frame's size, the frames' bytes in order
// from a reader, the tags and the chapters, and writes the file strictly front to back, so a long
// audiobook streams from its part files without being held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quenlo {

// The provenance texts every exported audio file carries.
inline constexpr std::string_view kAiNoticeSentence = "AI-generated speech, made with Tallowby.";
inline constexpr std::string_view kBrand = "Tallowby";
inline constexpr std::string_view kDigitalSourceType =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";

// The XMP packet holding the three provenance texts.
std::string ai_notice();

struct Mp4Tags {
    // Each written only when not blank; written trimmed.
    std::optional<std::string> title;
    std::optional<std::string> album;
    std::optional<std::string> artist;
    std::optional<std::string> genre;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> track;  // number, total
    bool audiobook = false;  // the "M4B " brand and the audiobook media kind
};

struct Mp4Chapter {
    std::string title;
    std::uint64_t start = 0;  // first sample, in 48 kHz samples from the start of the audio
};

// Fills the span with the next payload bytes and gives how many; 0 at the end.
using ByteReader = std::function<Result<std::size_t>(std::span<char>)>;
// Takes the next bytes of the file.
using ByteSink = std::function<Status(std::string_view)>;

// An M4A file of frames held in memory.
Result<std::string> mux_m4a(const std::vector<std::vector<std::uint8_t>>& frames,
                            const Mp4Tags& tags);

// Appends a complete file without chapters to `out`. The reader gives the frames' bytes in order;
// at most the sum of `frame_sizes` is read, and fewer fail with "audio ended early ({} of {}
// bytes)".
Status write_mp4(std::string& out, std::span<const std::uint32_t> frame_sizes,
                 const ByteReader& payload, const Mp4Tags& tags);

// The same file, with chapters when any are given, written to a sink as it is made. What reached
// the sink before a failure is not taken back.
Status write_mp4_stream(const ByteSink& out, std::span<const std::uint32_t> frame_sizes,
                        const ByteReader& payload, const Mp4Tags& tags,
                        std::span<const Mp4Chapter> chapters);

// One chapter text sample per chapter: a 16-bit length, the title cut to at most 1,000 bytes, and
// an "encd" box.
std::vector<std::string> chapter_text_samples(std::span<const Mp4Chapter> chapters);

// A box: 32-bit size, four-character type, payload.
std::string write_box(std::string_view type, std::string_view payload);
// A full box: the payload after a version byte and 24 bits of flags (only the low byte is set).
std::string full_box(std::string_view type, std::uint8_t version, std::uint8_t flags,
                     std::string_view payload);

}  // namespace quenlo
