/*
 * Runs the clip check end to end on real audio: speech from espeak-ng is marked with the generator
 * model, exported, and judged by the same detector file the application uses. The suite's setup
 * prepares an unmarked clip and one that carries both the mark and the notice; the tests cut,
 * repeat, mix or re-encode these and compare the verdict, the share, the notice and the error
 * texts. Several expected values come from a detector loaded by the test itself. Failures are
 * checked with a translation that brackets its text, so untranslated words stand out.
 */
#include "apps/studio/src/voices/clip_check.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/stores/models.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/testing/model_server.h"
#include "apps/studio/src/testing/odd_files.h"
#include "platform/system/process.h"
#include "voice-engine/audio.h"
#include "platform/system/files.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// Has to hold both the detector and the generator model. The tests only read from it; those that
// damage or replace a detector do so in directories of their own.
const fs::path kBuildModels = QUENLO_BUILD_MODELS;

// Anything but 0 from the program counts as failure, so the ASSERT_TRUE around a call stops before
// its output file is read.
bool run(const std::vector<std::string>& args) { return platform::run_program(args) == 0; }

// The identity translation, for tests that compare messages in their source wording.
std::string same_text(std::string_view s) { return std::string(s); }

// Marks every translated text, so a test sees which answers went through translation.
std::string marked_text(std::string_view s) { return "<" + std::string(s) + ">"; }

// ASSERT_TRUE needs a function returning void, so a failed decode is recorded with EXPECT_TRUE and
// an empty vector is returned. In the suite's setup the length check that follows then stops the
// run.
std::vector<float> load_24k(const fs::path& file) {
    auto d = decode_file(file);
    EXPECT_TRUE(d) << file;
    return d ? resample(d->samples, d->sample_rate, 24'000) : std::vector<float>{};
}

// Repeats `clip` to exactly `n` samples.
std::vector<float> tiled(const std::vector<float>& clip, std::size_t n) {
    std::vector<float> out(n);
    // `clip` must not be empty when `n` is above 0, as the index is taken modulo its size. Three
    // samples tiled to five give indices 0, 1, 2, 0, 1.
    for (std::size_t i = 0; i < n; ++i) out[i] = clip[i % clip.size()];
    return out;
}

// The 44-byte header of a mono 16-bit PCM WAV whose data chunk holds `data_bytes`.
std::string wav_header(std::uint32_t rate, std::uint32_t data_bytes) {
    // Writes the lowest byte first whatever the host's byte order: 24,000 is 0x5DC0 and becomes C0
    // 5D 00 00.
    auto le32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string h = "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so 44 - 8 = 36 header bytes are added to the
    // data.
    le32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    le32(h, 16);
    // Format 1 (PCM) and one channel. The explicit length 4 is needed because the literal contains
    // zero bytes, at which a plain C string would end.
    h += std::string("\x01\x00\x01\x00", 4);
    le32(h, rate);
    // Bytes per second: a mono 16-bit frame is 2 bytes, so 24,000 Hz gives 48,000.
    le32(h, rate * 2);
    // Two bytes per frame, then 16 bits per sample.
    h += std::string("\x02\x00\x10\x00", 4);
    h += "data";
    le32(h, data_bytes);
    return h;
}

std::string pcm16(std::span<const float> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Uses the engine's own conversion to 16 bits. The bytes are then copied in host order,
        // which is the order WAV wants on a little-endian machine.
        const std::int16_t v = to_pcm16(samples[i]);
        std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
}

// Shares one set of clips and models among the tests, since synthesis and marking are too much
// work to repeat for each. Tests must leave plain.wav, labelled.wav and the detector in models()
// as they are, because later tests read them too; new files go into the same directory under other
// names.
class ClipCheckTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps two runs at the same time out of each other's directory.
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("quenlo-clip-check-" + std::to_string(getpid())));
        fs::create_directories(*dir_ / "models");
        fs::copy_file(kBuildModels / DETECTOR_MODEL_FILE.name,
                      *dir_ / "models" / DETECTOR_MODEL_FILE.name);

        const fs::path plain = *dir_ / "plain.wav";
        ASSERT_TRUE(run({"espeak-ng", "-v", "en", "-w", plain.string(),
                         "A clip made by this program carries a faint mark that a listener "
                         "cannot hear, and every file it saves says that the speech is made by "
                         "a machine."}));
        speech_ = new std::vector<float>(load_24k(plain));
        // More than 2 s at 24 kHz. A later test cuts the marked version from sample 12,000 up to
        // 36,000 without a bounds check, and relies on marking to keep the length.
        ASSERT_GT(speech_->size(), 48'000u);

        auto generator = Watermarker::load(kBuildModels / "audioseal-16bit-generator.onnx");
        ASSERT_TRUE(generator) << generator.error().chain();
        generator_ = new std::shared_ptr<Watermarker>(*generator);
        auto marked = watermark_clip(*generator_, *speech_);
        ASSERT_TRUE(marked);
        marked_ = new std::vector<float>(std::move(*marked));

        // Exporting is what adds the notice; the samples already carry the mark. labelled.wav
        // therefore has both, while plain.wav, straight from espeak-ng, has neither.
        auto wav = export_wav(*marked_, 24'000);
        ASSERT_TRUE(wav);
        ASSERT_TRUE(write_file(*dir_ / "labelled.wav", *wav));
    }
    static void TearDownTestSuite() {
        // With an error code, a failed removal does not throw. dir_ is set first in the setup, and
        // the other pointers may still be null if that stopped early, which delete accepts.
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
        delete speech_;
        delete marked_;
        delete generator_;
    }
    // An address inherited from the environment would otherwise decide where a missing detector is
    // fetched from, and the test without an address would no longer test that.
    void SetUp() override { ::unsetenv("QUENLO_MODEL_URL"); }

    static fs::path models() { return *dir_ / "models"; }
    static Result<ClipCheck> check(const fs::path& clip) {
        return check_clip_job(models(), clip, same_text);
    }

    // Null until SetUpTestSuite fills them and owned by the suite: TearDownTestSuite deletes them.
    static inline fs::path* dir_ = nullptr;
    static inline std::vector<float>* speech_ = nullptr;
    static inline std::vector<float>* marked_ = nullptr;
    static inline std::shared_ptr<Watermarker>* generator_ = nullptr;
};

