// A chapter's speech encoded as it is made: 16-bit samples through the time stretch and the
// watermark on the caller's thread, then the AAC encoder on a thread of its own.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/encoder.h"
#include "platform/system/files.h"
#include "platform/system/threads.h"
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

// The AAC encoder runs on a thread of its own, fed through a queue of one piece, so that a
// chapter's next piece is synthesised, stretched and marked on the caller's thread while the one
// before it is encoded. The queue keeps the order; when it is full the caller waits, which bounds
// the memory and keeps the job's progress at most two pieces ahead of its encoding.
struct ChapterEncoder::Parts {
    static constexpr std::size_t kQueued = 1;

    Parts(float speed, std::shared_ptr<Watermarker> watermarker, AudioEncoder audio)
        : stretcher(speed), mark(std::move(watermarker)), encoder(std::move(audio)) {}
    ~Parts() {
        {
            std::lock_guard lock(mu);
            cancelled = true;
        }
        ready.notify_all();
        if (thread.joinable()) thread.join();
    }

    Status start() {
        try {
            thread = std::thread([this] { encode_queued(); });
        } catch (const std::system_error& e) {
            return fail(fmt::format("cannot start the encoding thread: {}", e.what()));
        }
        return {};
    }

    // Stretched samples through the watermark, then to the encoder's queue.
    Status through(std::span<const float> samples) {
        ASSIGN_OR_RETURN(auto marked, mark.push(samples));
        return hand_over(std::move(marked));
    }
    Status hand_over(std::vector<float> samples) {
        std::unique_lock lock(mu);
        space.wait(lock, [&] { return queue.size() < kQueued || failure; });
        if (failure) return std::unexpected(*failure);
        if (samples.empty()) return {};
        queue.push_back(std::move(samples));
        ready.notify_one();
        return {};
    }
    // Waits until the queue is encoded; the encoder's failure, if any, is the answer.
    Status drain_queue() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        ready.notify_one();
        if (thread.joinable()) thread.join();
        std::lock_guard lock(mu);
        if (failure) return std::unexpected(*failure);
        return {};
    }

    // The encoding thread: its frames are read only after it has been joined.
    void encode_queued() {
        platform::set_thread_name("audiobook-aac");
        for (;;) {
            std::vector<float> next;
            {
                std::unique_lock lock(mu);
                ready.wait(lock, [&] { return cancelled || closed || !queue.empty(); });
                if (cancelled || queue.empty()) return;
                next = std::move(queue.front());
                queue.pop_front();
            }
            space.notify_one();
            auto out = encoder.push(next);
            if (!out) {
                std::lock_guard lock(mu);
                failure = std::move(out.error());
                space.notify_all();
                return;
            }
            for (auto& f : *out) frames.push_back(std::move(f));
        }
    }

    TimeStretcher stretcher;
    WatermarkStream mark;
    AudioEncoder encoder;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<float> stretched;  // reused between pushes

    std::mutex mu;
    std::condition_variable ready, space;
    std::deque<std::vector<float>> queue;
    std::optional<Error> failure;
    bool closed = false;
    bool cancelled = false;
    std::thread thread;
};

ChapterEncoder::ChapterEncoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ChapterEncoder::ChapterEncoder(ChapterEncoder&&) noexcept = default;
ChapterEncoder& ChapterEncoder::operator=(ChapterEncoder&&) noexcept = default;
ChapterEncoder::~ChapterEncoder() = default;

Result<ChapterEncoder> ChapterEncoder::open(float speed, std::shared_ptr<Watermarker> watermarker) {
    ASSIGN_OR_RETURN(auto audio, AudioEncoder::open(EncoderFormat::Aac));
    auto parts = std::make_unique<Parts>(speed, std::move(watermarker), std::move(audio));
    RETURN_IF_ERROR(parts->start());
    return ChapterEncoder(std::move(parts));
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
    RETURN_IF_ERROR(parts_->hand_over(std::move(rest)));
    RETURN_IF_ERROR(parts_->drain_queue());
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
