// The clip check on the clips this program makes: speech of the ready-made voices and of a cloned
// voice from our speech library, at every reading speed, cut to the lengths people share, stretched
// and marked as the one-shot paths do, and exported as WAV, M4A and MP3 (and as the WAV that saving
// a history entry's M4A writes). Every marked clip is recognised; the same speech unmarked is not.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/stores/models.h"
#include "apps/studio/src/voices/clip_check.h"
#include "platform/system/files.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"
#include "voice-engine/tests/speech_fixture.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using testing_support::load_speech_engine;

constexpr std::uint32_t kRate = 24'000;
constexpr std::size_t kMaxExamined = 120 * kRate;  // the clip check examines at most 120 s

const std::string kPassage =
    "Good morning. Here is the summary you asked for, and it is shorter than you think. The "
    "meeting moved to Thursday at ten, so the room on the second floor is free again. Across the "
    "valley, the first light of the day touched the old stone walls, and the river ran quiet and "
    "grey under the bridge. Done! The changes are saved, and everything is ready for you.";

std::string same_text(std::string_view s) { return std::string(s); }

enum class Format { Wav, M4a, Mp3, WavFromM4a };

const char* format_name(Format f) {
    switch (f) {
        case Format::Wav:
            return "wav";
        case Format::M4a:
            return "m4a";
        case Format::Mp3:
            return "mp3";
        case Format::WavFromM4a:
            return "wav saved from the m4a";
    }
    return "";
}

// The file's bytes as the program's exporters write them. Saving a history entry's M4A as WAV
// decodes the stored file and writes the decoded samples at their rate.
Result<std::string> exported(std::span<const float> samples, Format f, const fs::path& scratch) {
    switch (f) {
        case Format::Wav:
            return export_wav(samples, kRate);
        case Format::Mp3:
            return export_mp3(samples);
        case Format::M4a:
            return export_m4a(samples, Mp4Tags{});
        case Format::WavFromM4a: {
            ASSIGN_OR_RETURN(auto m4a, export_m4a(samples, Mp4Tags{}));
            const fs::path stored = scratch / "stored.m4a";
            RETURN_IF_ERROR(write_file(stored, m4a));
            ASSIGN_OR_RETURN(auto decoded, decode_file(stored));
            return export_wav(decoded.samples, decoded.sample_rate);
        }
    }
    return fail("no such format");
}

