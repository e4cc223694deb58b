// A chapter's encoding on its own thread: the frames are those of one thread doing every step in
// order, a stopped chapter carried on gives the file an unbroken run gives, and a stop leaves no
// encoding thread behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/audio_files/tests/audiobook_support.h"
#include "apps/studio/src/audio_files/tests/audiofiles_support.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/system/files.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Frames = std::vector<std::vector<std::uint8_t>>;

// The threads of this process named as the chapter encoder names its own.
int encoding_threads() {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "audiobook-aac";
    }
    return n;
}

std::string pcm16(std::span<const float> samples) {
    std::string out;
    for (float v : samples) {
        const auto u = static_cast<std::uint16_t>(to_pcm16(v));
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Pieces of speech-like audio of different lengths, as the synthesis gives them.
std::vector<std::string> pieces() {
    std::vector<std::string> out;
    for (double secs : {1.3, 0.4, 2.2, 0.05, 1.0, 3.1, 0.7, 1.6})
        out.push_back(pcm16(testing_support::speech_like(secs)));
    return out;
}

// What one thread doing every step in turn makes of the pieces.
Frames one_thread(const std::vector<std::string>& parts, float speed) {
    TimeStretcher stretcher(speed);
    WatermarkStream mark(fake_engine()->watermarker());
    auto encoder = AudioEncoder::open(EncoderFormat::Aac);
    EXPECT_TRUE(encoder);
    Frames frames;
    auto through = [&](std::span<const float> stretched) {
        auto marked = mark.push(stretched);
        EXPECT_TRUE(marked);
        auto out = encoder->push(*marked);
        EXPECT_TRUE(out);
        frames.insert(frames.end(), out->begin(), out->end());
    };
    std::vector<float> stretched;
    for (const auto& p : parts) {
        stretched.clear();
        stretcher.push(pcm16_to_f32(p), stretched);
        through(stretched);
    }
    stretched.clear();
    stretcher.finish(stretched);
    through(stretched);
    auto rest = mark.finish();
    EXPECT_TRUE(rest);
    auto out = encoder->push(*rest);
    EXPECT_TRUE(out);
    frames.insert(frames.end(), out->begin(), out->end());
    auto last = std::move(*encoder).finish();
    EXPECT_TRUE(last);
    frames.insert(frames.end(), last->begin(), last->end());
    return frames;
}

TEST(ChapterEncoder, GivesTheFramesOfOneThreadInOrder) {
    const auto parts = pieces();
    for (float speed : {1.0f, 1.5f}) {
        SCOPED_TRACE(speed);
        auto encoder = ChapterEncoder::open(speed, fake_engine()->watermarker());
        ASSERT_TRUE(encoder) << encoder.error().chain();
        for (const auto& p : parts) ASSERT_TRUE(encoder->push_pcm16(p));
        EXPECT_EQ(encoding_threads(), 1);  // named once it has taken a piece
        auto frames = std::move(*encoder).finish();
        ASSERT_TRUE(frames) << frames.error().chain();
        EXPECT_EQ(encoding_threads(), 0);
        const Frames expected = one_thread(parts, speed);
        ASSERT_GT(expected.size(), 300u);
        EXPECT_EQ(*frames, expected);
    }
}

// An encoder dropped mid-chapter, its queue full, ends its thread before it is gone.
TEST(ChapterEncoder, DroppedMidChapterEndsItsThread) {
    const auto parts = pieces();
    {
        auto encoder = ChapterEncoder::open(1.0f, fake_engine()->watermarker());
        ASSERT_TRUE(encoder);
        for (const auto& p : parts) ASSERT_TRUE(encoder->push_pcm16(p));
        EXPECT_EQ(encoding_threads(), 1);
    }
    EXPECT_EQ(encoding_threads(), 0);
}

const Book kBook = {"Book",
                    "",
                    {{"One",
                      "The first sentence of the book is here and it goes on a while. "
                      "The second sentence follows it with a few more words in it. "
                      "The third sentence keeps the reader busy for a moment longer. "
                      "The fourth sentence brings more of the same to the page. "
                      "The fifth sentence is the last but one of this chapter here. "
                      "The sixth sentence ends the first chapter of this small book."},
                     {"Two", "Short second chapter, with a few words more."},
                     {"Three", "The third chapter closes the book."}}};

class EncodingWorker : public testing::Test {
  protected:
    void SetUp() override {
        qt_fake_reset();
        script_voice_ref();
        app_ = std::make_unique<BookApp>(
            testing::UnitTest::GetInstance()->current_test_info()->name(), nullptr);
        const std::vector<float> samples(2400, 0.1f);
        auto voice =
            app_->state().voices.create(*fake_engine(), "Reader", samples, "Words.", "own");
        ASSERT_TRUE(voice) << voice.error().chain();
        voice_ = voice->meta.id;
        app_->state().engine_state.replace(EngineReady{fake_engine()});
        doc_ = app_->add_book(kBook);
        // Every take of the scripted library alike, a rising and falling voice.
        static const qt_fake_chunk chunks[] = {{2400, 0.3f}, {1200, -0.2f}, {3600, 0.1f}};
        qt_fake_push_takes(chunks, 3, 0, nullptr, 1000);
    }
    void TearDown() override {
        app_.reset();
        qt_fake_reset();
    }
    // The chapter files of a job made into `folder`, in order, with their bytes.
    std::vector<std::string> make_book(const std::string& folder, WorkerHooks hooks,
                                       bool pause_once) {
        const fs::path out = app_->app().root() / folder;
        auto job = start_job(app_->handle(), doc_, voice_, audiobook_format_named("chapters"), out);
        EXPECT_TRUE(job) << job.error().chain();
        if (!job) return {};
        app_->start_worker(std::move(hooks));
        if (pause_once) {
            EXPECT_TRUE(app_->wait_state(job->id, JobState::paused));
            // No encoding thread outlives the stopped chapter.
            for (int i = 0; i < 600 && encoding_threads() > 0; ++i)
                std::this_thread::sleep_for(50ms);
            EXPECT_EQ(encoding_threads(), 0);
            EXPECT_TRUE(resume_job(app_->handle(), job->id));
        }
        EXPECT_TRUE(app_->wait_state(job->id, JobState::done));
        app_->stop_worker();
        std::vector<std::string> files;
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(out / "Book")) names.push_back(e.path());
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            files.push_back(n.filename().string() + "\n" + *read_file(n, 1 << 26));
        return files;
    }

    std::unique_ptr<BookApp> app_;
    std::string voice_, doc_;
};

// A job paused in the middle of its first chapter and resumed, its kept speech encoded again from
// partial.pcm, makes the chapter files, in order and byte for byte, that an unbroken run makes.
TEST_F(EncodingWorker, AChapterStoppedMidwayAndCarriedOnIsTheUnbrokenOne) {
    const auto unbroken = make_book("unbroken", {}, false);
    ASSERT_EQ(unbroken.size(), 3u);
    EXPECT_TRUE(unbroken[0].starts_with("01 - One.m4a\n"));
    EXPECT_TRUE(unbroken[2].starts_with("03 - Three.m4a\n"));

    std::atomic<int> pieces{0};
    const auto carried_on = make_book("carried_on",
                                      {.after_piece =
                                           [&](const Job& j) {
                                               if (pieces++ != 1) return;
                                               app_->books().request_pause(j.id);
                                               app_->books().engine_cancel->store(true);
                                           }},
                                      true);
    EXPECT_EQ(carried_on, unbroken);
}

}  // namespace
}  // namespace quenlo
