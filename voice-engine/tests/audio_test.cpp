/*
 * Checks audio decoding, resampling and WAV writing against signals whose right answer is known in
 * advance. Encoded inputs are made by ffmpeg in one temporary folder shared by the whole process
 * and found there by name, so a name must stand for one set of arguments. Decoded audio is judged
 * by its length, level, frequency and distance from the ideal sine. Resampled audio is compared
 * with a slow, literal evaluation of the windowed-sinc formula, with prefixes of itself and with
 * stored digests. WAV output is compared byte for byte between the file, memory and piecewise
 * routes, and partly read back through the decoder.
 */
#include "voice-engine/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/system/process.h"
#include "base/tests/signal_measures.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using testing_support::frequency;
using testing_support::rms;
constexpr double kPi = std::numbers::pi;

// A private folder for one test process, removed when it ends; fixtures are made in it on first
// use.
class WorkDir {
  public:
    // mkdtemp writes the chosen name over the XXXXXX inside the string's own buffer, so after the
    // call `pattern` is the real path. No fixture can be made without the folder, so a failure
    // here stops the process.
    WorkDir() {
        std::string pattern = (fs::path(testing::TempDir()) / "quenlo-audio-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // which would end the process from inside a destructor.
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The local static is built on the first call and destroyed at normal process exit, so the folder
// and the returned reference outlive every test.
const fs::path& work_dir() {
    static const WorkDir dir;
    return dir.path();
}

// Makes `name` in the work folder with ffmpeg, once; `args` are the inputs and options before the
// output file.
fs::path make(const std::string& name, std::vector<std::string> args) {
    // The cache looks at the name alone: a second call with the same name and other arguments gets
    // the first file back. A failed ffmpeg run marks the test as failed but still returns the
    // path, so the caller's decode then fails too.
    fs::path out = work_dir() / name;
    if (fs::exists(out)) return out;
    std::vector<std::string> cmd = {"ffmpeg",    "-nostdin", "-hide_banner",
                                    "-loglevel", "error",    "-y"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(out.string());
    if (platform::run_program(cmd) != 0) ADD_FAILURE() << "ffmpeg could not make " << name;
    return out;
}

// One second of stereo: left a 1 kHz sine at amplitude 0.5, right silence.
std::vector<std::string> stereo_sine(std::uint32_t rate, double seconds = 1.0) {
    // aevalsrc takes one expression per channel, split by `|`, so the constant 0 is the silent
    // right channel. The rate goes into the source itself, so no resampling happens unless the
    // codec options add -ar.
    return {"-f", "lavfi", "-i",
            "aevalsrc=0.5*sin(2*PI*1000*t)|0:s=" + std::to_string(rate) +
                ":d=" + std::to_string(seconds)};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read as soon as this returns. An existing file is emptied first.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Leaves out a tenth at each end, where encoder padding or a kernel cut by the edge of the input
// distorts the signal: 24,000 samples give 2,400 up to 21,600. The span points into `x`, so the
// vector must outlive it.
std::span<const float> middle(const std::vector<float>& x) {
    return std::span<const float>(x).subspan(x.size() / 10, x.size() * 8 / 10);
}

// ---- decoding: every container and codec ----

struct FormatCase {
    // Also the name of the fixture and, with the dot replaced, of the test, so it must be unique
    // in the table. Its extension picks ffmpeg's container unless the codec options hold -f.
    std::string file;
    std::vector<std::string> codec;  // output options
    // Both the rate of the generated sine and the rate the decoder must report, so a row that sets
    // -ar needs the same number here.
    std::uint32_t rate;
    float max_error;  // lossless formats: largest distance from the ideal mono sine; 0 = lossy
};

// The test framework prints a parameter through this operator, so a failure shows the file name
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.file; }

class DecodeFormats : public testing::TestWithParam<FormatCase> {};

// Runs once per row of the table below: it encodes the stereo sine with the row's options, decodes
// it, and compares the mono result with the sine that averaging the two channels should give.
TEST_P(DecodeFormats, GivesTheLeftSineAtHalfAmplitude) {
    const FormatCase& c = GetParam();
    std::vector<std::string> args = stereo_sine(c.rate);
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    auto decoded = decode_file(make(c.file, args));
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->sample_rate, c.rate);
    const auto& x = decoded->samples;
    // The mono mix is the mean of both channels, (0.5 + 0) / 2 = 0.25 at the peak, and a sine's
    // rms is its peak over √2, here about 0.177.
    const double expected_rms = 0.25 / std::sqrt(2.0);
    // A lossless row must return exactly one second of samples, each close to the ideal sine at
    // the same index, so a shift by even one sample is caught. A lossy row is held to its level
    // and approximate length.
    if (c.max_error > 0) {
        ASSERT_EQ(x.size(), c.rate);
        float worst = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            double ideal = 0.25 * std::sin(2 * kPi * 1000.0 * static_cast<double>(i) / c.rate);
            worst = std::max(worst, static_cast<float>(std::fabs(x[i] - ideal)));
        }
        EXPECT_LE(worst, c.max_error);
    } else {
        // Encoder delay and padding change the length a little.
        EXPECT_NEAR(static_cast<double>(x.size()), c.rate, 3000.0);
        // The padded ends are left out of the measurement because they would pull the level down.
        EXPECT_NEAR(rms(middle(x)), expected_rms, 0.1 * expected_rms);
    }
    EXPECT_NEAR(frequency(middle(x), c.rate), 1000.0, 5.0);
}

// One step of a 16-bit sample. Averaging with the silent channel halves the left channel's
// rounding error as well, so a correct decode stays inside one step.
const float kS16 = 1.0f / 32768;
INSTANTIATE_TEST_SUITE_P(
    Containers, DecodeFormats,
    testing::Values(FormatCase{"u8.wav", {"-c:a", "pcm_u8"}, 48000, 1.0f / 128},
                    FormatCase{"s16.wav", {"-c:a", "pcm_s16le"}, 48000, kS16},
                    FormatCase{"s24.wav", {"-c:a", "pcm_s24le"}, 48000, 1e-6f},
                    FormatCase{"s32.wav", {"-c:a", "pcm_s32le"}, 48000, 1e-6f},
                    FormatCase{"f32.wav", {"-c:a", "pcm_f32le"}, 48000, 1e-6f},
                    FormatCase{"f64.wav", {"-c:a", "pcm_f64le"}, 44100, 1e-6f},
                    FormatCase{"alaw.wav", {"-c:a", "pcm_alaw", "-ar", "8000"}, 8000, 0.01f},
                    FormatCase{"mulaw.wav", {"-c:a", "pcm_mulaw", "-ar", "8000"}, 8000, 0.01f},
                    FormatCase{"msadpcm.wav", {"-c:a", "adpcm_ms"}, 48000, 0},
                    FormatCase{"imaadpcm.wav", {"-c:a", "adpcm_ima_wav"}, 48000, 0},
                    FormatCase{"s16.w64", {"-c:a", "pcm_s16le"}, 22050, kS16},
                    FormatCase{"s16be.aiff", {"-c:a", "pcm_s16be"}, 44100, kS16},
                    FormatCase{"s24be.aiff", {"-c:a", "pcm_s24be"}, 44100, 1e-6f},
                    FormatCase{"f32be.caf", {"-c:a", "pcm_f32be"}, 44100, 1e-6f},
                    FormatCase{"alac.caf", {"-c:a", "alac", "-sample_fmt", "s16p"}, 44100, kS16},
                    FormatCase{"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}, 48000, 0},
                    FormatCase{"aac.m4b", {"-c:a", "aac", "-f", "ipod"}, 24000, 0},
                    FormatCase{"aac.mp4", {"-c:a", "aac"}, 44100, 0},
                    FormatCase{"alac.m4a", {"-c:a", "alac", "-sample_fmt", "s16p"}, 48000, kS16},
                    FormatCase{"alac.mov", {"-c:a", "alac", "-sample_fmt", "s32p"}, 48000, 1e-6f},
                    FormatCase{"s16.mka", {"-c:a", "pcm_s16le"}, 32000, kS16},
                    FormatCase{"vorbis.webm", {"-c:a", "libvorbis"}, 48000, 0},
                    FormatCase{"vorbis.ogg", {"-c:a", "libvorbis"}, 44100, 0},
                    FormatCase{"s16.flac", {"-c:a", "flac"}, 44100, kS16},
                    FormatCase{"s24.flac", {"-c:a", "flac", "-sample_fmt", "s32"}, 96000, 1e-6f},
                    FormatCase{"lame.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100, 0},
                    FormatCase{"layer2.mp2", {"-c:a", "mp2", "-b:a", "192k"}, 48000, 0},
                    FormatCase{"adts.aac", {"-c:a", "aac", "-f", "adts"}, 48000, 0}),
    [](const auto& info) {
        // Parameterised test names may not contain a dot, so s16.wav becomes s16_wav. Keeping the
        // extension keeps s16.wav, s16.w64, s16.mka and s16.flac apart.
        std::string name = info.param.file;
        std::ranges::replace(name, '.', '_');
        return name;
    });

// The four streams are a subtitle, a video, a 1 kHz tone at 16 kHz for 1 s and a 300 Hz tone at
// 22.05 kHz for 2 s, in that order. The two tones differ in rate, length, pitch and level, so each
// check below tells whether the right one was taken.
TEST(Decode, TakesTheFirstAudioTrackAndIgnoresTheOthers) {
    const fs::path subs = work_dir() / "subs.srt";
    write_bytes(subs, "1\n00:00:00,000 --> 00:00:00,500\nhello\n");
    auto path = make("tracks.mkv", {"-i",   subs.string(),
                                    "-f",   "lavfi",
                                    "-i",   "testsrc=d=1:s=64x48:r=10",
                                    "-f",   "lavfi",
                                    "-i",   "aevalsrc=0.5*sin(2*PI*1000*t):s=16000:d=1",
                                    "-f",   "lavfi",
                                    "-i",   "aevalsrc=0.9*sin(2*PI*300*t):s=22050:d=2",
                                    "-map", "0",
                                    "-map", "1",
                                    "-map", "2",
                                    "-map", "3",
                                    "-c:v", "mpeg4",
                                    "-c:a", "pcm_s16le",
                                    "-c:s", "srt"});
    auto decoded = decode_file(path);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_EQ(decoded->samples.size(), 16000u);
    EXPECT_NEAR(frequency(decoded->samples, 16000), 1000.0, 5.0);
    // This source is mono, so nothing is averaged away and the full 0.5 amplitude remains, unlike
    // the stereo fixtures.
    EXPECT_NEAR(rms(decoded->samples), 0.5 / std::sqrt(2.0), 0.01);
}

// Sets the first float of a given element id in a file to 0 (a track that declares no rate).
fs::path zero_rate(const std::string& source, const std::string& name, const std::string& marker,
                   std::size_t skip, std::size_t width) {
    // `skip` is counted from the start of the marker to the value and `width` is the value's size.
    // The zeros replace the same number of bytes, so the sizes and offsets stored in the container
    // still hold. Eight zero bytes are the double 0.0 in either byte order.
    std::string bytes = read_bytes(source);
    std::size_t at = bytes.find(marker);
    // If the marker is missing the test is marked as failed, and the copy is written unchanged,
    // since replacing at npos would throw.
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos) bytes.replace(at + skip, width, std::string(width, '\0'));
    fs::path out = work_dir() / name;
    write_bytes(out, bytes);
    return out;
}

// One broken input and the error it must give. `make` is a function, so the fixture is built when
// the loop reaches the case and not when the table is set up.
struct BadInput {
    std::string label;
    std::function<fs::path()> make;
    std::string message;                    // the outermost message; "{}" stands for the path
    std::string cause;                      // a text the chain must hold after it, or empty
    ErrorKind kind = ErrorKind::not_audio;  // a file the decoder cannot read, unless the system's
};

TEST(Decode, BadInputGivesItsError) {
    const std::vector<BadInput> cases = {
        {"missing path", [] { return work_dir() / "nothing-here.wav"; }, "open {}",
         "No such file or directory", ErrorKind::missing},
        {"folder",
         [] {
             fs::create_directories(work_dir() / "folder.wav");
             return work_dir() / "folder.wav";
         },
         "open {}", "Is a directory", ErrorKind::not_regular},
        {"zero bytes",
         [] {
             write_bytes(work_dir() / "empty.wav", "");
             return work_dir() / "empty.wav";
         },
         "unrecognised audio format: {}", ""},
        {"text renamed .mp3",
         [] {
             std::string text;
             for (int i = 0; i < 200; ++i) text += "This is a plain text file, not a song.\n";
             write_bytes(work_dir() / "notes.mp3", text);
             return work_dir() / "notes.mp3";
         },
         "unrecognised audio format: {}", ""},
        {"playlist",
         [] {
             // The playlist is well formed and names another local file. The expected error is
             // about the playlist itself, which must be refused as a container.
             write_bytes(work_dir() / "list.m3u8",
                         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/hostname\n"
                         "#EXT-X-ENDLIST\n");
             return work_dir() / "list.m3u8";
         },
         "unrecognised audio format: {}", "not an audio container"},
        {"video only",
         [] {
             return make("video.mkv",
                         {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10", "-c:v", "mpeg4"});
         },
         "no audio track", ""},
        {"subtitles only",
         [] {
             const fs::path subs = work_dir() / "only.srt";
             write_bytes(subs, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
             return make("subtitles.mkv", {"-i", subs.string(), "-c:s", "srt"});
         },
         "no audio track", ""},
        {"matroska track of rate 0",
         [] {
             // The unpatched file is an ordinary 8 kHz recording, so the zeroed rate is the one
             // thing the decoder can object to.
             auto src =
                 make("rate.mka", {"-f", "lavfi", "-i", "sine=d=0.2:r=8000", "-c:a", "pcm_s16le"});
             // SamplingFrequency: id 0xB5, size 8, a big-endian double.
             return zero_rate(src, "rate0.mka", "\xB5\x88", 2, 8);
         },
         "unknown sample rate", ""},
        {"caf track of rate 0",
         [] {
             // The marker's 4 bytes and the chunk's 8-byte size come before the rate, which gives
             // the skip of 12.
             auto src =
                 make("rate.caf", {"-f", "lavfi", "-i", "sine=d=0.2:r=8000", "-c:a", "pcm_s16le"});
             // The desc chunk starts with the rate as a big-endian double.
             return zero_rate(src, "rate0.caf", "desc", 12, 8);
         },
         "unknown sample rate", ""},
    };
    for (const auto& c : cases) {
        const fs::path path = c.make();
        auto decoded = decode_file(path);
        ASSERT_FALSE(decoded) << c.label;
        // The path is known only after make() has run, so the placeholder is filled in here.
        // Messages without {} are compared as they stand.
        std::string expected = c.message;
        if (auto at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, path.string());
        EXPECT_EQ(decoded.error().message(), expected) << c.label;
        EXPECT_EQ(decoded.error().kind(), c.kind) << c.label << ": " << decoded.error().chain();
        // The kind explains every message the decoder gave; the outer one names the file.
        if (c.kind == ErrorKind::not_audio) {
            // kind_covers() counts the messages in the chain that the error kind accounts for.
            // When the outer message names the file it is one more than those: a chain of three
            // must have two covered. "no audio track" and "unknown sample rate" belong to the kind
            // themselves, so there the two counts are equal.
            EXPECT_EQ(
                decoded.error().kind_covers() +
                    (c.message == "no audio track" || c.message == "unknown sample rate" ? 0 : 1),
                decoded.error().messages().size())
                << c.label << ": " << decoded.error().chain();
        }
        if (!c.cause.empty()) {
            // The cause may sit at any depth, so the whole chain is searched, not just the outer
            // message.
            EXPECT_NE(decoded.error().chain().find(c.cause), std::string::npos)
                << c.label << ": " << decoded.error().chain();
        }
    }
}

// A truncated or damaged file decodes what it can and never fails.
TEST(Decode, TruncatedAndDamagedFilesDecodeWhatTheyHold) {
    struct Case {
        std::string file;
        std::vector<std::string> codec;
    };
    // For the m4a, +faststart puts the index ahead of the audio. At its usual place at the end it
    // would be lost with the second half, and nothing could be decoded.
    const std::vector<Case> cases = {
        {"cut.wav", {"-c:a", "pcm_s16le"}},
        {"cut.flac", {"-c:a", "flac"}},
        {"cut.mp3", {"-c:a", "libmp3lame"}},
        {"cut.ogg", {"-c:a", "libvorbis"}},
        {"cut.aac", {"-c:a", "aac", "-f", "adts"}},
        {"cut.mka", {"-c:a", "pcm_s16le"}},
        {"cut.caf", {"-c:a", "pcm_s16be"}},
        {"cut.m4a", {"-c:a", "aac", "-movflags", "+faststart"}},
    };
    // The fixed seed makes the damage the same bytes on each run. The generator is shared by the
    // cases, so adding or reordering one changes the damage done to those after it.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        auto args = stereo_sine(48000, 4.0);
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        const fs::path whole = make(c.file, args);
        auto full = decode_file(whole);
        ASSERT_TRUE(full) << c.file << ": " << full.error().chain();
        const std::string bytes = read_bytes(whole);
        const double n = static_cast<double>(full->samples.size());

        const fs::path cut = work_dir() / ("half-" + c.file);
        // Half the bytes need not be half the audio, because headers and varying frame sizes shift
        // the share. The limits are therefore wide: for 192,000 samples, more than 19,200 and
        // fewer than 172,800.
        write_bytes(cut, bytes.substr(0, bytes.size() / 2));
        auto half = decode_file(cut);
        ASSERT_TRUE(half) << c.file << ": " << half.error().chain();
        EXPECT_GT(half->samples.size(), 0.1 * n) << c.file;
        EXPECT_LT(half->samples.size(), 0.9 * n) << c.file;
        // What was decoded before the cut is the start of the whole decode.
        const std::size_t settled = half->samples.size() / 2;
        // The comparison is exact but stops halfway through the cut decode, because the last
        // frames before a cut can come out differently from those of the whole file.
        EXPECT_TRUE(std::equal(half->samples.begin(), half->samples.begin() + settled,
                               full->samples.begin()))
            << c.file;

        std::string damaged = bytes;
        // Overwrites the bytes from 40% to 50% of the file; each draw is narrowed to its low 8
        // bits. The headers at the front and the second half stay intact.
        for (std::size_t i = bytes.size() * 4 / 10; i < bytes.size() * 5 / 10; ++i)
            damaged[i] = static_cast<char>(rng());
        const fs::path broken = work_dir() / ("damaged-" + c.file);
        write_bytes(broken, damaged);
        auto mended = decode_file(broken);
        ASSERT_TRUE(mended) << c.file << ": " << mended.error().chain();
        // The first 40% of the bytes are untouched, so a decoder that keeps what came before the
        // damage passes the 30% mark with some margin.
        EXPECT_GT(mended->samples.size(), 0.3 * n) << c.file;
    }
}

// The pitch rises from 440 Hz at the start to 5,720 Hz at 6 s, so the signal does not repeat and a
// misplaced sample shows. The prefix is counted in output samples at 24 kHz, while the decoded
// audio stays at the file's own 44.1 kHz.
TEST(Decode, PrefixSettlesTheKeptStartOfTheResampledAudio) {
    const fs::path path =
        make("long.wav", {"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*440*t*(1+t)):s=44100:d=6",
                          "-c:a", "pcm_s16le"});
    auto full = decode_file(path);
    ASSERT_TRUE(full);
    for (std::size_t keep : {1u, 24000u, 48000u}) {
        auto part = decode_file_prefix(path, 24000, keep);
        ASSERT_TRUE(part) << part.error().chain();
        EXPECT_EQ(part->sample_rate, 44100u);
        // Shows that decoding stopped early. The largest `keep`, 48,000 outputs, needs 88,200
        // input samples plus about 62 for the kernel's reach, well below half the file's 264,600.
        EXPECT_LT(part->samples.size(), full->samples.size() / 2) << keep;
        auto a = resample(full->samples, 44100, 24000);
        auto b = resample(part->samples, 44100, 24000);
        // Guards the comparison below, which would read past the end of `b` if the prefix came out
        // short.
        ASSERT_GE(b.size(), keep);
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep), a.begin()))
            << keep;
    }
    // A file shorter than the cut decodes whole.
    auto all = decode_file_prefix(path, 24000, 10'000'000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->samples, full->samples);
}

// ---- resampling ----

// Output i of the windowed-sinc conversion evaluated literally: one sine and two cosines per tap,
// the taps summed in order.
float reference_at(std::span<const float> x, std::uint32_t from, std::uint32_t to, std::size_t i) {
    // `fc` is the cut-off as a fraction of the input's Nyquist frequency, 5% below the lower of
    // the two rates' limits, and `w` is the kernel's half width in input samples. For 48000 to
    // 24000: r = 0.5, fc = 0.475, w ≈ 67.4. Output 100 then sits at t = 200 and sums inputs 133 to
    // 267, 135 taps.
    const double r = static_cast<double>(to) / from;
    const double fc = 0.95 * std::min(r, 1.0);
    const double w = 32.0 / fc;
    const auto n = static_cast<std::int64_t>(x.size());
    const double t = static_cast<double>(i) / r;
    const auto first = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(t - w)), 0);
    const auto last = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(t + w)), n - 1);
    // No input sample lies within the kernel's reach, so the output is silence.
    if (first > last || first >= n) return 0.0f;
    double sum = 0;
    for (std::int64_t k = first; k <= last; ++k) {
        const double d = static_cast<double>(k) - t;
        // At d = 0 the quotient would be 0 / 0, which is not a number; the limit there is 1.
        const double sinc = d == 0 ? 1.0 : std::sin(kPi * (fc * d)) / (kPi * (fc * d));
        // A Blackman window: 0.42 + 0.5 + 0.08 = 1 at the centre and 0.42 − 0.5 + 0.08 = 0 at d =
        // ±w, so the kernel fades to nothing where the taps stop.
        const double win = 0.42 + 0.5 * std::cos(kPi * d / w) + 0.08 * std::cos(2 * kPi * d / w);
        // The factor `fc` brings the gain in the pass band to 1, since a sinc stretched by 1 / fc
        // has an area of 1 / fc. The sum stays in double and is rounded to float once, at the end.
        sum += x[static_cast<std::size_t>(k)] * fc * sinc * win;
    }
    return static_cast<float>(sum);
}