class OwnClips : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ =
            new fs::path(fs::temp_directory_path() / fmt::format("quenlo-own-clips-{}", getpid()));
        fs::create_directories(*dir_ / "models");
        fs::copy_file(fs::path(QUENLO_MODELS_DIR) / DETECTOR_MODEL_FILE.name,
                      *dir_ / "models" / DETECTOR_MODEL_FILE.name);

        auto engine = load_speech_engine();
        ASSERT_TRUE(engine) << engine.error().chain();
        engine_ = new std::shared_ptr<const Engine>(*engine);

        // The ready-made voices of the presets folder, and a voice cloned from a recording.
        voices_ = new std::map<std::string, Voice>();
        const fs::path presets = QUENLO_PRESETS_DIR;
        auto list = read_file(presets / "voices.json");
        ASSERT_TRUE(list);
        for (const auto& entry : nlohmann::json::parse(*list)) {
            auto voice = Voice::load(presets / "voices" / entry["voice"].get<std::string>());
            ASSERT_TRUE(voice) << voice.error().chain();
            voices_->emplace(entry["id"].get<std::string>(), std::move(*voice));
        }
        ASSERT_EQ(voices_->size(), 8u);
        auto recording = testing_support::espeak_recording(
            "en+m3", testing_support::kRecordingTranscript, *dir_ / "recording.wav");
        ASSERT_TRUE(recording) << recording.error().chain();
        auto cloned = (*engine_)->extract_voice(*recording, testing_support::kRecordingTranscript);
        ASSERT_TRUE(cloned) << cloned.error().chain();
        voices_->emplace("cloned", std::move(*cloned));

        // Each voice speaks the passage once; every row cuts its clip from that speech.
        speech_ = new std::map<std::string, std::vector<float>>();
        for (const auto& [id, voice] : *voices_) {
            std::vector<float> samples;
            std::atomic<bool> cancel{false};
            auto done = (*engine_)->synthesize(
                kPassage, Language::En, voice, cancel, [&](std::span<const float> chunk) {
                    samples.insert(samples.end(), chunk.begin(), chunk.end());
                    return true;
                });
            ASSERT_TRUE(done && *done) << id;
            ASSERT_GT(samples.size(), 10 * kRate) << id;
            speech_->emplace(id, std::move(samples));
        }
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete speech_;
        delete voices_;
        delete engine_;
        delete dir_;
    }

    // The voice's speech for a clip of `seconds` at `speed`: the passage repeated as far as needed,
    // from `start` seconds into it.
    static std::vector<float> spoken(const std::string& voice, double seconds, float speed,
                                     double start = 0.0) {
        const std::vector<float>& s = speech_->at(voice);
        const auto n = static_cast<std::size_t>(seconds * speed * kRate);
        const auto from = static_cast<std::size_t>(start * kRate);
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = s[(from + i) % s.size()];
        return out;
    }

    struct Answer {
        bool watermark = false;
        float share = 0;
        // The detector's input, the file's audio at 16 kHz in whole 20 ms frames, is shorter
        // than 0.2 s: too short to be examined at all.
        bool too_short = false;
    };
    // The clip check's answer on the clip exported in format `f`.
    static Answer check(std::span<const float> samples, Format f, const std::string& name) {
        auto bytes = exported(samples, f, *dir_);
        EXPECT_TRUE(bytes) << name << ": " << bytes.error().chain();
        if (!bytes) return {};
        const fs::path file = *dir_ / "clip";
        EXPECT_TRUE(write_file(file, *bytes));
        auto r = check_clip_job(*dir_ / "models", file, same_text);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        if (!r) return {};
        EXPECT_TRUE(r->labelled) << name;
        // The audio as the check takes it: decoded, at 24 kHz, then at 16 kHz for the detector.
        auto decoded = decode_file_prefix(file, kRate, kMaxExamined);
        EXPECT_TRUE(decoded) << name;
        if (!decoded) return {};
        const std::size_t at24 =
            decoded->sample_rate == kRate
                ? std::min(decoded->samples.size(), kMaxExamined)
                : resample_prefix(decoded->samples, decoded->sample_rate, kRate, kMaxExamined)
                      .size();
        return {r->watermark, r->share, resampled_length(at24, 2, 3) / 320 * 320 < 3'200};
    }

    // Marks the stretched speech and checks both: the marked clip is found with more than half
    // its length marked, the unmarked one is not.
    static void expect_found_and_refused(const std::string& voice, double seconds, float speed,
                                         const std::vector<Format>& formats, double start = 0.0) {
        const std::vector<float> raw = spoken(voice, seconds, speed, start);
        auto marked = finish_speech(raw, speed, (*engine_)->watermarker());
        ASSERT_TRUE(marked) << marked.error().chain();
        const std::vector<float> unmarked = time_stretch(raw, speed);
        for (Format f : formats) {
            const std::string name =
                fmt::format("{}, {} s at speed {}, {}", voice, seconds, speed, format_name(f));
            const Answer found = check(*marked, f, name);
            EXPECT_TRUE(found.watermark) << name << ": marked, share " << found.share;
            const Answer refused = check(unmarked, f, name);
            EXPECT_FALSE(refused.watermark) << name << ": unmarked, share " << refused.share;
        }
    }

    static inline fs::path* dir_ = nullptr;
    static inline std::shared_ptr<const Engine>* engine_ = nullptr;
    static inline std::map<std::string, Voice>* voices_ = nullptr;
    static inline std::map<std::string, std::vector<float>>* speech_ = nullptr;
};

const std::vector<Format> kAllFormats = {Format::Wav, Format::M4a, Format::Mp3, Format::WavFromM4a};

// Every length at every speed, in every format, in one ready-made voice.
TEST_F(OwnClips, EveryLengthAndSpeedIsRecognised) {
    for (double seconds : {1.0, 3.0, 12.0, 44.0, 120.0})
        for (float speed : {0.5f, 1.0f, 1.5f, 2.0f})
            expect_found_and_refused("preset-ava", seconds, speed, kAllFormats);
}

