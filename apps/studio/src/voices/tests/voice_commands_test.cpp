/*
 * Runs the import, pending audio and voice creation commands against a fake open dialog and a fake
 * engine. They meet in the app state's pending recording: import fills it, pending_audio turns it
 * into a WAV, and create_voice turns it into a stored, cached and active voice and empties it.
 * Most tests therefore seed that recording first and check afterwards whether it was replaced,
 * kept or consumed. Refused commands must leave it alone, while a failure to save the settings
 * comes after the voice is made. Passing mark as the translator lets the tests tell translated
 * messages from plain ones.
 */
#include "apps/studio/src/voices/voice_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/stores/voice_records.h"
#include "voice-engine/audio.h"
#include "platform/system/files.h"
#include "base/json.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 220 Hz sine of n samples. The phase comes from i / rate, so the pitch is the same at each
// rate: tone(48000, 24000) is two seconds, tone(48000, 48000) one.
std::vector<float> tone(std::size_t n, std::uint32_t rate, float peak = 0.3f) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] =
            peak * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / rate));
    return s;
}

// A mono 32-bit float WAV file of `samples`, NaN and infinities kept as they are.
std::string float_wav(const std::vector<float>& samples, std::uint32_t rate) {
    std::string out;
    // The integers are appended as they lie in memory, which gives the byte order WAV wants on a
    // little-endian machine.
    auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the
    // samples.
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(rate);
    // Bytes per second: one channel of 4-byte samples. The two fields after it give the same 4
    // bytes per frame and 32 bits per sample.
    u32(rate * 4);
    u16(4);
    u16(32);
    out += "data";
    u32(data);
    out.append(reinterpret_cast<const char*>(samples.data()), data);
    return out;
}

// Remembers what it was asked and answers as told.
struct FakeDialog {
    int calls = 0;
    FileFilter filter;
    // By default the dialog succeeds with no path, which is how a cancelled dialog answers.
    Result<std::optional<fs::path>> answer = std::optional<fs::path>();
    OpenDialog fn() {
        // The function holds a pointer to this object, so the dialog must outlive it. The answer
        // is read at call time, so a test may change it between calls.
        return [this](const FileFilter& f) {
            ++calls;
            filter = f;
            return answer;
        };
    }
};

// Text that doesn't parse fails the test but yields a null Json, so the caller can go on without
// dereferencing an error.
Json parsed(const std::string& text) {
    auto json = parse_json(text);
    EXPECT_TRUE(json) << text;
    return json ? *json : Json();
}

// Gives each test a new app state and dialog. No engine is ready at first; tests that create
// voices call ready() or set the engine state themselves.
class VoiceCommands : public testing::Test {
  protected:
    void SetUp() override {
        // The fake engine's script and counters belong to the process, not to the fixture, so they
        // are cleared before each test. The reset comes first so that it can't undo the script set
        // after it.
        qt_fake_reset();
        script_voice_ref();
    }
    AppState& state() { return app_.state(); }
    // Each call takes a fresh copy, so a result is a snapshot that later commands don't change.
    std::optional<std::vector<float>> pending() { return state().pending_recording.copy(); }
    fs::path write_tone_wav(const std::string& name, double secs, std::uint32_t rate) {
        fs::path path = app_.root() / name;
        // The sample count is cut to a whole number: 1.5 s at 24000 gives 36000.
        auto samples = tone(static_cast<std::size_t>(secs * rate), rate);
        EXPECT_TRUE(write_wav(path, samples, rate));
        return path;
    }
    void ready() { state().engine_state.replace(EngineReady{fake_engine()}); }

    TestApp app_{"voice_commands"};
    FakeDialog dialog_;
};