std::vector<float> reference_resample(std::span<const float> x, std::uint32_t from,
                                      std::uint32_t to) {
    // Empty input and equal rates bypass the formula. Equal rates must give a plain copy, whereas
    // the kernel's cut-off of 0.95 would alter the samples.
    if (x.empty()) return {};
    if (from == to) return {x.begin(), x.end()};
    const double r = static_cast<double>(to) / from;
    std::vector<float> out(static_cast<std::size_t>(std::round(static_cast<double>(x.size()) * r)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = reference_at(x, from, to, i);
    return out;
}

// Distance in units in the last place between two finite floats.
std::int64_t ulps(float a, float b) {
    // Maps a float's bits to integers in the same order as the floats, so neighbouring floats
    // differ by 1. Negative values become minus their magnitude bits: both zeros map to 0, and the
    // smallest values either side of zero map to 1 and −1. With 64 bits the subtraction cannot
    // overflow.
    auto ordered = [](float f) {
        auto bits = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(f));
        return bits < 0 ? -(bits & 0x7fffffff) : bits;
    };
    return std::llabs(ordered(a) - ordered(b));
}

// Noise plus a tone: every tap carries weight.
std::vector<float> noisy_tone(std::size_t n, std::uint32_t rate, unsigned seed) {
    // One draw per sample in index order, so the same length, rate and seed give the same signal.
    // The stored digests further down rest on this: changing the formula or the order of the draws
    // changes them. Samples stay within ±0.9.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.5f * noise(rng) +
               0.4f * static_cast<float>(std::sin(2 * kPi * 440.0 * static_cast<double>(i) / rate));
    return x;
}

TEST(Resample, LengthsFollowTheRatio) {
    struct Case {
        std::size_t n;
        std::uint32_t from, to;
        std::size_t expected;
    };
    // The length is n × to / from, rounded: 3 samples from 44100 to 24000 give 1.63, so 2. A rate
    // of 0 on either side gives an empty result, not a division by zero.
    for (const auto& c : std::vector<Case>{{48000, 48000, 24000, 24000},
                                           {1000, 16000, 24000, 1500},
                                           {3, 44100, 24000, 2},
                                           {1, 8000, 24000, 3},
                                           {0, 44100, 24000, 0},
                                           {0, 24000, 24000, 0},
                                           {100, 0, 24000, 0},
                                           {100, 44100, 0, 0}}) {
        std::vector<float> x(c.n, 0.25f);
        EXPECT_EQ(resample(x, c.from, c.to).size(), c.expected)
            << c.n << " samples " << c.from << " -> " << c.to;
    }
    std::vector<float> x = {0.5f, -1.0f, 2.0f, std::nanf("")};
    auto same = resample(x, 24000, 24000);
    ASSERT_EQ(same.size(), x.size());
    // Compared as bytes because a NaN never equals itself, and because equal rates must return
    // even out-of-range samples unchanged.
    EXPECT_EQ(std::memcmp(same.data(), x.data(), x.size() * sizeof(float)), 0);
}

TEST(Resample, EqualsTheDirectFormulaWithinOneUlp) {
    // The position of an output between two inputs repeats after to / gcd(from, to) outputs: after
    // 80 for 44100, and after the full 24,000 for 24007, 24001 and 47999, which share no factor
    // with 24000. The list covers short cycles and long ones, as well as rates below and above the
    // target.
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {
        {48000, 24000}, {44100, 24000}, {16000, 24000}, {22050, 24000}, {8000, 24000},
        {96000, 24000}, {11025, 24000}, {32000, 24000}, {24000, 44100}, {24007, 24000},
        {24001, 24000}, {1, 24000},     {3, 24000},     {47999, 24000}, {192000, 24000}};
    for (auto [from, to] : rates) {
        // 0.4 s, at least a few samples: outputs near both ends see a cut kernel.
        const auto x = noisy_tone(std::max<std::size_t>(from * 2 / 5, 5), from, 11);
        const auto got = resample(x, from, to);
        const auto want = reference_resample(x, from, to);
        ASSERT_EQ(got.size(), want.size()) << from << " -> " << to;
        std::int64_t worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, ulps(got[i], want[i]));
        EXPECT_LE(worst, 1) << from << " -> " << to;
    }
    // Rates so high that the kernel reaches far past a short input: a few outputs, each summing
    // most of the input.
    for (std::uint32_t from : {48'000'000u, 2'000'000'011u}) {
        const auto x = noisy_tone(100'000, from, 13);
        const auto got = resample(x, from, 24000);
        const auto want = reference_resample(x, from, 24000);
        ASSERT_EQ(got.size(), want.size()) << from;
        // Without this an empty result on both sides would let the loop below pass without
        // checking anything.
        ASSERT_FALSE(got.empty()) << from;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_LE(ulps(got[i], want[i]), 1) << from << " at " << i;
    }
}

// A minute of output, as an import keeps: the formula places output i at i / r, a rounded
// quotient that strays from the exact position more the further in it lies, and the result must
// follow it there too. Checked at the start, the end and a spread of outputs between.
TEST(Resample, FollowsTheFormulaToTheEndOfAMinute) {
    const std::uint32_t rates[] = {48000, 44100, 22050, 8000, 24001, 1};
    for (std::uint32_t from : rates) {
        // The size_t factor makes the product wide. The lowest rate gives just 60 input samples
        // for the same 1,440,000 outputs.
        const auto x = noisy_tone(from * std::size_t{60}, from, 5);
        const auto got = resample(x, from, 24000);
        ASSERT_EQ(got.size(), 1'440'000u) << from;
        std::vector<std::size_t> at;
        // Takes the first and last 1,000 outputs; the loop after it adds 3,000 random ones from a
        // fixed seed. The reference costs three trigonometric calls per tap, so 5,000 places are
        // checked instead of 1,440,000.
        for (std::size_t i = 0; i < 1000; ++i) at.insert(at.end(), {i, got.size() - 1 - i});
        std::mt19937 rng(from);
        std::uniform_int_distribution<std::size_t> any(0, got.size() - 1);
        for (int k = 0; k < 3000; ++k) at.push_back(any(rng));
        std::int64_t worst = 0;
        for (std::size_t i : at)
            worst = std::max(worst, ulps(got[i], reference_at(x, from, 24000, i)));
        EXPECT_LE(worst, 1) << from;
    }
}

// Only the outputs asked for are made, from the input that settles them.
TEST(Resample, PrefixIsTheStartOfTheWholeConversion) {
    for (std::uint32_t from : {48000u, 44100u, 24001u, 8000u, 1u}) {
        auto x = noisy_tone(from * std::size_t{3}, from, 3);
        const auto whole = resample(x, from, 24000);
        for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{1000},
                                 whole.size() / 2, whole.size(), whole.size() + 7}) {
            // May exceed the input's length when `keep` goes up to or past the end; the poisoning
            // loop then does nothing.
            const std::size_t needed = resample_input_needed(from, 24000, keep);
            // Input past what the kept outputs need is poison: it must not be read.
            std::vector<float> poisoned = x;
            // A NaN spreads through any sum it enters and never compares equal, so reading one
            // poisoned sample makes the comparison below fail.
            for (std::size_t k = needed; k < poisoned.size(); ++k) poisoned[k] = std::nanf("");
            const auto part = resample_prefix(poisoned, from, 24000, keep);
            ASSERT_EQ(part.size(), std::min(keep, whole.size())) << from << " keep " << keep;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()))
                << from << " keep " << keep;
        }
    }
    const std::vector<float> x = {0.5f, -0.25f, 1.0f};
    // Equal rates take no kernel, and the prefix is then the first samples as they are.
    EXPECT_EQ(resample_prefix(x, 24000, 24000, 2), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_TRUE(resample_prefix({}, 44100, 24000, 10).empty());
}

