// A chapter's encoding on its own thread: the frames are those of one thread doing every step in
// order, a stopped chapter carried on gives the file an unbroken run gives, and a stop leaves no
// encoding thread behind.
#include <fmt/format.h>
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
        n += name == "audiobook-aac" || name == "audiobook-mark";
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

// The pieces appended to a speech file one by one, the encoder told after each.
Status write_pieces(ChapterEncoder& encoder, File& file, const std::vector<std::string>& parts) {
    std::uint64_t written = 0;
    for (const auto& p : parts) {
        RETURN_IF_ERROR(file.write(p));
        written += p.size();
        RETURN_IF_ERROR(encoder.written(written));
    }
    return {};
}

TEST(ChapterEncoder, GivesTheFramesOfOneThreadInOrder) {
    const auto parts = pieces();
    const fs::path pcm = fs::path(testing::TempDir()) / "frames_of_one_thread.pcm";
    for (float speed : {1.0f, 1.5f}) {
        SCOPED_TRACE(speed);
        auto file = File::create(pcm);
        ASSERT_TRUE(file);
        auto encoder = ChapterEncoder::open(speed, fake_engine()->watermarker(), pcm);
        ASSERT_TRUE(encoder) << encoder.error().chain();
        EXPECT_EQ(encoding_threads(), 2);
        ASSERT_TRUE(write_pieces(*encoder, *file, parts));
        auto frames = std::move(*encoder).finish();
        ASSERT_TRUE(frames) << frames.error().chain();
        EXPECT_EQ(encoding_threads(), 0);
        const Frames expected = one_thread(parts, speed);
        ASSERT_GT(expected.size(), 300u);
        EXPECT_EQ(*frames, expected);
    }
}

// An encoder dropped mid-chapter, its queue full, ends its threads before it is gone.
TEST(ChapterEncoder, DroppedMidChapterEndsItsThread) {
    const auto parts = pieces();
    const fs::path pcm = fs::path(testing::TempDir()) / "dropped_mid_chapter.pcm";
    {
        auto file = File::create(pcm);
        ASSERT_TRUE(file);
        auto encoder = ChapterEncoder::open(1.0f, fake_engine()->watermarker(), pcm);
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(write_pieces(*encoder, *file, parts));
        EXPECT_EQ(encoding_threads(), 2);
    }
    EXPECT_EQ(encoding_threads(), 0);
}

// A file that holds fewer bytes than the encoder was told of fails the chapter, and so does one
// that cannot be read; the failure reaches the worker at its next write.
TEST(ChapterEncoder, AFileShorterThanToldFailsTheChapter) {
    const fs::path pcm = fs::path(testing::TempDir()) / "shorter_than_told.pcm";
    ASSERT_TRUE(write_file(pcm, pieces()[0]));
    auto encoder = ChapterEncoder::open(1.0f, fake_engine()->watermarker(), pcm);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->written(pieces()[0].size() + 4800));
    auto frames = std::move(*encoder).finish();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().chain(), "the chapter's speech file ended early");
    EXPECT_FALSE(ChapterEncoder::open(1.0f, fake_engine()->watermarker(), pcm.string() + ".none"));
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
                                       bool pause_once, const std::string& doc = {}) {
        const fs::path out = app_->app().root() / folder;
        auto job = start_job(app_->handle(), doc.empty() ? doc_ : doc, voice_,
                             audiobook_format_named("chapters"), out);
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

// A pause at every step of the job: after each piece, the next chapter's pieces spoken while the
// one before is still encoding among them, and after each chapter is stored, when the chapter
// spoken ahead has just become the current one. Each job carried on makes the unbroken files.
TEST_F(EncodingWorker, AStopAtEveryStepCarriedOnIsTheUnbrokenOne) {
    // A first chapter long enough that its encoding is still under way when the second one's
    // pieces are spoken.
    Book book = kBook;
    for (int i = 0; i < 3; ++i) book.chapters[0].text += " " + book.chapters[0].text;
    const fs::path source = app_->app().root() / "long.txt";
    ASSERT_TRUE(write_file(source, "long"));
    const auto added = app_->state().library.add(source, book);
    ASSERT_TRUE(added) << added.error().chain();
    const std::string doc = added->id;
    const auto unbroken = make_book("unbroken", {}, false, doc);
    ASSERT_EQ(unbroken.size(), 3u);
    int total_pieces = 0;
    bool spoken_ahead = false;
    (void)make_book("counted",
                    {.after_piece =
                         [&](const Job& j) {
                             ++total_pieces;
                             spoken_ahead =
                                 spoken_ahead ||
                                 (j.current > 0 && !fs::exists(app_->app().root() / "counted" /
                                                               "Book" / "01 - One.m4a"));
                         }},
                    false, doc);
    ASSERT_GE(total_pieces, 12) << total_pieces;
    EXPECT_TRUE(spoken_ahead);
    struct Case {
        bool at_chapter;
        int n;  // counting from 1 the pieces appended or the chapters stored
    };
    std::vector<Case> cases;
    for (int n = 1; n <= total_pieces; ++n) cases.push_back({false, n});
    for (int n = 1; n <= 3; ++n) cases.push_back({true, n});
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.at_chapter ? "chapter" : "piece", c.n));
        std::atomic<int> seen{0};
        const auto pause_at = [&](const Job& j) {
            if (++seen != c.n) return;
            app_->books().request_pause(j.id);
            app_->books().engine_cancel->store(true);
        };
        WorkerHooks hooks;
        if (c.at_chapter)
            hooks.after_chapter = pause_at;
        else
            hooks.after_piece = pause_at;
        const std::string folder = fmt::format("stop_{}_{}", c.at_chapter, c.n);
        // A pause after the last chapter is stored comes when the job is done.
        const bool pauses = !(c.at_chapter && c.n == 3);
        EXPECT_EQ(make_book(folder, std::move(hooks), pauses, doc), unbroken);
    }
}

// Each chapter's frames, made while the next chapter is spoken, are what one thread doing every
// step in turn makes of the chapter's speech.
TEST_F(EncodingWorker, EachChapterIsWhatOneThreadMakesOfItsSpeech) {
    auto job = start_job(app_->handle(), doc_, voice_, AudiobookFormat::single,
                         app_->app().root() / "single");
    ASSERT_TRUE(job) << job.error().chain();
    const fs::path dir = app_->books().root_dir() / job->id;
    std::vector<std::string> speech, payload, sizes;
    app_->start_worker({.after_chapter = [&](const Job& j) {
        speech.push_back(*read_file(dir / "partial.pcm"));
        payload.push_back(*read_file(dir / fmt::format("{:03}.aac", j.current)));
        sizes.push_back(*read_file(dir / fmt::format("{:03}.sizes", j.current)));
    }});
    ASSERT_TRUE(app_->wait_state(job->id, JobState::done));
    app_->stop_worker();
    ASSERT_EQ(speech.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GT(speech[k].size(), 0u);
        std::string joined, lengths;
        for (const auto& f : one_thread({speech[k]}, 1.0f)) {
            joined.append(f.begin(), f.end());
            for (int b = 0; b < 4; ++b)
                lengths.push_back(static_cast<char>((f.size() >> (8 * b)) & 0xff));
        }
        EXPECT_EQ(payload[k], joined);
        EXPECT_EQ(sizes[k], lengths);
    }
}

}  // namespace
}  // namespace quenlo