// Two seconds at 48 kHz are 96000 samples; after conversion to 24 kHz, 48000 remain and the
// duration is still 2 s.
TEST_F(VoiceCommands, ImportKeepsTheFileAt24kHzAndRatesIt) {
    auto path = write_tone_wav("two.wav", 2.0, 48000);
    dialog_.answer = std::optional<fs::path>(path);
    auto answer = import_recording(state(), dialog_.fn(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(dialog_.calls, 1);
    EXPECT_EQ(dialog_.filter.use, FileUse::recording);

    Json report = parsed(*answer);
    EXPECT_FLOAT_EQ(report["duration_secs"].get<float>(), 2.0f);
    // The opening sign is the one mark puts around a text, so it shows that each check's message
    // went through the translator.
    ASSERT_EQ(report["checks"].size(), 4u);
    for (const auto& check : report["checks"])
        EXPECT_TRUE(check["message"].get<std::string>().starts_with("‹")) << check;
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->size(), 48000u);
}

TEST_F(VoiceCommands, ImportKeepsTheFirstMinuteOfALongerFile) {
    // At 44.1 kHz, 70 seconds are 3,087,000 samples, ten seconds more than the import may keep.
    auto path = write_tone_wav("long.wav", 70.0, 44100);
    dialog_.answer = std::optional<fs::path>(path);
    auto answer = import_recording(state(), dialog_.fn(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_FLOAT_EQ(parsed(*answer)["duration_secs"].get<float>(), 60.0f);

    auto full = decode_file(path);
    ASSERT_TRUE(full);
    // The whole file is converted first and cut afterwards. The import has to match this sample
    // for sample, so stopping early must not disturb the sound near the cut.
    auto expected = resample(full->samples, full->sample_rate, kSpeechRate);
    expected.resize(kMaxImportedSamples);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->size(), kMaxImportedSamples);
    EXPECT_TRUE(*pending() == expected) << "the same samples as a whole decode";
}

// Files that declare odd rates: the kept minute is what a whole decode and conversion give.
TEST_F(VoiceCommands, ImportAtOddRatesKeepsWhatAWholeConversionGives) {
    struct Case {
        std::uint32_t rate;
        std::size_t samples;
    };
    // At rate 1, 200 samples last 200 s and are cut to a minute. At 24001, one off the target
    // rate, 61 s are cut too. At rate 3, 20 samples last under 7 s and are kept whole.
    for (const Case c : {Case{1, 200}, Case{24001, 61 * 24001}, Case{3, 20}}) {
        std::vector<float> noise(c.samples);
        std::uint32_t seed = 7;
        for (float& v : noise) {
            // A generator with a fixed seed, wrapping at 32 bits, so each run tests the same
            // noise.
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly; divided by 2^24 and shifted, they lie from
            // -0.5 up to but not including 0.5.
            v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        }
        const fs::path path = app_.root() / ("rate-" + std::to_string(c.rate) + ".wav");
        ASSERT_TRUE(write_wav(path, noise, c.rate));
        dialog_.answer = std::optional<fs::path>(path);
        auto answer = import_recording(state(), dialog_.fn(), mark);
        ASSERT_TRUE(answer) << c.rate << ": " << answer.error().chain();

        auto full = decode_file(path);
        ASSERT_TRUE(full);
        auto expected = resample(full->samples, c.rate, kSpeechRate);
        // Without the minimum, resize would pad the short case with zeros up to a full minute.
        expected.resize(std::min(expected.size(), kMaxImportedSamples));
        ASSERT_TRUE(pending());
        EXPECT_TRUE(*pending() == expected) << c.rate << ": the same samples as a whole decode";
        EXPECT_FLOAT_EQ(parsed(*answer)["duration_secs"].get<float>(),
                        static_cast<float>(expected.size()) / kSpeechRate)
            << c.rate;
    }
}

// Ten hours of 8 kHz audio, as a sparse file: only the first minute's worth is read.
TEST_F(VoiceCommands, ImportOfATenHourFileDecodesOnlyWhatTheCutNeeds) {
    const std::uint32_t rate = 8000;
    // 8000 samples of 2 bytes for 36000 seconds are 576,000,000 bytes, which still fits the
    // header's 32-bit size fields.
    const std::uint64_t data_bytes = std::uint64_t{rate} * 2 * 36000;
    // A WAV of no samples is just the 44-byte header; its two sizes are then overwritten to claim
    // ten hours.
    auto header = wav_bytes({}, rate);
    ASSERT_TRUE(header);
    std::string h = *header;
    // Writes the lowest byte first, as WAV requires, whatever the machine's own order.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // Offset 4 holds the RIFF size, here 576,000,036, and offset 40 the size of the sample data.
    put32(4, static_cast<std::uint32_t>(36 + data_bytes));
    put32(40, static_cast<std::uint32_t>(data_bytes));
    fs::path path = app_.root() / "ten-hours.wav";
    ASSERT_TRUE(write_file(path, h));
    // Growing the file adds zeros, which read as silence and need no disk space where the file
    // system supports holes.
    fs::resize_file(path, h.size() + data_bytes);
    // Some sound in the first second, so the report is not of silence alone.
    {
        auto start = tone(rate, rate);
        std::string pcm;
        for (float x : start) {
            // Made unsigned so that the shift below brings down plain bits, with no copies of the
            // sign.
            auto v = static_cast<std::uint16_t>(to_pcm16(x));
            pcm += static_cast<char>(v & 0xff);
            pcm += static_cast<char>(v >> 8);
        }
        // Opened without truncation, so the ten-hour length stays. The write goes right behind the
        // header and replaces the first second of zeros.
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, pcm.data(), pcm.size(), static_cast<off_t>(h.size())),
                  static_cast<ssize_t>(pcm.size()));
        ::close(fd);
    }

    dialog_.answer = std::optional<fs::path>(path);
    auto answer = import_recording(state(), dialog_.fn(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_FLOAT_EQ(parsed(*answer)["duration_secs"].get<float>(), 60.0f);
    EXPECT_EQ(pending()->size(), kMaxImportedSamples);
}

// Three answers in a row: cancelled, failed and a real file. The single seeded sample makes it
// visible whether the pending recording was touched.
TEST_F(VoiceCommands, ImportThroughTheOpenDialog) {
    state().pending_recording.replace(std::vector<float>{0.5f});

    // Cancelled: null, and nothing changes.
    auto answer = import_recording(state(), dialog_.fn(), mark);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "null");
    EXPECT_EQ(dialog_.calls, 1);
    EXPECT_EQ(dialog_.filter.name, mark("Audio"));
    EXPECT_EQ(dialog_.filter.extensions,
              (std::vector<std::string>{"wav", "mp3", "m4a", "flac", "ogg", "aac"}));
    EXPECT_EQ(pending(), std::vector<float>{0.5f});

    // An item that is no local file: the failure with its causes.
    dialog_.answer = std::unexpected(Error("not a file").context("That item isn't a local file."));
    answer = import_recording(state(), dialog_.fn(), mark);
    ASSERT_FALSE(answer);
    // The context added last comes first, with the original cause behind it.
    EXPECT_EQ(answer.error().messages(),
              (std::vector<std::string>{"That item isn't a local file.", "not a file"}));

    dialog_.answer = std::optional<fs::path>(write_tone_wav("chosen.wav", 1.5, 24000));
    answer = import_recording(state(), dialog_.fn(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    // 1.5 s at 24000, already the target rate, so the count is unchanged and the seeded sample is
    // gone.
    EXPECT_EQ(pending()->size(), 36000u);
}

// Each file goes through the import and straight through decode_file, so the kind of error the
// user's answer carries can be compared with the decoder's.
TEST_F(VoiceCommands, ImportOfAFileThatCannotBeDecoded) {
    ASSERT_TRUE(write_file(app_.root() / "notes.txt", "Just some text, not audio at all.\n"));
    ASSERT_TRUE(write_file(app_.root() / "noise.mp3", std::string(4096, '\x5a')));
    ASSERT_TRUE(write_file(app_.root() / "empty.wav", ""));
    state().pending_recording.replace(std::vector<float>{0.25f});
    for (const char* name : {"missing.wav", "notes.txt", "noise.mp3", "empty.wav"}) {
        const fs::path path = app_.root() / name;
        dialog_.answer = std::optional<fs::path>(path);
        auto answer = import_recording(state(), dialog_.fn(), mark);
        ASSERT_FALSE(answer) << name;
        auto decoded = decode_file(path);
        ASSERT_FALSE(decoded) << name;
        // The plain cause: the file is not there, or it is none the decoder can read; neither
        // the path nor the decoder's words.
        const bool missing = std::string_view(name) == "missing.wav";
        EXPECT_EQ(decoded.error().kind(), missing ? ErrorKind::missing : ErrorKind::not_audio)
            << name << ": " << decoded.error().chain();
        // The chain is what the user reads, so it must equal these two translated parts exactly; a
        // path or a decoder's phrase in it would fail the comparison.
        EXPECT_EQ(answer.error().chain(),
                  mark("Couldn't read that file") + ": " +
                      mark(missing ? "The file or folder isn't there."
                                   : "The file is damaged or isn't an audio file Tallowby can "
                                     "read."))
            << name;
        EXPECT_EQ(answer.error().kind(), decoded.error().kind()) << name;
        EXPECT_GT(decoded.error().messages().size(), 1u) << "the causes stay for the log";
    }
    EXPECT_EQ(pending(), std::vector<float>{0.25f});
    // One dialog for each of the four names; a failed import doesn't ask again.
    EXPECT_EQ(dialog_.calls, 4);
}

// A file whose samples are not all numbers is refused as damaged, and the pending recording stays.
TEST_F(VoiceCommands, ImportOfAFileWithSamplesThatAreNotNumbers) {
    state().pending_recording.replace(std::vector<float>{0.25f});
    const float kInf = std::numeric_limits<float>::infinity();
    for (float bad : {std::nanf(""), kInf, -kInf}) {
        auto samples = tone(5 * 48000, 48000);
        // Sample 100,000 of 240,000 lies about 2.1 s in, well inside the minute that is kept, so
        // the import can't miss it by cutting.
        samples[100'000] = bad;
        const fs::path path = app_.root() / "damaged-float.wav";
        ASSERT_TRUE(write_file(path, float_wav(samples, 48000)));
        auto decoded = decode_file(path);
        ASSERT_TRUE(decoded);
        // Decoding succeeds and passes the bad value on, so the refusal below has to come from the
        // import's own check.
        ASSERT_FALSE(check_finite(decoded->samples)) << "the decoder keeps " << bad;

        dialog_.answer = std::optional<fs::path>(path);
        auto answer = import_recording(state(), dialog_.fn(), mark);
        ASSERT_FALSE(answer) << bad;
        EXPECT_EQ(answer.error().chain(),
                  mark("Couldn't read that file") + ": " +
                      mark("The file is damaged or isn't an audio file Tallowby can read."))
            << bad;
    }
    EXPECT_EQ(pending(), std::vector<float>{0.25f});
}

TEST_F(VoiceCommands, PendingAudioIsAPlainWavOfTheRecording) {
    auto answer = pending_audio(state(), mark);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), mark("No recording yet."));

    std::vector<float> samples = {0.0f, 0.5f, -1.0f, 2.0f, -0.25f};
    state().pending_recording.replace(samples);
    answer = pending_audio(state(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    // Two samples reach or pass full scale; comparing with wav_bytes holds the command to the same
    // treatment of them, byte for byte.
    auto expected = wav_bytes(samples, 24000);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*answer, *expected);
    ASSERT_EQ(answer->size(), 44u + 2 * samples.size());
    EXPECT_EQ(answer->substr(0, 4), "RIFF");
    std::int16_t second;
    // The header takes 44 bytes and the first sample 2, so the second starts at 46. Copying the
    // bytes avoids reading through a pointer that may not be aligned.
    std::memcpy(&second, answer->data() + 46, 2);
    EXPECT_EQ(second, 16383) << "0.5 × 32767, truncated";
}

// Follows one creation through each place it leaves a mark: the answer, the voice store, the
// cache, the pending recording, and the settings in memory and on disk. The name and transcript
// come in with spaces around them and must be stored without.
TEST_F(VoiceCommands, CreateVoiceMakesItActiveAndConsumesTheRecording) {
    ready();
    state().pending_recording.replace(tone(48000, 24000));
    auto answer = create_voice(state(), "  Ada  ", " Hello there. ", "own", mark);
    ASSERT_TRUE(answer) << answer.error().chain();

    Json meta = parsed(*answer);
    std::vector<std::string> keys;
    for (const auto& [k, v] : meta.items()) keys.push_back(k);
    // The keys are compared as a list, so their order counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created", "transcript", "consent",
                                              "builtin", "category", "summary", "gender"}));
    const std::string id = meta["id"].get<std::string>();
    EXPECT_EQ(meta["name"], "Ada");
    EXPECT_EQ(meta["transcript"], "Hello there.");
    EXPECT_EQ(meta["consent"]["kind"], "own");
    EXPECT_EQ(meta["builtin"], false);
    EXPECT_EQ(meta["category"], "");
    // The answer is the stored record's own text, so what the caller sees and what is kept can't
    // differ.
    EXPECT_EQ(*answer, write_voice_meta_json(*state().voices.meta(id)));

    EXPECT_EQ(state().voice_cache.lock()->count(id), 1u);
    EXPECT_FALSE(pending());
    EXPECT_EQ(state().settings.lock()->active_voice, id);
    EXPECT_EQ(Settings::load(app_.data()).active_voice, id) << "saved in settings.json";
    // The extractor received the whole two-second recording, 48000 samples.
    EXPECT_EQ(qt_fake_extract_samples(), 48000);

    // A second creation with no new recording.
    answer = create_voice(state(), "Ada", "Hello there.", "own", mark);
    // The first creation consumed the recording, so the same call now finds nothing to work from.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), mark("No recording yet."));
    EXPECT_EQ(pending_audio(state(), mark).error().chain(), mark("No recording yet."));
}

