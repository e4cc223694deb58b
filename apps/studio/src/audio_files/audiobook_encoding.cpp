// A chapter's speech encoded as it is made: 16-bit samples read back from the chapter's speech
// file through the time stretch and the watermark on one thread, the AAC encoder on another.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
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

// A chapter's encoding follows its speech file on two threads of its own: one reads what the
// worker has written, stretches and marks it, the other encodes the marked samples, fed through a
// queue of two blocks. The file is the queue before them: the worker never waits for the encoding
// and goes on speaking while the encoder catches up, and the memory stays bounded whatever the
// backlog. Every step takes the samples in order, so the frames are those of one thread.
struct ChapterEncoder::Parts {
    static constexpr std::size_t kBlock = 480'000;  // bytes read at once: 10 s of speech
    static constexpr std::size_t kQueued = 2;

    // Marked samples, and where in the file their input ends.
    struct Marked {
        std::vector<float> samples;
        std::uint64_t end = 0;
    };

    Parts(float speed, std::shared_ptr<Watermarker> watermarker, AudioEncoder audio, File pcm)
        : stretcher(speed),
          mark(std::move(watermarker)),
          encoder(std::move(audio)),
          file(std::move(pcm)) {}
    ~Parts() {
        {
            std::lock_guard lock(mu);
            cancelled = true;
        }
        input.notify_all();
        ready.notify_all();
        space.notify_all();
        if (marker.joinable()) marker.join();
        if (coder.joinable()) coder.join();
    }

    // Returns once both threads bear their names.
    Status start() {
        std::latch named(2);
        try {
            marker = std::thread([this, &named] {
                platform::set_thread_name("audiobook-mark");
                named.count_down();
                mark_file();
            });
        } catch (const std::system_error& e) {
            return fail(fmt::format("cannot start the encoding thread: {}", e.what()));
        }
        try {
            coder = std::thread([this, &named] {
                platform::set_thread_name("audiobook-aac");
                named.count_down();
                encode_queued();
            });
        } catch (const std::system_error& e) {
            named.count_down();
            named.wait();
            return fail(fmt::format("cannot start the encoding thread: {}", e.what()));
        }
        named.wait();
        return {};
    }