// Into a reused buffer: the same samples as the allocating calls, nothing past the count
// written, and a buffer longer than the output left alone past its end.
TEST(Resample, IntoABufferGivesThePrefix) {
    for (std::uint32_t from : {48000u, 44100u, 24000u, 1u}) {
        auto x = noisy_tone(from * std::size_t{2}, from, 2);
        const auto whole = resample(x, from, 24000);
        std::vector<float> buffer(whole.size() + 5);
        for (std::size_t keep :
             {std::size_t{0}, std::size_t{1}, whole.size() / 3, whole.size(), whole.size() + 5}) {
            // Refilled for each length, so what an earlier round wrote cannot pass for output of
            // this one. The value 7 marks places that were not written.
            std::fill(buffer.begin(), buffer.end(), 7.0f);
            const std::size_t n =
                resample_prefix_into(x, from, 24000, std::span(buffer).first(keep));
            // The count returned is the number of samples written, not the size of the buffer:
            // with 5 places to spare it is still whole.size().
            ASSERT_EQ(n, std::min(keep, whole.size())) << from << " keep " << keep;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, whole.begin()))
                << from << " keep " << keep;
            EXPECT_TRUE(
                std::all_of(buffer.begin() + n, buffer.end(), [](float v) { return v == 7.0f; }))
                << from << " keep " << keep;
        }
    }
    std::vector<float> out(4, 7.0f);
    EXPECT_EQ(resample_prefix_into({}, 44100, 24000, out), 0u);
    EXPECT_EQ(out[0], 7.0f);
}