TEST_F(ClipCheckTest, ExportedClipIsLabelledAndWatermarked) {
    auto r = check(*dir_ / "labelled.wav");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "labelled.wav");
    EXPECT_TRUE(r->watermark) << "share " << r->share;
    EXPECT_GT(r->share, 0.5f);
    EXPECT_TRUE(r->labelled);
}

// Files longer than 256 KiB, so the MP3 tag is found only in the first range and the WAV and M4A
// metadata only in the last.
TEST_F(ClipCheckTest, EveryExportFormatIsLabelled) {
    const std::vector<float> long_clip = tiled(*marked_, 60 * 24'000);
    struct Case {
        std::string file;
        Result<std::string> bytes;
    };
    Case cases[] = {{"long.wav", export_wav(long_clip, 24'000)},
                    {"long.mp3", export_mp3(long_clip)},
                    {"long.m4a", export_m4a(long_clip, Mp4Tags{})}};
    for (auto& c : cases) {
        ASSERT_TRUE(c.bytes) << c.file << ": " << c.bytes.error().chain();
        // Above 524,288 bytes the first and last 256 KiB cannot overlap, so a notice found in one
        // range was not also in reach of the other. The WAV holds 60 x 48,000 = 2,880,000 bytes of
        // samples; the compressed files need about 70 kbit/s to pass.
        ASSERT_GT(c.bytes->size(), 262'144u * 2) << c.file;
        ASSERT_TRUE(write_file(*dir_ / c.file, *c.bytes));
        auto r = check(*dir_ / c.file);
        ASSERT_TRUE(r) << c.file << ": " << r.error().message();
        EXPECT_TRUE(r->labelled) << c.file;
        EXPECT_TRUE(r->watermark) << c.file << ": share " << r->share;
    }
}

TEST_F(ClipCheckTest, ReencodingDropsTheNoticeButNotTheMark) {
    const fs::path flac = *dir_ / "reencoded.flac";
    // FLAC is lossless, so the mark in the samples survives, while `-map_metadata -1` drops the
    // metadata with the notice. `-nostdin` keeps ffmpeg from reading the test's own input.
    ASSERT_TRUE(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                     (*dir_ / "labelled.wav").string(), "-map_metadata", "-1", "-c:a", "flac",
                     flac.string()}));
    auto r = check(flac);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->watermark) << "share " << r->share;
    EXPECT_FALSE(r->labelled);
}

TEST_F(ClipCheckTest, PlainSpeechIsNeither) {
    auto r = check(*dir_ / "plain.wav");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->watermark);
    EXPECT_LT(r->share, 0.5f);
    EXPECT_FALSE(r->labelled);
}