// Covers three refusals, by consent, by the extractor and by damaged samples. The recording must
// survive them so that the user can try again without speaking anew.
TEST_F(VoiceCommands, CreateVoiceRefusalsKeepThePendingRecording) {
    ready();
    const std::vector<float> samples = tone(24000, 24000);
    state().pending_recording.replace(samples);
    // Consent is matched exactly: "Own" with a capital is refused although "own" is accepted
    // elsewhere.
    for (const char* consent : {"designed", "", "Own"}) {
        auto answer = create_voice(state(), "Ada", "Hi.", consent, mark);
        ASSERT_FALSE(answer) << consent;
        EXPECT_EQ(answer.error().chain(), "consent is required");
    }
    qt_fake_set_voice_ref(QT_ERR_AUDIO, "too quiet", nullptr, 0, nullptr, 0, 16);
    auto answer = create_voice(state(), "Ada", "Hi.", "permission", mark);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().chain().starts_with("voice extraction failed: "))
        << answer.error().chain();
    EXPECT_EQ(pending(), samples);

    // A recording holding a sample that is not a number is damaged: no voice is made from it.
    std::vector<float> damaged = samples;
    damaged[500] = std::numeric_limits<float>::infinity();
    state().pending_recording.replace(damaged);
    // Counted after the failed extraction above, so an unchanged number shows that the damaged
    // samples never reached the extractor.
    const int extractions = qt_fake_calls("qt_extract_voice_ref");
    answer = create_voice(state(), "Ada", "Hi.", "own", mark);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), "damaged audio (samples that are not numbers)");
    EXPECT_EQ(qt_fake_calls("qt_extract_voice_ref"), extractions);
    EXPECT_EQ(pending()->size(), damaged.size());
    state().pending_recording.replace(samples);

    EXPECT_EQ(pending(), samples);
    // A refusal leaves nothing half made: no stored voice, no cache entry and no active voice.
    EXPECT_TRUE(state().voices.user_voices().empty());
    EXPECT_TRUE(state().voice_cache.lock()->empty());
    EXPECT_FALSE(state().settings.lock()->active_voice);
}