// The samples of every conversion are fixed to the bit: a digest of each output, made once, over
// a table of ratios, lengths (short inputs cut the kernel at both ends), prefixes and outputs
// into a buffer. Speed work on the kernel and the sums must leave every one of them as it is.
std::uint64_t digest(std::span<const float> v) { return testing_support::bit_digest(v); }

TEST(Resample, SamplesAreTheSameToTheBit) {
    // Selects the entry point a row exercises: the whole conversion, the allocating prefix, or the
    // prefix into a caller's buffer.
    enum class Call { Whole, Prefix, Into };
    struct Case {
        std::uint32_t from, to;
        std::size_t n;
        Call call;
        // The prefix length, or the buffer's size for Into; not used for Whole.
        std::size_t keep;
        std::uint64_t want;
    };
    const Case cases[] = {
        {48000, 24000, 192000, Call::Whole, 0, 0xb561730fb61e1b4full},
        {44100, 24000, 176400, Call::Whole, 0, 0x734ebb47e7a1c58ull},
        {16000, 24000, 48000, Call::Whole, 0, 0x7c0f338fe67c1724ull},
        {22050, 24000, 66150, Call::Whole, 0, 0xc03c87a26989ce53ull},
        {8000, 24000, 16000, Call::Whole, 0, 0x19d0173617c6d4ull},
        {96000, 24000, 192000, Call::Whole, 0, 0x77c78e73575c85afull},
        {24001, 24000, 48002, Call::Whole, 0, 0xe3730837a9e829efull},
        {24000, 44100, 48000, Call::Whole, 0, 0xaf6515ad0f26d6b8ull},
        {47999, 24000, 95998, Call::Whole, 0, 0xb0f399a9f8ec8e9bull},
        {192000, 24000, 192000, Call::Whole, 0, 0x9ac6a2c6a9eca16bull},
        {11025, 24000, 22050, Call::Whole, 0, 0xcb3aff930dc831a6ull},
        {1, 24000, 5, Call::Whole, 0, 0x1088c15cf7e599b0ull},
        {3, 24000, 7, Call::Whole, 0, 0x4b95c1835df642d2ull},
        {44100, 24000, 200, Call::Whole, 0, 0x95cbd54029bd3952ull},
        {48000, 24000, 90, Call::Whole, 0, 0x7ffb91e0ceadf993ull},
        {48000000, 24000, 100000, Call::Whole, 0, 0x2ee4aabe1743b7a1ull},
        {44100, 24000, 132300, Call::Prefix, 1000, 0x5385bb486e0782b2ull},
        {44100, 24000, 132300, Call::Prefix, 30001, 0x44730f8981e15c80ull},
        {48000, 24000, 96000, Call::Prefix, 12345, 0x8f7c1305dc81f2dfull},
        {24001, 24000, 48002, Call::Prefix, 777, 0xc77cc9423f75fbbdull},
        {1, 24000, 4, Call::Prefix, 50000, 0xf66ce570f7a1a66full},
        {44100, 24000, 88200, Call::Into, 5000, 0x787b9c1d3320632bull},
        {48000, 24000, 96000, Call::Into, 48005, 0xda51eda7a35d36c1ull},
        {8000, 24000, 16000, Call::Into, 3333, 0xcafc2e9d92f4735full},
    };
    for (const Case& c : cases) {
        // The seed comes from the length, so n = 192000 gives seed 37 at any rate. It is part of
        // what the digests fix and cannot change without making them anew.
        const auto x = noisy_tone(c.n, c.from, static_cast<unsigned>(c.n % 97));
        std::vector<float> got;
        switch (c.call) {
            case Call::Whole:
                got = resample(x, c.from, c.to);
                break;
            case Call::Prefix:
                got = resample_prefix(x, c.from, c.to, c.keep);
                break;
            case Call::Into: {
                // A buffer may be longer than the output: 48,005 places for 48,000 samples in one
                // row. The resize to the returned count keeps the filler out of the digest.
                got.assign(c.keep, 7.0f);
                got.resize(resample_prefix_into(x, c.from, c.to, got));
                break;
            }
        }
        EXPECT_EQ(digest(got), c.want) << c.from << " -> " << c.to << ", " << c.n << " samples, "
                                       << static_cast<int>(c.call) << " keep " << c.keep;
    }
}