// A clip under the 0.2 s the detector examines is told as too short to check, not as unmarked;
// from 0.2 s on it is checked.
TEST_F(ClipCheckTest, ClipUnderAFifthOfASecondIsTooShortToCheck) {
    struct Case {
        std::size_t samples;
        bool too_short;
    };
    // 4,799 samples at 24 kHz become the 3,200 at 16 kHz that the detector takes at least.
    const Case cases[] = {{4'500, true}, {4'798, true}, {4'799, false}, {24'000, false}};
    // Going from 24 to 16 kHz leaves two thirds of the samples, rounded up: 4,798 gives 3,198.67
    // and so 3,199, one too few, while 4,799 gives 3,199.33 and so 3,200.
    for (const Case& c : cases) {
        const std::vector<float> clip(marked_->begin() + 12'000,
                                      marked_->begin() + 12'000 + static_cast<long>(c.samples));
        auto wav = export_wav(clip, 24'000);
        ASSERT_TRUE(wav);
        const fs::path path = *dir_ / ("short-" + std::to_string(c.samples) + ".wav");
        ASSERT_TRUE(write_file(path, *wav));
        auto r = check(path);
        ASSERT_TRUE(r) << c.samples << ": " << r.error().message();
        EXPECT_EQ(r->too_short, c.too_short) << c.samples;
        if (c.too_short) {
            // The samples do carry the mark, yet the share is 0 and the verdict false. Only
            // too_short tells this answer from that for an unmarked clip.
            EXPECT_EQ(r->share, 0.0f) << c.samples;
            EXPECT_FALSE(r->watermark) << c.samples;
        }
        // The notice is sought in the file's bytes, not in its samples, so it is found however
        // short the clip is.
        EXPECT_TRUE(r->labelled) << c.samples;
    }
}

// Bytes this process has read so far, as the kernel counts them.
std::uint64_t bytes_read_so_far() {
    // The count covers the whole process and includes bytes served from the page cache, so reading
    // a file that was written a moment ago still shows.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A ten-minute clip: unmarked speech for 120 s, marked speech after. The check must decode no
// further than the first 120 s (most of the file is never read) and judge by those alone.
TEST_F(ClipCheckTest, TenMinuteClipIsDecodedAndExaminedOnlyForItsFirst120Seconds) {
    const fs::path path = *dir_ / "ten-minutes.wav";
    constexpr std::size_t kRate = 24'000;
    const std::vector<float> head = tiled(*speech_, 120 * kRate);
    const std::vector<float> tail = tiled(*marked_, 480 * kRate);
    // 600 s at 48,000 bytes per second plus the header: 28,800,044 bytes, which fits the header's
    // 32-bit sizes.
    const std::size_t total_bytes = 44 + (head.size() + tail.size()) * 2;
    // Assembled by hand rather than exported, so the file holds no notice and the labelled check
    // below can expect false.
    ASSERT_TRUE(write_file(path, wav_header(kRate, static_cast<std::uint32_t>(total_bytes - 44)) +
                                     pcm16(head) + pcm16(tail)));
    ASSERT_TRUE(check(*dir_ / "labelled.wav"));  // the detector loaded once before counting

    const std::uint64_t before = bytes_read_so_far();
    auto r = check(path);
    // The limit below is 44 + 6,000,000 + 524,288 + 1,048,576 = 7,572,908 bytes, the last term
    // being slack. Decoding the whole file would read at least 28,800,044.
    const std::uint64_t read = bytes_read_so_far() - before;

    ASSERT_TRUE(r) << r.error().message();
    // The first 125 s, and the first and last 256 KiB where the notice is sought.
    EXPECT_LT(read, 44 + 125 * kRate * 2 + 2 * 256 * 1024 + (1u << 20)) << "decoded past 120 s";
    // 480 of the 600 s are marked, a share of about 0.8. A check of the whole clip would therefore
    // answer true, so false shows that the marked part was left out.
    EXPECT_FALSE(r->watermark) << "share " << r->share;
    EXPECT_LT(r->share, 0.5f);
    EXPECT_FALSE(r->labelled);
}

// Clips that declare odd rates: the check finds what the detector finds in the first 120 s of a
// whole decode and conversion.
TEST_F(ClipCheckTest, OddRatesAreJudgedAsAWholeConversionIs) {
    auto detector = WatermarkDetector::load(models() / DETECTOR_MODEL_FILE.name);
    ASSERT_TRUE(detector) << detector.error().chain();
    struct Case {
        std::uint32_t rate;
        std::vector<float> samples;
    };
    // Both clips last longer than 120 s, so the cut applies to both: 200 samples at 1 Hz are 200
    // s, and the other is 125 s long. The odd rates make the conversion ratio an awkward one.
    const Case cases[] = {
        {1, std::vector<float>(marked_->begin() + 12'000, marked_->begin() + 12'200)},
        {24'001, tiled(*marked_, 125 * 24'001)},
    };
    for (const auto& c : cases) {
        const fs::path clip = *dir_ / ("rate-" + std::to_string(c.rate) + ".wav");
        ASSERT_TRUE(write_wav(clip, c.samples, c.rate));
        auto r = check(clip);
        ASSERT_TRUE(r) << c.rate << ": " << r.error().message();

        auto full = decode_file(clip);
        ASSERT_TRUE(full);
        std::vector<float> at_24k = resample(full->samples, c.rate, 24'000);
        // The minimum keeps resize from padding a shorter clip with zeros, which would lower the
        // expected share.
        at_24k.resize(std::min<std::size_t>(at_24k.size(), 120 * 24'000));
        auto expected = detector->detect(at_24k);
        ASSERT_TRUE(expected) << expected.error().chain();
        // Compared without tolerance: converting only the beginning must lead the detector to the
        // very share that the whole conversion gives.
        EXPECT_EQ(r->share, expected->share) << c.rate;
        // The verdict needs both conditions: all 16 bits of the message matched and more than half
        // of the clip marked.
        EXPECT_EQ(r->watermark, expected->matched_bits == 16 && expected->share > 0.5f) << c.rate;
        EXPECT_FALSE(r->labelled) << c.rate;
    }
}

TEST_F(ClipCheckTest, NoticeIsSoughtOnlyInTheFirstAndLast256KiB) {
    // Silent WAV files of 600,000 bytes at 48 kHz with the notice written into the sample data.
    struct Case {
        std::size_t at;
        bool labelled;
    };
    const std::size_t n = kDigitalSourceType.size();
    // In a 600,000-byte file the ranges are bytes 0 to 262,143 and 337,856 to the end, which
    // leaves 300,000 in neither. Offset 100 lies beyond the 44-byte header, so the file stays a
    // valid WAV. The case at 262,144 - 35 crosses the boundary only while the notice is longer
    // than 35 bytes.
    const std::vector<Case> cases = {
        {100, true},
        {262'144 - n, true},        // ends exactly at the first range's end
        {262'144 - 35, false},      // across the first range's boundary
        {300'000, false},           // between the two ranges
        {600'000 - 262'144, true},  // starts exactly at the last range's start
        {600'000 - n, true},
    };
    for (const auto& c : cases) {
        std::string bytes = wav_header(48'000, 600'000 - 44) + std::string(600'000 - 44, '\0');
        // Replaces `n` bytes by `n` bytes, so the file's length, the sizes in its header and the
        // offsets in the table stay true.
        bytes.replace(c.at, n, kDigitalSourceType);
        const fs::path clip = *dir_ / ("notice-" + std::to_string(c.at) + ".wav");
        ASSERT_TRUE(write_file(clip, bytes));
        auto r = check(clip);
        ASSERT_TRUE(r) << c.at << ": " << r.error().message();
        EXPECT_EQ(r->labelled, c.labelled) << "notice at " << c.at;
    }
}

TEST_F(ClipCheckTest, EveryFailureIsTheMessageTheUserSees) {
    // Files the decoder cannot read are one plain sentence under ours, of their kind: neither
    // the path nor the decoder's words ("Cannot allocate memory", "Invalid argument").
    const fs::path damaged = *dir_ / "damaged.wav";
    // The fixed seed gives the same noise on every run.
    std::mt19937 gen(5);
    std::string noise(20'000, '\0');
    for (char& ch : noise) ch = static_cast<char>(gen());
    // The first four bytes promise a WAV and nothing after them keeps the promise, so recognising
    // the start is not enough to accept the file.
    ASSERT_TRUE(write_file(damaged, "RIFF" + noise));
    const fs::path text = *dir_ / "notes.mp3";
    std::string notes;
    for (int i = 0; i < 200; ++i) notes += "This is a plain text file, not a song.\n";
    ASSERT_TRUE(write_file(text, notes));
    // An M4A cut short inside its headers.
    auto m4a = export_m4a(*speech_, Mp4Tags{});
    ASSERT_TRUE(m4a);
    const fs::path cut = *dir_ / "cut.m4a";
    ASSERT_TRUE(write_file(cut, m4a->substr(0, 200)));
    for (const fs::path& unreadable : {damaged, text, cut}) {
        // With marked_text the expected chain shows two separately translated parts, the outer
        // message and its cause, joined by an untranslated colon.
        auto r = check_clip_job(models(), unreadable, marked_text);
        ASSERT_FALSE(r) << unreadable;
        EXPECT_EQ(r.error().chain(),
                  "<Couldn't read that file>: <The file is damaged or isn't an audio file "
                  "Tallowby can read.>")
            << unreadable;
        EXPECT_EQ(r.error().kind(), ErrorKind::not_audio) << unreadable;
    }

    auto r = check_clip_job(models(), *dir_ / "absent.wav", marked_text);
    ASSERT_FALSE(r);
    // A missing file is told plainly, in the interface language.
    EXPECT_EQ(r.error().chain(), "<Couldn't read that file>: <The file or folder isn't there.>");
    EXPECT_EQ(r.error().kind(), ErrorKind::missing);

    // A detector file of the right length that is no model.
    const fs::path broken = *dir_ / "broken-models";
    // The right length matters: a file of another length would be fetched again, as in the test
    // with one byte missing, and would never reach the loader.
    fs::create_directories(broken);
    ASSERT_TRUE(
        write_file(broken / DETECTOR_MODEL_FILE.name, std::string(DETECTOR_MODEL_FILE.size, 'x')));
    r = check_clip_job(broken, *dir_ / "labelled.wav", marked_text);
    ASSERT_FALSE(r);
    // The engine's words, which no table holds, as they are.
    EXPECT_EQ(r.error().message(),
              "load the watermark detector " + (broken / DETECTOR_MODEL_FILE.name).string());
}

// The detector is kept from one check to the next: checks of different clips in turn each give
// what a freshly loaded detector gives for that clip, to the bit.
TEST_F(ClipCheckTest, RepeatedChecksGiveWhatAFreshDetectorGives) {
    const fs::path plain = *dir_ / "repeat-plain.wav";
    const fs::path marked = *dir_ / "repeat-marked.wav";
    const fs::path longer = *dir_ / "repeat-long.wav";
    ASSERT_TRUE(write_wav(plain, *speech_, 24'000));
    ASSERT_TRUE(write_wav(marked, *marked_, 24'000));
    ASSERT_TRUE(write_wav(longer, tiled(*speech_, 30 * 24'000), 24'000));
    std::vector<std::pair<fs::path, float>> expected;
    for (const fs::path& clip : {plain, marked, longer}) {
        // Loaded anew for each clip, so that no expected value can depend on the clip examined
        // before it.
        auto fresh = WatermarkDetector::load(models() / DETECTOR_MODEL_FILE.name);
        ASSERT_TRUE(fresh) << fresh.error().chain();
        auto d = fresh->detect(load_24k(clip));
        ASSERT_TRUE(d) << d.error().chain();
        expected.emplace_back(clip, d->share);
    }
    // The second round begins with the short plain clip right after the 30 s one, so anything the
    // kept detector retained from a longer input would change the result.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [clip, share] : expected) {
            auto r = check(clip);
            ASSERT_TRUE(r) << r.error().message();
            // Comparing the bit patterns is stricter than comparing floats, for which 0.0 and -0.0
            // are equal.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r->share), std::bit_cast<std::uint32_t>(share))
                << clip << " in round " << round << ": " << r->share << " against " << share;
            EXPECT_EQ(r->watermark, clip == marked) << clip;
        }
    }
}

// A detector file replaced after a check is loaded anew by the next one, not answered from the
// detector kept from the old file.
TEST_F(ClipCheckTest, ReplacedDetectorFileIsLoadedAnew) {
    // A directory of its own, as the detector in it gets overwritten and the one in models() is
    // needed by other tests.
    const fs::path replaced = *dir_ / "replaced-models";
    fs::create_directories(replaced);
    const fs::path model = replaced / DETECTOR_MODEL_FILE.name;
    fs::copy_file(models() / DETECTOR_MODEL_FILE.name, model);
    auto r = check_clip_job(replaced, *dir_ / "labelled.wav", marked_text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->watermark);

    // Path and length stay the same and only the content changes, so a kept detector that was
    // matched by those two alone would still answer here.
    ASSERT_TRUE(write_file(model, std::string(DETECTOR_MODEL_FILE.size, 'x')));
    r = check_clip_job(replaced, *dir_ / "labelled.wav", marked_text);
    ASSERT_FALSE(r) << "answered from the old detector";
    EXPECT_EQ(r.error().message(), "load the watermark detector " + model.string());
}

// All kinds of odd file share one message and one error kind, distinct from `missing` for an
// absent file and `not_audio` for a damaged one.
TEST_F(ClipCheckTest, WhatIsNoRegularFileIsRefusedAtOnce) {
    testing_support::OddFiles odd(*dir_ / "odd", "clip.m4a");
    for (const auto& file : odd.files) {
        auto r = check(file.path);
        ASSERT_FALSE(r) << file.kind;
        EXPECT_EQ(r.error().chain(),
                  "Couldn't read that file: That is a folder or a device, not a file.");
        EXPECT_EQ(r.error().kind(), ErrorKind::not_regular);
    }
    EXPECT_FALSE(odd.freed);
}

TEST_F(ClipCheckTest, MissingDetectorWithoutAnAddressFailsWithTheDownloadText) {
    // With an address built in, the check would try a download instead of failing with this text.
    // The environment variable is already cleared by SetUp.
    if (!DETECTOR_MODEL_FILE.url.empty()) GTEST_SKIP() << "this build names a download address";
    const fs::path empty = *dir_ / "no-models";
    auto r = check_clip_job(empty, *dir_ / "labelled.wav", marked_text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "<Couldn't download the voice model (no download address is set).>");
    // The failed attempt must not leave a file under the detector's name, where a later check
    // would look for it.
    EXPECT_FALSE(fs::exists(empty / DETECTOR_MODEL_FILE.name));
}

TEST_F(ClipCheckTest, DetectorOneByteShortIsFetchedBeforeTheCheck) {
    ModelServer server(kBuildModels);
    ASSERT_NE(server.port(), 0);
    const fs::path fetched = *dir_ / "fetched-models";
    fs::create_directories(fetched);
    auto detector = read_file(kBuildModels / DETECTOR_MODEL_FILE.name);
    ASSERT_TRUE(detector);
    // Dropping the first byte leaves a file one byte under the expected size, which has to count
    // as missing and be downloaded.
    ASSERT_TRUE(write_file(fetched / DETECTOR_MODEL_FILE.name, detector->substr(1)));

    ::setenv("QUENLO_MODEL_URL", (server.base() + "clip/ok/").c_str(), 1);
    auto r = check_clip_job(fetched, *dir_ / "labelled.wav", same_text);
    ::unsetenv("QUENLO_MODEL_URL");
    // The variable is removed before the first assertion on the result, since a failing
    // ASSERT_TRUE returns at once and would leave it set.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->watermark);
    // The short file has been replaced in place by a complete one, so the next check needs no
    // download.
    EXPECT_TRUE(model_file_ok(fetched, DETECTOR_MODEL_FILE));
}

TEST_F(ClipCheckTest, CommandTakesTheDialogsChoice) {
    int dialogs = 0;
    FileFilter seen;
    // The lambda captures this by reference, so assigning to it sets what the next dialog returns:
    // a path, an empty optional for a cancelled dialog, or an error.
    std::expected<std::optional<fs::path>, Error> answer = *dir_ / "labelled.wav";
    const OpenDialog dialog = [&](const FileFilter& f) {
        ++dialogs;
        seen = f;
        return answer;
    };

    auto r = check_clip(models(), dialog, same_text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(seen.use, FileUse::clip);
    // Only the text around the share is compared, because its digits depend on the model's output.
    EXPECT_TRUE(r->starts_with(R"({"name":"labelled.wav","watermark":true,"share":)")) << *r;
    EXPECT_TRUE(r->ends_with(R"(,"labelled":true,"too_short":false})")) << *r;

    answer = std::optional<fs::path>();
    r = check_clip(models(), dialog, marked_text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "null");
    // The filter's name is shown to the user and so goes through translation; the extensions do
    // not.
    EXPECT_EQ(seen.name, "<Audio>");
    EXPECT_EQ(seen.extensions,
              (std::vector<std::string>{"m4a", "m4b", "mp3", "wav", "aac", "flac", "ogg"}));

    answer = std::unexpected(Error("not a local file").context("The item is not a file."));
    r = check_clip(models(), dialog, marked_text);
    ASSERT_FALSE(r);
    // message() gives the added context, not the cause below it. The missing brackets show that
    // the dialog's error is passed on without another translation.
    EXPECT_EQ(r.error().message(), "The item is not a file.");

    answer = std::optional(*dir_ / "plain.wav");
    r = check_clip(models(), dialog, same_text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->starts_with(R"({"name":"plain.wav","watermark":false,)")) << *r;
    // Four commands, four dialogs: neither the cancelled nor the failed one is asked again.
    EXPECT_EQ(dialogs, 4);
}

TEST(ClipCheckJson, KeysInOrderWithTheShortestShare) {
    // Quotes in the name must be escaped. 0.75 is exact in binary, so its shortest form has just
    // these digits; too_short is left to its default, false.
    EXPECT_EQ(json_text(write_clip_check_json, ClipCheck{"a \"b\".wav", true, 0.75f, false}),
              R"({"name":"a \"b\".wav","watermark":true,"share":0.75,"labelled":false,)"
              R"("too_short":false})");
    EXPECT_EQ(json_text(write_clip_check_json, ClipCheck{"", false, 0.0f, true, true}),
              R"({"name":"","watermark":false,"share":0.0,"labelled":true,"too_short":true})");
    // JSON has no NaN, so such a share is written as null and the text stays parseable.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(json_text(write_clip_check_json, ClipCheck{"a.m4a", true, nan, false}),
              R"({"name":"a.m4a","watermark":true,"share":null,"labelled":false,)"
              R"("too_short":false})");
}

// A minute of speech whose later part is marked: the check finds the mark when it covers more than
// half of the clip, and the share tells how much of it does.
TEST_F(ClipCheckTest, LongClipIsJudgedByHowMuchOfItCarriesTheMark) {
    constexpr std::size_t kLength = 60 * 24'000;
    const std::vector<float> plain = tiled(*speech_, kLength);
    auto marked = watermark_clip(*generator_, plain);
    ASSERT_TRUE(marked);
    struct Case {
        double marked_from;  // as a fraction of the clip
        bool watermark;
    };
    // Marking from 0.3 on starts at sample 432,000 of 1,440,000 and leaves a share of 0.7, above
    // half; from 0.6 on it is 0.4, below. At 1.0 nothing is copied and the clip stays plain.
    for (const Case c : {Case{0.0, true}, Case{0.3, true}, Case{0.6, false}, Case{1.0, false}}) {
        SCOPED_TRACE(c.marked_from);
        std::vector<float> clip = plain;
        const auto from = static_cast<std::ptrdiff_t>(c.marked_from * double(kLength));
        // Marked samples go to the same positions they had in the fully marked clip, so the speech
        // runs on unbroken and only the mark sets in at `from`. The marked clip must not be longer
        // than the plain one, or the copy would run past the end.
        std::copy(marked->begin() + from, marked->end(), clip.begin() + from);
        const fs::path file = *dir_ / ("partly-marked-" + std::to_string(from) + ".wav");
        ASSERT_TRUE(write_wav(file, clip, 24'000));
        auto r = check(file);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->watermark, c.watermark) << "share " << r->share;
        // The tolerance of 0.05 is 3 s of the minute, room for the detector to be unsure near the
        // place where the mark begins.
        EXPECT_NEAR(r->share, 1.0 - c.marked_from, 0.05);
    }
}

}  // namespace
}  // namespace quenlo
