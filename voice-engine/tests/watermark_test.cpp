#include "voice-engine/watermark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/process.h"
#include "voice-engine/ort.h"
#include "base/tests/signal_measures.h"
#include "voice-engine/tests/runtime_memory.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using testing_support::rms;

const fs::path kModels = QUENLO_MODELS_DIR;
const fs::path kTestModels = QUENLO_WATERMARK_TEST_MODELS;
const fs::path kGenerator = kModels / "audioseal-16bit-generator.onnx";
const fs::path kDetector = kModels / "audioseal-16bit-detector.onnx";

// A private scratch folder for one test process, removed at exit.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "quenlo-watermark-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& scratch() {
    static const Scratch s;
    return s.dir;
}

// Runs a program from an argument list with its output discarded; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
    return platform::run_program(args, {.quiet = true}) == 0;
}

std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

void write_f32(const fs::path& path, std::span<const float> samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size_bytes()));
}

// Any audio file decoded by ffmpeg to mono 32-bit floats at 24 kHz.
std::vector<float> decode_24k(const fs::path& file) {
    const fs::path raw = scratch() / (file.filename().string() + ".f32");
    EXPECT_TRUE(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", file.string(), "-ac",
                     "1", "-ar", "24000", "-f", "f32le", raw.string()}))
        << "ffmpeg could not decode " << file;
    return read_f32(raw);
}

// Speech made by the espeak-ng command line, at 24 kHz.
std::vector<float> speech(const std::string& voice, const std::string& text) {
    const fs::path wav = scratch() / ("speech-" + voice + ".wav");
    EXPECT_TRUE(run({"espeak-ng", "-v", voice, "-w", wav.string(), text})) << "espeak-ng failed";
    return decode_24k(wav);
}

const std::vector<float>& english() {
    static const std::vector<float> s =
        speech("en",
               "Every stretch of speech that the program makes carries a faint mark, so that a "
               "clip can later be recognised as its own. The listener should not hear it at all, "
               "and it must survive being saved in a compressed format.");
    return s;
}

// The samples after a round trip through an ffmpeg encoding (extra output arguments and file
// extension), decoded again to 24 kHz.
std::vector<float> reencoded(std::span<const float> samples, const std::vector<std::string>& codec,
                             const std::string& ext) {
    static int n = 0;
    const fs::path raw = scratch() / ("in-" + std::to_string(++n) + ".f32");
    const fs::path out = scratch() / ("out-" + std::to_string(n) + ext);
    write_f32(raw, samples);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                     "-f",     "f32le",    "-ar",       "24000", "-ac",
                                     "1",      "-i",       raw.string()};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out.string());
    EXPECT_TRUE(run(args)) << "ffmpeg could not encode " << out;
    return decode_24k(out);
}

std::shared_ptr<Watermarker> load_generator(const fs::path& path) {
    auto w = Watermarker::load(path);
    EXPECT_TRUE(w) << (w ? "" : w.error().chain());
    return w ? *w : nullptr;
}

WatermarkDetector load_detector(const fs::path& path) {
    auto d = WatermarkDetector::load(path);
    if (!d) {
        ADD_FAILURE() << d.error().chain();
        std::abort();
    }
    return std::move(*d);
}