TEST(Resample, PassesTheBandAndStopsWhatLiesAboveIt) {
    auto tone = [](double hz, std::uint32_t rate) {
        std::vector<float> x(rate);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
        return x;
    };
    auto pass = resample(tone(1000, 48000), 48000, 24000);
    // A tone well inside the band must keep its level, so the gain is 1. The ends are left out
    // because the kernel is cut there.
    EXPECT_NEAR(rms(middle(pass)), 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(frequency(middle(pass), 24000), 1000.0, 2.0);
    // 15 kHz lies above the 11.4 kHz cut-off and would fold to 9 kHz.
    auto stop = resample(tone(15000, 48000), 48000, 24000);
    // A thousandth of the tone's own level, 60 dB down: at most about 0.00035.
    EXPECT_LT(rms(middle(stop)), 0.5 / std::sqrt(2.0) * 1e-3);
    auto up = resample(tone(1000, 16000), 16000, 24000);
    EXPECT_NEAR(rms(middle(up)), 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(frequency(middle(up), 24000), 1000.0, 2.0);
}

// ---- WAV ----

std::uint32_t u32_at(const std::string& b, std::size_t at) {
    // Little-endian, built from the highest byte down: C0 5D 00 00 gives 0x5DC0 = 24000. Without
    // the cast a signed char of 0xC0 would be widened with ones and spoil the bytes above it.
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::int16_t i16_at(const std::string& b, std::size_t at) {
    // The two bytes are joined as an int and then narrowed, which brings back the sign: 01 80 is
    // 0x8001, or −32767.
    return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) |
                                     (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(Wav, WritesTheHeaderAndClampedSamples) {
    // The first six values go into the file; the last two are only passed to to_pcm16 directly.
    // Between them they cover full scale, halves, overshoot on both sides and a NaN.
    const std::vector<float> x = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, std::nanf(""), -3.0f, 0.99999f};
    const fs::path path = work_dir() / "out.wav";
    ASSERT_TRUE(write_wav(path, std::span(x).first(6), 24000));
    const std::string b = read_bytes(path);
    // 44 header bytes plus 6 samples of 2 bytes. The RIFF size checked below leaves out its own
    // first 8 bytes, so it is 48, and the data size is 12.
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 48u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u32_at(b, 20), 0x00010001u);  // PCM, one channel
    EXPECT_EQ(u32_at(b, 24), 24000u);
    EXPECT_EQ(u32_at(b, 28), 48000u);
    EXPECT_EQ(u32_at(b, 32), 0x00100002u);  // block align 2, 16 bits
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32_at(b, 40), 12u);
    // Samples are clamped to ±1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so
    // 16383, and −0.5 gives −16383. The lowest value is −32767, never −32768, and a NaN becomes 0.
    const std::int16_t expected[] = {32767, -32767, 16383, -16383, 32767, 0};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(i16_at(b, 44 + 2 * i), expected[i]) << i;

    EXPECT_EQ(to_pcm16(-3.0f), -32767);
    // 0.99999 × 32767 is about 32766.7, which tells cutting apart from rounding to nearest, which
    // would give 32767.
    EXPECT_EQ(to_pcm16(0.99999f), 32766);
    EXPECT_EQ(to_pcm16(-0.00001f), 0);
    auto bytes = wav_bytes(std::span(x).first(6), 24000);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, b);
}

