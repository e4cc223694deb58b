// A chapter's speech encoded as it is made: 16-bit samples through the time stretch, the
// watermark and the AAC encoder.
#include <algorithm>
#include <limits>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/encoder.h"
#include "platform/system/files.h"
#include "voice-engine/stretch.h"

namespace quenlo {
namespace fs = std::filesystem;

std::vector<float> pcm16_to_f32(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        out[i] = static_cast<float>(v) / 32767.0f;
    }
    return out;
}

struct ChapterEncoder::Parts {
    Parts(float speed, std::shared_ptr<Watermarker> watermarker, AudioEncoder audio)
        : stretcher(speed), mark(std::move(watermarker)), encoder(std::move(audio)) {}

    // Stretched samples through the watermark into the encoder.
    Status through(std::span<const float> samples) {
        ASSIGN_OR_RETURN(auto marked, mark.push(samples));
        return encode(marked);
    }
    Status encode(std::span<const float> samples) {
        ASSIGN_OR_RETURN(auto out, encoder.push(samples));
        for (auto& f : out) frames.push_back(std::move(f));
        return {};
    }

    TimeStretcher stretcher;
    WatermarkStream mark;
    AudioEncoder encoder;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<float> stretched;  // reused between pushes
};

ChapterEncoder::ChapterEncoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ChapterEncoder::ChapterEncoder(ChapterEncoder&&) noexcept = default;
ChapterEncoder& ChapterEncoder::operator=(ChapterEncoder&&) noexcept = default;
ChapterEncoder::~ChapterEncoder() = default;

Result<ChapterEncoder> ChapterEncoder::open(float speed, std::shared_ptr<Watermarker> watermarker) {
    ASSIGN_OR_RETURN(auto audio, AudioEncoder::open(EncoderFormat::Aac));
    return ChapterEncoder(std::make_unique<Parts>(speed, std::move(watermarker), std::move(audio)));
}

Status ChapterEncoder::push_pcm16(std::string_view bytes) {
    const std::vector<float> samples = pcm16_to_f32(bytes);
    parts_->stretched.clear();
    parts_->stretcher.push(samples, parts_->stretched);
    return parts_->through(parts_->stretched);
}

Status ChapterEncoder::push_file(const fs::path& pcm, std::uint64_t limit) {
    ASSIGN_OR_RETURN(auto file, File::open_read(pcm));
    constexpr std::size_t kBlock = 480'000;
    std::string block(kBlock, '\0');
    for (bool ended = false; !ended && limit > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit));
        std::size_t filled = 0;
        while (filled < want) {
            ASSIGN_OR_RETURN(auto n,
                             file.read(std::span<char>(block.data() + filled, want - filled)));
            if (n == 0) {
                ended = true;
                break;
            }
            filled += n;
        }
        limit -= filled;
        filled -= filled % 2;
        if (filled == 0) break;
        RETURN_IF_ERROR(push_pcm16(std::string_view(block.data(), filled)));
    }
    return {};
}

Result<std::vector<std::vector<std::uint8_t>>> ChapterEncoder::finish() && {
    parts_->stretched.clear();
    parts_->stretcher.finish(parts_->stretched);
    RETURN_IF_ERROR(parts_->through(parts_->stretched));
    ASSIGN_OR_RETURN(auto rest, parts_->mark.finish());
    RETURN_IF_ERROR(parts_->encode(rest));
    ASSIGN_OR_RETURN(auto last, std::move(parts_->encoder).finish());
    for (auto& f : last) parts_->frames.push_back(std::move(f));
    return std::move(parts_->frames);
}

Result<std::vector<std::vector<std::uint8_t>>> encode_chapter(
    const fs::path& job_dir, float speed, const std::shared_ptr<Watermarker>& watermarker) {
    ASSIGN_OR_RETURN(auto encoder, ChapterEncoder::open(speed, watermarker));
    RETURN_IF_ERROR(
        encoder.push_file(job_dir / "partial.pcm", std::numeric_limits<std::uint64_t>::max()));
    return std::move(encoder).finish();
}

}  // namespace quenlo