// Every voice in short clips, from the start of the speech and from the middle of a sentence.
TEST_F(OwnClips, EveryVoiceIsRecognisedInShortClips) {
    for (const auto& [id, voice] : *voices_) {
        (void)voice;
        expect_found_and_refused(id, 1.0, 1.0, kAllFormats);
        expect_found_and_refused(id, 3.0, 1.5, kAllFormats, 4.3);
        expect_found_and_refused(id, 12.0, 1.0, {Format::M4a});
    }
}

// Texts spoken whole, as the speech route and the one-shot paths make them, from one word to two
// minutes, in a ready-made and a cloned voice: the shortest in every format at every speed, where
// the encoders' priming and padding weigh most, the longer in fewer rows. Every marked clip is
// recognised, with all 16 bits and more than half its length marked; the same speech unmarked is
// not. Words of one syllable, a hissed one among them, at speed 2 come out a fifth of a
// second long or less: a clip whose file holds less than 0.2 s is not examined (share 0, not
// recognised), and every longer one is recognised.
TEST_F(OwnClips, SpokenTextsAreRecognisedFromOneWordToTwoMinutes) {
    const std::vector<float> every_speed = {0.5f, 1.0f, 1.5f, 2.0f};
    const std::vector<Format> exports = {Format::Wav, Format::Mp3, Format::M4a};
    struct Row {
        std::string text;  // empty: the passage, repeated to two minutes
        std::vector<float> speeds;
        std::vector<Format> formats;
    };
    const Row rows[] = {
        {"Pushed.", every_speed, exports},
        {"Yes.", every_speed, exports},
        {"Go.", every_speed, exports},
        {"Splash.", every_speed, exports},
        {"Wonderful.", every_speed, exports},
        {"I fixed the bug.", every_speed, exports},
        {"The meeting moved to Thursday at ten, so the room is free again.",
         every_speed,
         {Format::Mp3, Format::M4a}},
        {kPassage, {1.0f, 2.0f}, {Format::Mp3, Format::M4a}},
        {"", {1.0f}, {Format::Mp3, Format::M4a}},
    };
    for (const char* id : {"preset-ava", "cloned"}) {
        for (const Row& row : rows) {
            std::vector<float> raw;
            if (row.text.empty()) {
                // The passage again and again, with the pause the one-shot paths put between
                // pieces, for two minutes at speed 1.
                const std::vector<float>& passage = speech_->at(id);
                while (raw.size() < 120 * kRate) {
                    raw.insert(raw.end(), passage.begin(), passage.end());
                    raw.resize(raw.size() + 2'880, 0.0f);
                }
                raw.resize(120 * kRate);
            } else {
                std::atomic<bool> cancel{false};
                auto done =
                    (*engine_)->synthesize(row.text, Language::En, voices_->at(id), cancel,
                                           [&](std::span<const float> chunk) {
                                               raw.insert(raw.end(), chunk.begin(), chunk.end());
                                               return true;
                                           });
                ASSERT_TRUE(done && *done) << id << ": " << row.text;
            }
            for (float speed : row.speeds) {
                auto marked = finish_speech(raw, speed, (*engine_)->watermarker());
                ASSERT_TRUE(marked) << marked.error().chain();
                const std::vector<float> unmarked = time_stretch(raw, speed);
                for (Format f : row.formats) {
                    const std::string name = fmt::format(
                        "{}, \"{}\" ({:.2f} s) at speed {}, {}", id,
                        row.text.empty() ? "the passage for two minutes" : row.text.substr(0, 24),
                        double(marked->size()) / kRate, speed, format_name(f));
                    const Answer found = check(*marked, f, name);
                    const Answer refused = check(unmarked, f, name);
                    EXPECT_FALSE(refused.watermark)
                        << name << ": unmarked, share " << refused.share;
                    if (found.too_short) {
                        EXPECT_FALSE(found.watermark) << name;
                        EXPECT_EQ(found.share, 0.0f) << name;
                        continue;
                    }
                    EXPECT_TRUE(found.watermark) << name << ": marked, share " << found.share;
                    EXPECT_GT(found.share, 0.5f) << name;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quenlo