TEST(Wav, EmptyBufferGivesAValidHeader) {
    const fs::path path = work_dir() / "empty-out.wav";
    ASSERT_TRUE(write_wav(path, {}, 24000));
    const std::string b = read_bytes(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 4), 36u);
    EXPECT_EQ(u32_at(b, 40), 0u);
    auto decoded = decode_file(path);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    // A WAV without samples is valid audio to the decoder: it succeeds, returns nothing and still
    // reports the rate.
    EXPECT_TRUE(decoded->samples.empty());
    EXPECT_EQ(decoded->sample_rate, 24000u);
}

TEST(Wav, ReplacesAFileAndReadsBack) {
    const fs::path path = work_dir() / "voice.wav";
    // The old file is longer than the new one, 100,000 bytes against 60,044, so a write that
    // failed to drop the old contents would show in the file size.
    write_bytes(path, std::string(100000, 'x'));
    std::vector<float> x(30000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.7 * std::sin(static_cast<double>(i) * 0.01));
    ASSERT_TRUE(write_wav(path, x, 24000));
    EXPECT_EQ(fs::file_size(path), 44u + 2 * x.size());
    auto decoded = decode_file(path);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    ASSERT_EQ(decoded->samples.size(), x.size());
    // The tolerance is two 16-bit steps, since cutting to a whole step on writing can by itself
    // lose almost one.
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(decoded->samples[i], x[i], 1.0 / 16384) << i;
}