    Status written(std::uint64_t bytes) {
        std::lock_guard lock(mu);
        if (failure) return std::unexpected(*failure);
        available = std::max(available, bytes - bytes % 2);
        input.notify_one();
        return {};
    }
    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        input.notify_one();
    }
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return finished.wait_for(lock, limit, [&] { return done || failure; });
    }
    Result<std::vector<std::vector<std::uint8_t>>> finish() {
        close();
        if (marker.joinable()) marker.join();
        if (coder.joinable()) coder.join();
        std::lock_guard lock(mu);
        if (failure) return std::unexpected(*failure);
        return std::move(frames);
    }

    void fail_with(Error error) {
        {
            std::lock_guard lock(mu);
            if (!failure) failure = std::move(error);
        }
        input.notify_all();
        ready.notify_all();
        space.notify_all();
        finished.notify_all();
    }
    // False once the encoding is over: cancelled or failed.
    bool hand_over(Marked marked) {
        std::unique_lock lock(mu);
        space.wait(lock, [&] { return cancelled || failure || queue.size() < kQueued; });
        if (cancelled || failure) return false;
        queue.push_back(std::move(marked));
        ready.notify_one();
        return true;
    }

    // The reading thread: the file's new bytes through the stretch and the watermark.
    void mark_file() {
        std::string block(kBlock, '\0');
        std::vector<float> stretched;
        std::uint64_t at = 0;
        const auto through = [&](std::span<const float> samples) {
            auto marked = mark.push(samples);
            if (!marked) {
                fail_with(std::move(marked.error()));
                return false;
            }
            return hand_over({std::move(*marked), at});
        };
        for (;;) {
            std::uint64_t upto = 0;
            {
                std::unique_lock lock(mu);
                input.wait(lock, [&] { return cancelled || failure || closed || available > at; });
                if (cancelled || failure) return;
                if (available <= at) break;  // closed, and all of it read
                upto = available;
            }
            while (at < upto) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, upto - at));
                for (std::size_t filled = 0; filled < want;) {
                    auto n = file.read_at(std::span<char>(block.data() + filled, want - filled),
                                          at + filled);
                    if (!n) return fail_with(std::move(n.error()));
                    if (*n == 0) return fail_with(Error("the chapter's speech file ended early"));
                    filled += *n;
                }
                stretched.clear();
                stretcher.push(pcm16_to_f32(std::string_view(block.data(), want)), stretched);
                at += want;
                if (!through(stretched)) return;
            }
        }
        stretched.clear();
        stretcher.finish(stretched);
        if (!through(stretched)) return;
        auto rest = mark.finish();
        if (!rest) return fail_with(std::move(rest.error()));
        if (!hand_over({std::move(*rest), at})) return;
        {
            std::lock_guard lock(mu);
            marked_all = true;
        }
        ready.notify_one();
    }

    // The encoding thread: its frames are read only after it has been joined.
    void encode_queued() {
        for (;;) {
            Marked next;
            {
                std::unique_lock lock(mu);
                ready.wait(lock,
                           [&] { return cancelled || failure || marked_all || !queue.empty(); });
                if (cancelled || failure) return;
                if (queue.empty()) break;
                next = std::move(queue.front());
                queue.pop_front();
            }
            space.notify_one();
            auto out = encoder.push(next.samples);
            if (!out) return fail_with(std::move(out.error()));
            for (auto& f : *out) frames.push_back(std::move(f));
            encoded.store(next.end);
        }
        auto last = std::move(encoder).finish();
        if (!last) return fail_with(std::move(last.error()));
        for (auto& f : *last) frames.push_back(std::move(f));
        {
            std::lock_guard lock(mu);
            done = true;
        }
        finished.notify_all();
    }

    TimeStretcher stretcher;
    WatermarkStream mark;
    AudioEncoder encoder;
    File file;
    std::vector<std::vector<std::uint8_t>> frames;
    std::atomic<std::uint64_t> encoded{0};

    std::mutex mu;
    std::condition_variable input, ready, space, finished;
    std::uint64_t available = 0;  // bytes of the file the worker has written
    bool closed = false;          // no more bytes come
    std::deque<Marked> queue;
    bool marked_all = false;
    bool done = false;
    std::optional<Error> failure;
    bool cancelled = false;
    std::thread marker, coder;
};

ChapterEncoder::ChapterEncoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ChapterEncoder::ChapterEncoder(ChapterEncoder&&) noexcept = default;
ChapterEncoder& ChapterEncoder::operator=(ChapterEncoder&&) noexcept = default;
ChapterEncoder::~ChapterEncoder() = default;

Result<ChapterEncoder> ChapterEncoder::open(float speed, std::shared_ptr<Watermarker> watermarker,
                                            const fs::path& pcm) {
    ASSIGN_OR_RETURN(auto file, File::open_read(pcm));
    ASSIGN_OR_RETURN(auto audio, AudioEncoder::open(EncoderFormat::Aac));
    auto parts =
        std::make_unique<Parts>(speed, std::move(watermarker), std::move(audio), std::move(file));
    RETURN_IF_ERROR(parts->start());
    return ChapterEncoder(std::move(parts));
}

Status ChapterEncoder::written(std::uint64_t bytes) { return parts_->written(bytes); }

void ChapterEncoder::close() { parts_->close(); }

bool ChapterEncoder::wait_done(std::chrono::milliseconds limit) { return parts_->wait_done(limit); }

std::uint64_t ChapterEncoder::encoded_bytes() const { return parts_->encoded.load(); }

Result<std::vector<std::vector<std::uint8_t>>> ChapterEncoder::finish() && {
    return parts_->finish();
}

Result<std::vector<std::vector<std::uint8_t>>> encode_chapter(
    const fs::path& job_dir, float speed, const std::shared_ptr<Watermarker>& watermarker) {
    const fs::path pcm = job_dir / "partial.pcm";
    ASSIGN_OR_RETURN(auto encoder, ChapterEncoder::open(speed, watermarker, pcm));
    std::error_code ec;
    const std::uint64_t size = fs::file_size(pcm, ec);
    if (ec) return fail(fmt::format("partial.pcm: {}", ec.message()));
    RETURN_IF_ERROR(encoder.written(size));
    return std::move(encoder).finish();
}

}  // namespace quenlo