TEST_F(VoiceCommands, CreateVoiceWaitsForTheEngine) {
    state().pending_recording.replace(tone(24000, 24000));
    state().engine_state.replace(EngineDownloading{10, 100});
    int sleeps = 0;
    // The clock is real but the sleep returns at once, so the test drives the waiting. The engine
    // becomes ready during the third sleep, and exactly three sleeps show that create_voice looks
    // again after each.
    EngineWait wait{[] { return std::chrono::steady_clock::now(); },
                    [&](std::chrono::milliseconds) {
                        if (++sleeps == 3) state().engine_state.replace(EngineReady{fake_engine()});
                    }};
    auto answer = create_voice(state(), "Ada", "Hi.", "own", mark, wait);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(sleeps, 3);

    // A failed engine: its message as the answer, unchanged; the recording stays.
    state().pending_recording.replace(tone(24000, 24000));
    // The counter already stands at 3, so the sleep function can't make the engine ready again;
    // the failed state has to end the call.
    state().engine_state.replace(EngineFailed{"no talker"});
    answer = create_voice(state(), "Bo", "Hi.", "own", mark, wait);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), mark("The voice engine failed to load: no talker"));
    EXPECT_TRUE(pending());
}

TEST_F(VoiceCommands, ASettingsSaveFailureStillLeavesTheVoiceMadeAndActive) {
    ready();
    state().pending_recording.replace(tone(24000, 24000));
    // settings.json as a folder with something in it: the rename over it fails.
    fs::create_directories(app_.data() / "settings.json" / "blocker");
    auto answer = create_voice(state(), "Ada", "Hi.", "own", mark);
    // The caller gets an error although the voice exists: it is stored, cached and active in
    // memory, and its recording is used up. Only the saved settings are behind.
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().chain().starts_with("‹")) << answer.error().chain();
    auto voices = state().voices.user_voices();
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(state().settings.lock()->active_voice, voices[0].id);
    EXPECT_EQ(state().voice_cache.lock()->count(voices[0].id), 1u);
    EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace quenlo