// The file is written through a buffer of 131,072 samples: lengths on either side of its edges
// give the same bytes as wav_bytes.
TEST(Wav, FileMatchesTheBytesAcrossBufferEdges) {
    // Must follow the writer's buffer size; otherwise the lengths below no longer fall on either
    // side of its edges.
    constexpr std::size_t kBuffer = 131072;
    for (const std::size_t n : {kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer + 7}) {
        std::vector<float> x(n);
        // The peak of 1.1 is above full scale, so clamping is compared on both routes as well.
        for (std::size_t i = 0; i < n; ++i)
            x[i] = static_cast<float>(1.1 * std::sin(static_cast<double>(i) * 0.003));
        const fs::path path = work_dir() / "edges.wav";
        ASSERT_TRUE(write_wav(path, x, 48000)) << n;
        auto bytes = wav_bytes(x, 48000);
        ASSERT_TRUE(bytes) << n;
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
        EXPECT_TRUE(read_bytes(path) == *bytes) << n;
    }
}

// A file written as its samples come, in pieces that fall on and off the buffer's edges, holds
// the bytes of the whole buffer; one never finished claims no data.
TEST(Wav, WriterInPiecesGivesTheWholeBuffersBytes) {
    constexpr std::size_t kBuffer = 131072;
    std::vector<float> x(3 * kBuffer + 7);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(1.1 * std::sin(static_cast<double>(i) * 0.003));
    auto bytes = wav_bytes(x, 24000);
    ASSERT_TRUE(bytes);
    // Single samples fill the buffer exactly; pieces of 4,097 straddle its edge, the 32nd ending
    // 32 samples past it; the last two sizes bring a full buffer, or more than one, in a single
    // call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4097}, kBuffer, kBuffer + 1}) {
        const fs::path path = work_dir() / "pieces.wav";
        auto w = WavWriter::create(path, 24000);
        ASSERT_TRUE(w) << w.error().chain();
        for (std::size_t at = 0; at < x.size(); at += piece)
            ASSERT_TRUE(w->write(std::span(x).subspan(at, std::min(piece, x.size() - at))));
        // An empty write must succeed and add nothing, even right before the finish.
        ASSERT_TRUE(w->write({}));
        ASSERT_TRUE(w->finish());
        EXPECT_TRUE(read_bytes(path) == *bytes) << piece;
    }

    const fs::path cut = work_dir() / "unfinished.wav";
    {
        // The inner block destroys the writer without finish(), so the file is closed before it is
        // read.
        auto w = WavWriter::create(cut, 24000);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(std::span(x).first(1000)));
    }
    const std::string b = read_bytes(cut);
    // The length is only bounded from below, because whether the 1,000 samples reached the file is
    // left open. What counts is that the header is there and its data size is 0.
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST(Wav, CreateFailureNamesThePath) {
    const fs::path path = work_dir() / "no-such-folder" / "x.wav";
    // The parent folder does not exist, and write_wav must report that instead of creating it. The
    // outer message names the path, and the system's reason follows in the chain.
    auto written = write_wav(path, std::vector<float>{0.1f}, 24000);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "create " + path.string());
    EXPECT_NE(written.error().chain().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace quenlo