// Everything `stream` gives for `samples` pushed in pieces whose sizes `piece` picks, then a
// finish.
Result<std::vector<float>> streamed(WatermarkStream& stream, std::span<const float> samples,
                                    const std::function<std::size_t()>& piece) {
    std::vector<float> out;
    for (std::size_t at = 0; at < samples.size();) {
        const std::size_t n = std::min(samples.size() - at, piece());
        ASSIGN_OR_RETURN(auto got, stream.push(samples.subspan(at, n)));
        out.insert(out.end(), got.begin(), got.end());
        at += n;
    }
    ASSIGN_OR_RETURN(auto tail, stream.finish());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The watermark added to sample j of a block, as the stand-in generators make it, read where the
// block's interior makes the resampling exact to within its ripple.
float median_added(std::span<const float> out, std::size_t from, std::size_t to) {
    std::vector<float> v(out.begin() + from, out.begin() + to);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

TEST(ResampleRatio, LengthsAndEdges) {
    const std::vector<float> three(3, 1.0f), two(2, 1.0f);
    EXPECT_EQ(resample_ratio(three, 2, 3).size(), 2u);
    EXPECT_EQ(resample_ratio(two, 3, 2).size(), 3u);
    EXPECT_TRUE(resample_ratio({}, 2, 3).empty());
    EXPECT_EQ(resample_ratio(std::vector<float>(12'000), 2, 3).size(), 8'000u);
    EXPECT_EQ(resample_ratio(std::vector<float>(7), 3, 2).size(), 11u);
}

// The sum of each output as written in the plain form of the filter, term by term from the first
// input on: the resampler must give these very values, whichever outputs it works out together.
std::vector<float> plain_resample(std::span<const float> x, unsigned up, unsigned down,
                                  std::size_t first, std::size_t count) {
    const std::int64_t m_max = std::max(up, down), half = 16 * m_max, u = up;
    const double fc = 0.95 / static_cast<double>(m_max);
    std::vector<float> h(static_cast<std::size_t>(2 * half + 1));
    for (std::int64_t m = -half; m <= half; ++m) {
        const double y = fc * static_cast<double>(m);
        const double sinc = m == 0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
        const double a = std::numbers::pi * static_cast<double>(m) / static_cast<double>(half);
        const double window = 0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        h[static_cast<std::size_t>(m + half)] = static_cast<float>(up * fc * sinc * window);
    }
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    std::vector<float> out(count);
    for (std::size_t o = 0; o < count; ++o) {
        const std::int64_t c = static_cast<std::int64_t>(first + o) * down;
        const std::int64_t lo = (std::max<std::int64_t>(c - half, 0) + u - 1) / u;
        const std::int64_t hi = std::min(n - 1, (c + half) / u);
        float acc = 0.0f;
        for (std::int64_t k = lo; k <= hi; ++k)
            acc += x[static_cast<std::size_t>(k)] * h[static_cast<std::size_t>(c - k * u + half)];
        out[o] = acc;
    }
    return out;
}

TEST(ResampleRatio, GivesThePlainFiltersValuesExactlyForEveryRange) {
    std::vector<float> noise(5'003);
    std::uint32_t seed = 12345;
    for (float& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    struct Case {
        std::size_t length;
        std::size_t first, count;  // count 0: to the end
    };
    const Case cases[] = {{5'003, 0, 0},  {5'000, 0, 0},       {1, 0, 0},
                          {7, 0, 0},      {40, 0, 0},          {200, 3, 50},
                          {5'003, 17, 2}, {5'003, 1'000, 333}, {5'003, 3'300, 0}};
    for (const auto& [up, down] : {std::pair{2u, 3u}, std::pair{3u, 2u}}) {
        for (const Case& c : cases) {
            const std::span<const float> x(noise.data(), c.length);
            const std::size_t total = resampled_length(c.length, up, down);
            const std::size_t count = c.count ? c.count : total - std::min(total, c.first);
            std::vector<float> got;
            resample_ratio_range(x, up, down, c.first, count, got);
            const auto want = plain_resample(x, up, down, c.first, count);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << up << "/" << down << " length " << c.length
                                           << " from " << c.first << ": output " << i;
        }
    }
}

TEST(ResampleRatio, KeepsAToneThroughTheRoundTrip) {
    // A 1 kHz tone down to 16 kHz and back: the interior comes back within a small error.
    auto sine = [](std::size_t i, double rate) {
        return 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate);
    };
    std::vector<float> tone(24'000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(sine(i, 24'000.0));
    const std::vector<float> down = resample_ratio(tone, 2, 3);
    ASSERT_EQ(down.size(), 16'000u);
    for (std::size_t i = 1000; i < 15'000; i += 97) EXPECT_NEAR(down[i], sine(i, 16'000.0), 2e-3);
    const std::vector<float> back = resample_ratio(down, 3, 2);
    ASSERT_EQ(back.size(), 24'000u);
    for (std::size_t i = 1000; i < 23'000; i += 101) EXPECT_NEAR(back[i], tone[i], 4e-3);
}

TEST(OnnxRuntime, PathComesFromTheEnvironmentOrBesideTheExecutable) {
    unsetenv("ORT_DYLIB_PATH");
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(onnx_runtime_path(), exe.parent_path() / "libonnxruntime.so.1");
    setenv("ORT_DYLIB_PATH", "some/where/libort.so", 1);
    EXPECT_EQ(onnx_runtime_path(), fs::path("some/where/libort.so"));
    unsetenv("ORT_DYLIB_PATH");
}

TEST(OnnxRuntime, TelemetryIsSwitchedOff) {
    setenv("ORT_DISABLE_TELEMETRY", "0", 1);
    disable_ort_telemetry();
    EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
}

// The runtime library is loaded once per process, so these cases run in a fresh child process.
int runtime_load_failures() {
    int failures = 0;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::cerr << "FAILED: " << what << "\n";
            ++failures;
        }
    };
    const fs::path missing = scratch() / "no-such-runtime.so";
    const fs::path garbage = scratch() / "garbage-runtime.so";
    write_f32(garbage, std::vector<float>(64, 1.5f));

    for (const fs::path& lib : {missing, garbage}) {
        setenv("ORT_DYLIB_PATH", lib.c_str(), 1);
        setenv("ORT_DISABLE_TELEMETRY", "yes", 1);
        auto w = Watermarker::load(kGenerator);
        expect(!w, "loading with " + lib.string() + " fails");
        if (w) continue;
        const auto& chain = w.error().messages();
        expect(chain.size() >= 3, "a chain with the loader's reason: " + w.error().chain());
        expect(chain[0] == "load the watermark model " + kGenerator.string(), chain[0]);
        if (chain.size() > 1)
            expect(chain[1] == "load ONNX Runtime from " + lib.string(), chain[1]);
        expect(std::string(std::getenv("ORT_DISABLE_TELEMETRY")) == "1", "telemetry off");
    }
    // A failed load leaves no environment behind: the runtime beside the executable loads now.
    unsetenv("ORT_DYLIB_PATH");
    auto w = Watermarker::load(kGenerator);
    expect(bool(w), w ? "" : w.error().chain());
    return failures;
}

TEST(OnnxRuntime, MissingOrBrokenRuntimeIsAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(runtime_load_failures()), ::testing::ExitedWithCode(0), "");
}

TEST(Watermarker, MissingOrDamagedModelIsAnError) {
    const fs::path garbage = scratch() / "garbage.onnx";
    write_f32(garbage, std::vector<float>(100, 0.25f));
    const fs::path missing = scratch() / "missing.onnx";
    for (const fs::path& model : {missing, garbage}) {
        auto w = Watermarker::load(model);
        ASSERT_FALSE(w) << model;
        ASSERT_EQ(w.error().messages().size(), 2u) << w.error().chain();
        EXPECT_EQ(w.error().message(), "load the watermark model " + model.string());
        EXPECT_FALSE(w.error().messages()[1].empty());
        EXPECT_NE(w.error().messages()[1].back(), '\n');

        auto d = WatermarkDetector::load(model);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "load the watermark detector " + model.string());
        EXPECT_EQ(d.error().messages()[1], w.error().messages()[1]);
    }
}

// The "length" stand-in marks every sample of a run with the run's 16 kHz length / 10,000, so the
// added value tells how long the padded buffer of each block was.
TEST(WatermarkStream, BlocksAndLengths) {
    auto w = load_generator(kTestModels / "length-generator.onnx");
    ASSERT_TRUE(w);
    struct Step {
        std::size_t push;  // samples pushed (0 with finish)
        bool finish;
        std::size_t returned;
        std::size_t runs;          // model runs so far
        std::vector<float> added;  // the mark of each returned block, in order
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"two blocks, then the tail",
         {{30'000, false, 24'000, 2, {0.8f, 1.12f}},  // 12,000 -> 8,000; 16,800 -> 11,200
          {0, true, 6'000, 3, {0.736f}}}},            // 10,800 -> 11,040 -> 7,360
        {"one short of a block", {{11'999, false, 0, 0, {}}, {1, false, 12'000, 1, {0.8f}}}},
        {"a short tail after a block",
         {{12'100, false, 12'000, 1, {0.8f}}, {0, true, 100, 2, {0.352f}}}},  // 4,900 -> 5,280
        {"finish with nothing pending", {{0, true, 0, 0, {}}}},
        {"pushed again after finish, with the context kept",
         {{5'000, false, 0, 0, {}},
          {0, true, 5'000, 1, {0.3520f}},         // 5,000 -> 5,280 -> 3,520
          {12'000, false, 12'000, 2, {1.12f}}}},  // 4,800 + 12,000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatermarkStream stream(w);
        const std::size_t runs0 = w->model_runs();
        for (const Step& step : c.steps) {
            auto out =
                step.finish ? stream.finish() : stream.push(std::vector<float>(step.push, 0.0f));
            ASSERT_TRUE(out) << out.error().chain();
            ASSERT_EQ(out->size(), step.returned);
            EXPECT_EQ(w->model_runs() - runs0, step.runs);
            const std::size_t block = step.added.size() > 1 ? 12'000 : out->size();
            for (std::size_t b = 0; b < step.added.size(); ++b) {
                const std::size_t from = b * block + std::min<std::size_t>(50, block / 4);
                const std::size_t to = (b + 1) * block - std::min<std::size_t>(50, block / 4);
                EXPECT_NEAR(median_added(*out, from, to), step.added[b], 2e-3) << "block " << b;
            }
        }
    }
}

TEST(WatermarkClip, LengthsAndRuns) {
    auto w = load_generator(kTestModels / "length-generator.onnx");
    ASSERT_TRUE(w);
    auto empty = watermark_clip(w, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(w->model_runs(), 0u);

    const std::vector<float> hundred(100, 0.25f);
    auto out = watermark_clip(w, hundred);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 100u);
    EXPECT_EQ(w->model_runs(), 1u);
    // 100 samples padded to 480, 320 at 16 kHz.
    EXPECT_NEAR(median_added(*out, 25, 75) - 0.25f, 0.032f, 1e-3);

    auto longer = watermark_clip(w, std::vector<float>(36'001, 0.0f));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->size(), 36'001u);
    EXPECT_EQ(w->model_runs(), 5u);
}

// The "position" stand-in marks 16 kHz sample t of a run with (t + 1) / 10,000, so the added value
// tells where in the run's buffer (context first) each output sample lay.
TEST(WatermarkStream, ContextPrecedesEachBlock) {
    auto w = load_generator(kTestModels / "position-generator.onnx");
    ASSERT_TRUE(w);
    WatermarkStream stream(w);
    auto out = stream.push(std::vector<float>(24'000, 0.0f));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 24'000u);
    auto expected = [](std::size_t ctx, std::size_t j) {
        return (double(ctx + j) * 2.0 / 3.0 + 1.0) * 1e-4;
    };
    for (std::size_t j : {200u, 5'000u, 11'000u}) {
        EXPECT_NEAR((*out)[j], expected(0, j), 2e-4) << j;
        EXPECT_NEAR((*out)[12'000 + j], expected(4'800, j), 2e-4) << j;
    }
    // A finish keeps the context: the next block again sees 4,800 samples before it.
    ASSERT_TRUE(stream.push(std::vector<float>(3'000, 0.0f)));
    auto tail = stream.finish();
    ASSERT_TRUE(tail);
    EXPECT_NEAR((*tail)[1'000], expected(4'800, 1'000), 2e-4);
    auto next = stream.push(std::vector<float>(12'000, 0.0f));
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 12'000u);
    EXPECT_NEAR((*next)[1'000], expected(4'800, 1'000), 2e-4);
}

TEST(WatermarkStream, SameOutputWhateverTheChunking) {
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    const std::vector<float>& input = english();
    ASSERT_GT(input.size(), 50'000u);

    WatermarkStream whole(w);
    auto expected = streamed(whole, input, [&] { return input.size(); });
    ASSERT_TRUE(expected) << expected.error().chain();
    ASSERT_EQ(expected->size(), input.size());

    auto clip = watermark_clip(w, input);
    ASSERT_TRUE(clip);
    EXPECT_EQ(*clip, *expected);

    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        WatermarkStream stream(w);
        const std::size_t below = round == 0 ? 50 : 20'000;  // pieces of 0 samples too
        auto got = streamed(stream, input, [&] { return std::size_t(rng() % below); });
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(*got, *expected) << "round " << round;
    }
}

TEST(WatermarkStream, FailedRunLosesOnlyItsBlock) {
    auto w = load_generator(kTestModels / "misnamed-generator.onnx");
    ASSERT_TRUE(w);
    WatermarkStream stream(w);
    auto out = stream.push(std::vector<float>(30'000, 0.0f));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().message().empty());
    EXPECT_EQ(w->model_runs(), 1u);
    // 18,000 samples stay pending: one more block, then 6,000 for finish.
    EXPECT_FALSE(stream.push({}));
    EXPECT_EQ(w->model_runs(), 2u);
    auto none = stream.push({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(stream.finish());
    EXPECT_EQ(w->model_runs(), 3u);
    EXPECT_FALSE(watermark_clip(w, std::vector<float>(10, 0.0f)));
}

TEST(WatermarkDetector, ShortClipsRunNoModel) {
    const WatermarkDetector d = load_detector(kDetector);
    auto r = d.detect(std::vector<float>(4'798, 0.1f));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->share, 0.0f);
    EXPECT_EQ(r->matched_bits, 0u);
    EXPECT_EQ(d.model_runs(), 0u);
    // 4,799 samples give 3,200 at 16 kHz: one run; shifted by 10 it is too short for another.
    ASSERT_TRUE(d.detect(std::vector<float>(4'799, 0.1f)));
    EXPECT_EQ(d.model_runs(), 1u);
}

TEST(WatermarkDetector, TooFewBitScoresIsAnError) {
    const WatermarkDetector d = load_detector(kTestModels / "short-bits-detector.onnx");
    auto r = d.detect(std::vector<float>(24'000, 0.1f));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the watermark detector gave 16000 bit scores for 16000 samples");
}

// A 24 kHz clip for the "framed" stand-in detector, which sees the mark only in 16 kHz frames
// that start on a pulse: pulses every 320 samples at 16 kHz, at `align` + 320 m from
// `marked_from` on, each followed by the message as the signs of the samples 18 (i + 1) after it.
std::vector<float> framed_clip(std::size_t length16, std::size_t align, std::size_t marked_from) {
    std::vector<float> x(length16, 0.0f);
    for (std::size_t t = align; t + 320 <= length16; t += 320) {
        if (t < marked_from) continue;
        x[t] = 1.0f;
        for (std::size_t i = 0; i < 16; ++i)
            x[t + 18 * (i + 1)] = kWatermarkMessage[i] ? 0.4f : -0.4f;
    }
    return resample_ratio(x, 3, 2);
}

// Long clips try the later offsets on a sample of the clip before a run over all of it. The
// framed detector finds the mark at exactly one offset; whenever the mark is found, or a whole run
// at that offset is made, the answer is that of the search of every offset over the whole clip.
TEST(WatermarkDetector, MarkAtOneOffsetOnlyIsFoundInLongAndShortClips) {
    const WatermarkDetector d = load_detector(kTestModels / "framed-detector.onnx");
    constexpr std::size_t kLong = 60 * 16'000, kShort = 3 * 16'000;
    // The share of the whole run from `align` on, whose frames show the mark from `from` on.
    auto share = [](std::size_t length16, std::size_t align, std::size_t from) {
        const std::size_t frames = (length16 - align) / 320;
        const std::size_t first = from <= align ? 0 : (from - align + 319) / 320;
        return float((frames - std::min(first, frames)) * 320) / float(frames * 320);
    };
    struct Case {
        const char* name;
        std::size_t length16, align, marked_from;
        std::uint32_t bits;
        float share;
        std::size_t runs;
    };
    // A whole run over the long clip is made in windows: six runs of the model.
    constexpr std::size_t kWhole = 6;
    const Case cases[] = {
        {"long, aligned at 0", kLong, 0, 0, 16, 1.0f, kWhole},
        // The whole run at 0, 17 samples, offset 0's sample, the whole run at 170.
        {"long, aligned at 170", kLong, 170, 0, 16, 1.0f, 2 * kWhole + 18},
        {"long, marked in its last 60%", kLong, 170, 384'000, 16, share(kLong, 170, 384'000),
         2 * kWhole + 18},
        // Under half of the clip: the whole run at 170 is made and found wanting.
        {"long, marked in its last 45%", kLong, 170, 528'000, 16, share(kLong, 170, 528'000),
         2 * kWhole + 32},
        // Too little for a whole run: the answer is offset 0's.
        {"long, marked in its last 30%", kLong, 170, 672'000, 8, 0.0f, kWhole + 32},
        {"long, unmarked", kLong, 170, kLong, 8, 0.0f, kWhole + 31},
        {"short, aligned at the last offset", kShort, 310, 0, 16, 1.0f, 32},
        {"short, marked in its last 60%", kShort, 310, 19'200, 16, share(kShort, 310, 19'200), 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t runs = d.model_runs();
        auto r = d.detect(framed_clip(c.length16, c.align, c.marked_from));
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->matched_bits, c.bits);
        EXPECT_FLOAT_EQ(r->share, c.share);
        EXPECT_EQ(d.model_runs() - runs, c.runs);
    }
}

TEST(Watermark, MarkedSpeechIsDetectedAndUnmarkedIsNot) {
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    const std::vector<float>& clean = english();
    auto marked = watermark_clip(w, clean);
    ASSERT_TRUE(marked);
    ASSERT_EQ(marked->size(), clean.size());

    // The mark lies far below the speech.
    std::vector<float> mark(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) mark[i] = (*marked)[i] - clean[i];
    const double level_db = 20 * std::log10(rms(mark) / rms(clean));
    EXPECT_LT(level_db, -24.0);
    EXPECT_GT(level_db, -40.0);

    const WatermarkDetector d = load_detector(kDetector);
    auto found = d.detect(*marked);
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_EQ(found->matched_bits, 16u);
    EXPECT_GT(found->share, 0.5f);
    EXPECT_EQ(d.model_runs(), 1u);  // the first run already finds it

    std::vector<float> noise(clean.size());
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    for (float& v : noise) v = gauss(rng);
    const std::vector<float> silence(clean.size(), 0.0f);
    for (const std::vector<float>* unmarked :
         std::initializer_list<const std::vector<float>*>{&clean, &noise, &silence}) {
        const std::size_t runs = d.model_runs();
        auto r = d.detect(*unmarked);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->matched_bits == 16 && r->share > 0.5f)
            << "share " << r->share << " bits " << r->matched_bits;
        EXPECT_LT(r->share, 0.2f);
        EXPECT_EQ(d.model_runs() - runs, 32u);
    }
}

// A long clip is walked in windows; the answers are those of one run over the whole clip, for a
// clip marked all through and one marked in its second half only, at a window size that leaves
// a short tail and one that does not.
TEST(Watermark, WindowsGiveTheAnswerOfOneRun) {
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    const std::vector<float>& clean = english();
    std::vector<float> unmarked;
    while (unmarked.size() < 45 * 24'000)
        unmarked.insert(unmarked.end(), clean.begin(), clean.end());
    auto all = watermark_clip(w, unmarked);
    ASSERT_TRUE(all);
    std::vector<float> half = unmarked;
    std::copy(all->begin() + std::ptrdiff_t(half.size() / 2), all->end(),
              half.begin() + std::ptrdiff_t(half.size() / 2));

    const DetectorWindow one_run{100'000'000, 0};
    const DetectorWindow windows[] = {{160'000, 32'000}, {300'000, 16'000}};
    for (const auto* clip : {&*all, &half}) {
        const WatermarkDetector d = load_detector(kDetector);
        auto whole = d.detect(*clip, one_run);
        ASSERT_TRUE(whole) << whole.error().chain();
        for (const DetectorWindow& window : windows) {
            auto r = d.detect(*clip, window);
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(r->matched_bits, whole->matched_bits);
            EXPECT_NEAR(r->share, whole->share, 1e-4);
        }
    }
}

// Near a clip's ends the detector's window keeps its full length and lies inside the clip: on a
// marked clip one block longer than a window (12 blocks of 200 ms, the window 11), the first block
// is judged on the same audio as the sixth and the last on the same as the seventh, so they read
// exactly as those middle blocks do, while the two windows differ.
TEST(Watermark, FirstAndLastBlocksReadAsMiddleBlocks) {
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    auto marked = watermark_clip(w, english());
    ASSERT_TRUE(marked);
    constexpr std::size_t kBlock = 3'200, kBlocks = 12;
    const std::vector<float> x16 = resample_ratio(*marked, 2, 3);
    ASSERT_GE(x16.size(), kBlocks * kBlock);
    const std::span<const float> clip = std::span(x16).first(kBlocks * kBlock);

    auto detector = load_onnx_session(kDetector);
    ASSERT_TRUE(detector) << detector.error().chain();
    const OnnxInput inputs[] = {{"audio", {1, 1, std::int64_t(clip.size())}, clip}};
    const char* const outputs[] = {"prob", "bits"};
    auto r = detector->run(inputs, outputs);
    ASSERT_TRUE(r) << r.error().chain();
    const std::span<const float> prob = (*r)[0], bits = (*r)[1];
    const std::size_t n = clip.size();
    ASSERT_EQ(prob.size(), n);
    ASSERT_EQ(bits.size(), 16 * n);
    // The answers of block b: its presence and its 16 bit scores.
    const auto block = [&](std::size_t b) {
        std::vector<float> v = {prob[b * kBlock]};
        for (std::size_t i = 0; i < 16; ++i) v.push_back(bits[i * n + b * kBlock]);
        return v;
    };
    EXPECT_GT(block(0)[0], 0.5f);
    EXPECT_EQ(block(0), block(5));
    EXPECT_EQ(block(kBlocks - 1), block(6));
    EXPECT_NE(block(5), block(6));  // the windows [0, 11) and [1, 12) are not the same
    // Every sample of a block takes its block's answer.
    for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(prob[j], prob[j / kBlock * kBlock]) << j;
}

// What the models give is fixed to the bit, whatever the way their sessions are set up: a digest
// of the marked samples of clips of several lengths (one block and less, many blocks with a short
// tail) and of the detector's answer on each, marked and unmarked, made once.
std::uint64_t digest(std::span<const float> v) { return testing_support::bit_digest(v); }

TEST(Watermark, MarkAndDetectionAreTheSameToTheBit) {
    struct Case {
        std::size_t samples;
        std::uint64_t marked;
        std::uint64_t found_marked;  // detector's share and matched bits on the marked clip
        std::uint64_t found_clean;   // and on the clip before marking
    };
    const Case cases[] = {
        {7000, 0x33672111c70fc713ull, 0xb2d6aee2f149809ull, 0xa825173227900d20ull},
        {12000, 0x94bbcda72e24c5e1ull, 0xb2d6aee2f149809ull, 0xa825173227900d20ull},
        {64123, 0xfaae64a1d187cf12ull, 0xb2d6aee2f149809ull, 0xa891573227eb98c0ull},
        {240000, 0x97068803933e2bbull, 0xb2d6aee2f149809ull, 0xa9a1373228d29590ull},
    };
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    const WatermarkDetector d = load_detector(kDetector);
    const auto answer = [&](std::span<const float> clip) {
        auto r = d.detect(clip);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain());
        const float fields[] = {r ? r->share : -1.0f,
                                r ? static_cast<float>(r->matched_bits) : -1.0f};
        return digest(fields);
    };
    std::mt19937 rng(21);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    for (const Case& c : cases) {
        std::vector<float> clean(c.samples);
        for (std::size_t i = 0; i < clean.size(); ++i)
            clean[i] =
                0.3f * static_cast<float>(std::sin(0.07 * static_cast<double>(i))) + gauss(rng);
        auto marked = watermark_clip(w, clean);
        ASSERT_TRUE(marked) << marked.error().chain();
        EXPECT_EQ(digest(*marked), c.marked) << c.samples;
        EXPECT_EQ(answer(*marked), c.found_marked) << c.samples;
        EXPECT_EQ(answer(clean), c.found_clean) << c.samples;
    }
}

// Once the sessions have run, the pages of the runtime's start leave the process, and marks and
// detections made after are the same to the bit as before.
TEST(OnnxRuntime, StartPagesLeaveAndTheAnswersStay) {
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    const WatermarkDetector d = load_detector(kDetector);
    std::vector<float> clean(64123);
    for (std::size_t i = 0; i < clean.size(); ++i)
        clean[i] = 0.3f * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
    const auto answers = [&] {
        auto marked = watermark_clip(w, clean);
        EXPECT_TRUE(marked) << marked.error().chain();
        auto found = d.detect(marked ? std::span<const float>(*marked) : clean);
        EXPECT_TRUE(found) << found.error().chain();
        const float fields[] = {found ? found->share : -1.0f,
                                found ? static_cast<float>(found->matched_bits) : -1.0f};
        return std::pair(marked ? digest(*marked) : 0, digest(fields));
    };
    const auto before = answers();
    const std::uint64_t loaded_kb = runtime_resident_kb();
    release_onnx_runtime_start_pages();
    const std::uint64_t released_kb = runtime_resident_kb();
    EXPECT_LT(released_kb * 4, loaded_kb) << loaded_kb << " kB, then " << released_kb;
    EXPECT_EQ(answers(), before);
}

TEST(Watermark, AnotherMessageIsNotOurs) {
    auto generator = load_onnx_session(kGenerator);
    ASSERT_TRUE(generator);
    const std::vector<float>& clean = english();
    const std::vector<float> a16 = resample_ratio(clean, 2, 3);
    std::vector<std::int64_t> message(kWatermarkMessage.begin(), kWatermarkMessage.end());
    message[3] = 1 - message[3];
    message[12] = 1 - message[12];
    const OnnxInput inputs[] = {
        {"audio", {1, 1, std::int64_t(a16.size())}, std::span<const float>(a16)},
        {"message", {1, 16}, std::span<const std::int64_t>(message)},
    };
    const char* const outputs[] = {"watermark"};
    auto w16 = generator->run(inputs, outputs);
    ASSERT_TRUE(w16) << w16.error().chain();
    const std::vector<float> w24 = resample_ratio((*w16)[0], 3, 2);
    std::vector<float> marked(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) marked[i] = clean[i] + w24[i];

    const WatermarkDetector d = load_detector(kDetector);
    auto r = d.detect(marked);
    ASSERT_TRUE(r);
    EXPECT_GT(r->share, 0.5f);  // a mark is there, but not with our message
    EXPECT_EQ(r->matched_bits, 14u);
}

TEST(Watermark, StreamedSpeechSurvivesReencodingAndResampling) {
    auto w = load_generator(kGenerator);
    ASSERT_TRUE(w);
    // Two pieces of speech streamed as the player does: random pushes, a finish at the change.
    const std::vector<float> first = speech("en-us",
                                            "Reading a long book aloud takes a while, "
                                            "so the player marks the speech as it goes.");
    const std::vector<float> second = speech("fr",
                                             "Ensuite vient une autre phrase, dans une autre "
                                             "langue et avec une autre voix.");
    WatermarkStream stream(w);
    std::vector<float> marked;
    std::mt19937 rng(11);
    for (const auto* piece : {&first, &second}) {
        auto out = streamed(stream, *piece, [&] { return std::size_t(1 + rng() % 7'000); });
        ASSERT_TRUE(out) << out.error().chain();
        marked.insert(marked.end(), out->begin(), out->end());
    }
    ASSERT_EQ(marked.size(), first.size() + second.size());

    const WatermarkDetector d = load_detector(kDetector);
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        const char* ext;
    };
    const Case cases[] = {
        {"as made", {}, ""},
        {"AAC at 96 kbit/s", {"-c:a", "aac", "-b:a", "96k"}, ".m4a"},
        {"MP3 at 128 kbit/s", {"-c:a", "libmp3lame", "-b:a", "128k"}, ".mp3"},
        {"resampled to 16 kHz", {"-ar", "16000", "-c:a", "pcm_s16le"}, ".wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> audio =
            c.codec.empty() ? marked : reencoded(marked, c.codec, c.ext);
        ASSERT_GT(audio.size(), marked.size() * 9 / 10);
        auto r = d.detect(audio);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->matched_bits, 16u);
        EXPECT_GT(r->share, 0.5f);
    }
}

}  // namespace
}  // namespace quenlo
