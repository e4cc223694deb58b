/*
 * Checks the streaming audio encoder twice over: against a scripted in-memory transform, and
 * against the system's own encoders. The scripted part hands open() or encode_all() a factory that
 * builds a fake; the fake writes what it receives into a shared log, which the test reads after
 * the encoder has released the fake. Samples enter at 24 kHz and reach the transform as 48 kHz
 * 16-bit mono, so each input sample becomes two values, or four bytes, and the expected sizes and
 * frame counts follow from that. The tests at the end pass no factory and judge real AAC and MP3
 * frames by their headers, count and byte rate.
 */
#include "apps/studio/src/audio_files/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "apps/studio/src/audio_files/tests/audiofiles_support.h"
#include "voice-engine/audio.h"

namespace quenlo {
namespace {

using media::AudioSubtype;
using media::AudioType;
using media::OfferedType;
using media::OutputStatus;
using media::TransformOutput;

// What a fake transform saw, kept beyond its life.
struct FakeLog {
    std::vector<std::string> calls;
    // Set only once the type is accepted, so an empty optional means refused or not reached;
    // `calls` also holds the refused attempts.
    std::optional<AudioType> output;
    std::optional<AudioType> input;
    std::optional<std::uint32_t> offered_index;
    // One entry for each accepted process_input call, so tests can compare where the chunks were
    // cut as well as the joined audio.
    std::vector<std::vector<std::uint8_t>> inputs;
    // Times and durations count units of 100 ns: two values at 48 kHz last 416 of them, the
    // fraction dropped.
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> durations;
    bool destroyed = false;

    // Joins the chunks into one stream of 16-bit values, low byte first, so results can be
    // compared whatever the chunking. The `i + 1` bound leaves out an odd last byte of a chunk
    // instead of reading past it.
    std::vector<std::int16_t> pcm() const {
        std::vector<std::int16_t> out;
        for (const auto& in : inputs)
            for (std::size_t i = 0; i + 1 < in.size(); i += 2)
                out.push_back(static_cast<std::int16_t>(in[i] | (in[i + 1] << 8)));
        return out;
    }
};

// The script for one fake. The defaults accept each type and input but give no frame, which suits
// tests that look only at what the encoder sends.
struct FakeConfig {
    bool refuse_output = false;
    std::vector<OfferedType> offered;
    bool refuse_offered = false;
    bool refuse_input = false;
    std::size_t bytes_per_frame = 0;  // 0: the fake never gives a frame
    std::size_t tail_frames = 0;      // frames given after the end of the stream
    bool noisy = false;               // also gives NoSample steps and zero-byte samples
    bool fail_output = false;
    bool fail_input = false;
};

// A scriptable encoder transform: gives one numbered frame per `bytes_per_frame` bytes of input.
class FakeTransform final : public media::EncoderTransform {
  public:
    FakeTransform(FakeConfig config, std::shared_ptr<FakeLog> log)
        : config_(std::move(config)), log_(std::move(log)) {}
    // Tells the test when the encoder let go of the transform. The log is shared, so it is still
    // there to be read afterwards.
    ~FakeTransform() override { log_->destroyed = true; }

    Status set_output_type(const AudioType& t) override {
        // Logged before the refusal, so a refused attempt still takes a place: with refuse_output
        // set, the offered type's call is found at calls[1].
        log_->calls.push_back("set_output_type");
        if (config_.refuse_output) return fail("type refused");
        log_->output = t;
        return {};
    }
    std::optional<OfferedType> output_available_type(std::uint32_t i) override {
        // An index past the end gives nothing, which marks the end of the list for a caller that
        // counts up from 0.
        if (i >= config_.offered.size()) return std::nullopt;
        return config_.offered[i];
    }
    Status set_offered_output_type(std::uint32_t i) override {
        log_->calls.push_back("set_offered_output_type");
        if (config_.refuse_offered) return fail("offered type refused");
        log_->offered_index = i;
        return {};
    }
    Status set_input_type(const AudioType& t) override {
        log_->calls.push_back("set_input_type");
        if (config_.refuse_input) return fail("input refused");
        log_->input = t;
        return {};
    }
    Status begin_streaming() override {
        log_->calls.push_back("begin_streaming");
        return {};
    }
    Status process_input(std::span<const std::uint8_t> pcm, std::int64_t time,
                         std::int64_t duration) override {
        if (config_.fail_input) return fail("input failed");
        // Copies the bytes, since the span only borrows the caller's buffer and the log is read
        // much later.
        log_->inputs.emplace_back(pcm.begin(), pcm.end());
        log_->times.push_back(time);
        log_->durations.push_back(duration);
        // Bytes left from earlier calls carry over, so the number of frames depends on the total
        // input and not on how it was cut. With 4,096 bytes per frame, 20,000 bytes make 4 frames
        // and leave 3,616 held. A zero bytes_per_frame stops the loop at once, which would
        // otherwise never end.
        held_ += pcm.size();
        while (config_.bytes_per_frame && held_ >= config_.bytes_per_frame) {
            held_ -= config_.bytes_per_frame;
            ready_ += 1;
        }
        return {};
    }
    Result<TransformOutput> process_output() override {
        if (config_.fail_output) return fail("output failed");
        // After the end of the stream each call turns one tail frame into a ready one, before the
        // check for an empty queue; otherwise a drained fake would report nothing and the tail
        // would never come out.
        if (ended_ && config_.tail_frames > 0) {
            --config_.tail_frames;
            ++ready_;
        }
        if (ready_ == 0) return TransformOutput{};
        // In noisy mode calls go in threes while a frame is ready: the first gives NoSample, the
        // second a sample without bytes, the third the real frame. The step is raised in the
        // condition, so the choice below sees 1, then 2. The first two leave ready_ as it is, so
        // no frame is lost to the noise.
        if (config_.noisy && step_++ % 3 != 2)
            return TransformOutput{step_ % 3 == 1 ? OutputStatus::NoSample : OutputStatus::Sample,
                                   {}};
        --ready_;
        // Frames are numbered from 1, three equal bytes each, which makes a lost or swapped frame
        // visible. The number is one byte wide and wraps, so frame 256 holds zeros.
        const auto n = static_cast<std::uint8_t>(++made_);
        return TransformOutput{OutputStatus::Sample, {n, n, n}};
    }
    Status end_of_stream() override {
        log_->calls.push_back("end_of_stream");
        ended_ = true;
        return {};
    }

  private:
    FakeConfig config_;
    std::shared_ptr<FakeLog> log_;
    std::size_t held_ = 0;
    std::size_t ready_ = 0;
    std::size_t made_ = 0;
    std::size_t step_ = 0;
    bool ended_ = false;
};

// The returned factory keeps its own copy of the config and passes a fresh copy to each fake, so
// counting down tail_frames in one fake doesn't affect the next. The log is shared by the fakes it
// makes.
TransformFactory fake_factory(FakeConfig config, std::shared_ptr<FakeLog> log) {
    return [config, log](AudioSubtype) -> Result<std::unique_ptr<media::EncoderTransform>> {
        return std::make_unique<FakeTransform>(config, log);
    };
}

TEST(AudioEncoder, SetsOutputThenInputTypes) {
    for (auto [format, subtype, rate] :
         {std::tuple{EncoderFormat::Aac, AudioSubtype::Aac, 12000u},
          std::tuple{EncoderFormat::Mp3, AudioSubtype::Mp3, 16000u}}) {
        auto log = std::make_shared<FakeLog>();
        ASSERT_TRUE(AudioEncoder::open(format, fake_factory({}, log)));
        // The exact list fixes the order: output type, then input type, then the start of
        // streaming. It also shows that open() sends no audio and that an accepted output type
        // leaves the offered ones untouched.
        EXPECT_EQ(log->calls, (std::vector<std::string>{"set_output_type", "set_input_type",
                                                        "begin_streaming"}));
        EXPECT_EQ(log->output->subtype, subtype);
        EXPECT_EQ(log->output->avg_bytes_per_second, rate);
        EXPECT_EQ(log->output->samples_per_second, 48000u);
        EXPECT_EQ(log->output->channels, 1u);
        EXPECT_EQ(log->output->raw_aac, format == EncoderFormat::Aac);
        EXPECT_EQ(log->input->subtype, AudioSubtype::Pcm);
        // 48,000 samples of one channel at 2 bytes each.
        EXPECT_EQ(log->input->avg_bytes_per_second, 96000u);
        EXPECT_EQ(log->input->block_alignment, 2u);
        EXPECT_EQ(log->input->bits_per_sample, 16u);
    }
}

// What the encoder must receive for `samples`: the whole input resampled to 48 kHz, as 16 bits.
std::vector<std::int16_t> expected_pcm(std::span<const float> samples) {
    // The reference is made in one piece with resample() and to_pcm16(), with no chunks or pushes.
    // Comparing with it therefore tests the streaming, while the sample values themselves rest on
    // those two functions.
    std::vector<std::int16_t> out;
    for (float v : resample(samples, 24000, 48000)) out.push_back(to_pcm16(v));
    return out;
}

TEST(AudioEncoder, ChunksOfHundredMillisecondsWithTheirTimes) {
    auto log = std::make_shared<FakeLog>();
    auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory({}, log));
    ASSERT_TRUE(enc);
    // One sample waits for the input the resampler reaches to past it.
    std::vector<float> one(1, 0.5f);
    ASSERT_TRUE(enc->push(one));
    EXPECT_TRUE(log->inputs.empty());

    // One more than a chunk of 2,400 samples, so this push is cut into 2,400 and 1. With the
    // sample already waiting, 2,401 inputs have arrived after the first cut.
    std::vector<float> many(2401, 0.25f);
    ASSERT_TRUE(enc->push(many));
    // The first chunk settles 2 × (2,401 − 36) values, the second the 2 × 1 it brings.
    ASSERT_EQ(log->inputs.size(), 2u);
    EXPECT_EQ(log->inputs[0].size(), 2 * 4730u);
    EXPECT_EQ(log->inputs[1].size(), 2 * 2u);
    // 4,730 values at 48 kHz last 985,416.67 units and 2 values 416.67; both are cut to whole
    // units. The next time is the sum of the cut durations, 985,832, so chunks join without gap or
    // overlap.
    EXPECT_EQ(log->durations, (std::vector<std::int64_t>{985'416, 416}));
    EXPECT_EQ(log->times, (std::vector<std::int64_t>{0, 985'416}));
    EXPECT_EQ(enc->next_time(), 985'832);

    // An empty push leaves the transform alone.
    const auto inputs = log->inputs.size();
    auto none = enc->push({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log->inputs.size(), inputs);

    // The end of the stream gives the rest: two values for every input in all.
    ASSERT_TRUE(std::move(*enc).finish());
    EXPECT_EQ(log->pcm().size(), 2 * 2402u);
    EXPECT_EQ(log->calls.back(), "end_of_stream");
}

// The encoder receives the whole input's resample however the pushes cut it, so no seam or
// delay of the streaming shows in the audio.
TEST(AudioEncoder, ReceivesTheWholeInputsResampleHoweverThePushesAreCut) {
    const auto samples = testing_support::speech_like(0.5);  // 12,000 samples
    // Each row adds up to 12,000. The small pushes step around the 36 samples the resampler waits
    // for: 35 and then 36 samples settle nothing, the 37th releases the first two values.
    const std::vector<std::vector<std::size_t>> cuts = {
        {12000}, {1, 11999}, {35, 1, 1, 11963}, {1200, 1200, 9600}, {37, 2400, 36, 5000, 4527}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.size());
        auto log = std::make_shared<FakeLog>();
        auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory({}, log));
        std::size_t at = 0;
        for (std::size_t n : cut) {
            ASSERT_TRUE(enc->push(std::span(samples).subspan(at, n)));
            at += n;
        }
        ASSERT_EQ(at, samples.size());
        ASSERT_TRUE(std::move(*enc).finish());
        EXPECT_EQ(log->pcm(), expected_pcm(samples));
        // Each chunk has to start where the durations before it end, whatever the cut.
        std::int64_t time = 0;
        for (std::size_t i = 0; i < log->times.size(); ++i) {
            EXPECT_EQ(log->times[i], time);
            time += log->durations[i];
        }
    }
}

// The 48 kHz stream carries no image of the 24 kHz band: a 5 kHz tone gives nothing audible at
// 19 kHz (repeating each sample, or the midpoints, leaves it some 20 dB down at most).
TEST(AudioEncoder, LeavesNoImageAboveTheInputsBand) {
    // Doubling the rate from 24 kHz mirrors the input's band around 12 kHz, so a 5 kHz tone would
    // show its image at 24 − 5 = 19 kHz.
    const auto tone = testing_support::sine(0.5, 5000, 0.5, 24000);
    auto log = std::make_shared<FakeLog>();
    auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory({}, log));
    ASSERT_TRUE(enc->push(tone));
    ASSERT_TRUE(std::move(*enc).finish());
    const auto pcm = log->pcm();
    ASSERT_EQ(pcm.size(), 24000u);
    // The amplitude at one frequency over the middle of the stream, where the tone is steady.
    auto level = [&](double freq) {
        double re = 0, im = 0;
        // Leaves out 2,000 values at either end, where the tone starts and stops and the
        // resampler's window is only partly filled.
        for (std::size_t i = 2000; i < 22000; ++i) {
            const double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / 48000.0;
            re += pcm[i] * std::cos(w);
            im += pcm[i] * std::sin(w);
        }
        // Correlating with a sinusoid over 20,000 values sums to half that number times its
        // amplitude, so dividing by 10,000 gives the amplitude in 16-bit units. The tone of 0.5
        // should read near 16,384, above the limit of 0.4 × 32,767 ≈ 13,107; the image has to lie
        // 60 dB below it.
        return std::hypot(re, im) / 10000.0;
    };
    const double tone_level = level(5000), image = level(19000);
    EXPECT_GT(tone_level, 0.4 * 32767);
    EXPECT_LT(image, tone_level * 1e-3)
        << "image at " << 20 * std::log10(image / tone_level) << " dB";
}

TEST(AudioEncoder, ClampsAndTruncatesToSixteenBits) {
    auto log = std::make_shared<FakeLog>();
    auto enc = AudioEncoder::open(EncoderFormat::Mp3, fake_factory({}, log));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Three level stretches of 300 samples, with one NaN in the middle of the last. Value 2k of
    // the output belongs to input k, so the indices checked below are inputs 150, 450, 750 and
    // 850. Apart from the NaN itself they lie at least 100 inputs from a step or the damage, well
    // past the resampler's 36.
    std::vector<float> in(300, 1.5f);
    in.resize(600, -1.5f);
    in.resize(900, 0.25f);
    in[750] = nan;
    ASSERT_TRUE(enc->push(in));
    ASSERT_TRUE(std::move(*enc).finish());
    const auto pcm = log->pcm();
    ASSERT_EQ(pcm.size(), 1800u);
    EXPECT_EQ(pcm, expected_pcm(in));
    EXPECT_EQ(pcm[300], 32767);  // past full scale: clamped
    // Full scale is 32,767 on both sides, so −32,768 is not what a clamped negative sample gives.
    EXPECT_EQ(pcm[900], -32767);
    EXPECT_EQ(pcm[1500], 0);     // the damaged sample and its neighbours
    EXPECT_EQ(pcm[1700], 8191);  // 0.25 × 32,767, truncated
}

TEST(AudioEncoder, ChoosesTheNearestOfferedTypeWhenRefused) {
    auto offered = [](std::uint32_t rate, std::uint32_t ch, std::optional<std::uint32_t> bytes) {
        return OfferedType{rate, ch, bytes};
    };
    struct Case {
        std::vector<OfferedType> offered;
        std::optional<std::uint32_t> chosen;
    };
    // The target is 12,000 bytes per second. In the second case 10,000 and 14,000 are both 2,000
    // away and the earlier offer wins. In the third, the unreadable rate counts as 12,000 away and
    // 20,000 as 8,000, so index 4 is taken; in the fourth, 30,000 is 18,000 away and the
    // unreadable one wins.
    const Case cases[] = {
        {{offered(48000, 1, 16000), offered(48000, 1, 12000), offered(48000, 1, 20000)}, 1},
        {{offered(48000, 1, 10000), offered(48000, 1, 14000)}, 0},
        // Other rates, stereo and unreadable fields never qualify; an unreadable byte rate is 0.
        {{offered(44100, 1, 12000), offered(48000, 2, 12000), OfferedType{std::nullopt, 1, 12000},
          offered(48000, 1, std::nullopt), offered(48000, 1, 20000)},
         4},
        {{offered(48000, 1, std::nullopt), offered(48000, 1, 30000)}, 0},
        {{offered(44100, 1, 12000), offered(48000, 2, 12000)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto log = std::make_shared<FakeLog>();
        FakeConfig config;
        config.refuse_output = true;
        config.offered = cases[i].offered;
        auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory(config, log));
        if (!cases[i].chosen) {
            ASSERT_FALSE(enc);
            EXPECT_EQ(enc.error().chain(), "the audio encoder has no mono 48 kHz format");
            // A failed open() must not keep the transform it was given.
            EXPECT_TRUE(log->destroyed);
            continue;
        }
        ASSERT_TRUE(enc) << enc.error().chain();
        EXPECT_EQ(log->offered_index, cases[i].chosen);
        EXPECT_EQ(log->calls[1], "set_offered_output_type");
        EXPECT_EQ(log->calls[2], "set_input_type");
    }
}

TEST(AudioEncoder, RefusalsCarryTheirCause) {
    // The offered type itself qualifies, so open() gets past the choice and fails at setting it,
    // which is a different error from having no suitable format.
    FakeConfig offered_refused;
    offered_refused.refuse_output = true;
    offered_refused.refuse_offered = true;
    offered_refused.offered = {OfferedType{48000, 1, 12000}};
    FakeConfig input_refused;
    input_refused.refuse_input = true;
    const std::pair<FakeConfig, std::string> cases[] = {
        {offered_refused, "the audio encoder refused the output format: offered type refused"},
        {input_refused, "the audio encoder refused the input format: input refused"},
    };
    for (const auto& [config, message] : cases) {
        auto log = std::make_shared<FakeLog>();
        auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory(config, log));
        ASSERT_FALSE(enc);
        EXPECT_EQ(enc.error().chain(), message);
        EXPECT_TRUE(log->destroyed);
    }

    // The platform's own refusal (no encoders on this system) reaches the caller unchanged.
    TransformFactory missing =
        [](AudioSubtype) -> Result<std::unique_ptr<media::EncoderTransform>> {
        return fail(std::string(media::kEncodersMissing));
    };
    // Fails at the factory, before there is a transform, so no text of the encoder's own is put in
    // front of the message.
    auto all = encode_all(EncoderFormat::Mp3, std::vector<float>(10, 0.1f), missing);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().chain(), media::kEncodersMissing);
}

TEST(AudioEncoder, DrainsFramesInOrderAndDropsEmptyOnes) {
    auto log = std::make_shared<FakeLog>();
    FakeConfig config;
    config.bytes_per_frame = 4096;  // 1,024 input samples give one frame
    config.tail_frames = 2;
    config.noisy = true;
    auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory(config, log));
    // Three chunks in one push. 28,656 bytes hold six frames of 4,096 with 4,080 left over. The
    // noisy fake puts two empty answers before each frame, so the drain has to carry on past them
    // to collect all six.
    auto frames = enc->push(std::vector<float>(2400 * 3, 0.1f));
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 6u);  // 2 × (7,200 − 36) values, 28,656 bytes
    for (std::size_t i = 0; i < frames->size(); ++i)
        EXPECT_EQ((*frames)[i], (EncodedFrame(3, static_cast<std::uint8_t>(i + 1))));
    auto tail = std::move(*enc).finish();
    ASSERT_TRUE(tail);
    ASSERT_EQ(tail->size(), 3u);  // the last 144 bytes complete the seventh, then the encoder's two
    EXPECT_EQ((*tail)[2], (EncodedFrame(3, 9)));
    EXPECT_EQ(log->calls.back(), "end_of_stream");
    // `enc` is still in scope here, so it is finish() that released the transform, not the end of
    // the block.
    EXPECT_TRUE(log->destroyed);
}

TEST(AudioEncoder, FailuresEndTheCall) {
    {
        auto log = std::make_shared<FakeLog>();
        FakeConfig config;
        config.fail_output = true;
        auto enc = AudioEncoder::open(EncoderFormat::Aac, fake_factory(config, log));
        // 100 samples are enough to settle some values past the 36 held back, so the transform is
        // given input and then asked for the output that fails.
        auto r = enc->push(std::vector<float>(100, 0.1f));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "the audio encoder failed: output failed");
        auto tail = std::move(*enc).finish();
        ASSERT_FALSE(tail);
        EXPECT_TRUE(log->destroyed);  // released whatever the outcome
    }
    {
        auto log = std::make_shared<FakeLog>();
        FakeConfig config;
        config.fail_input = true;
        auto r = encode_all(EncoderFormat::Aac, std::vector<float>(100, 0.1f),
                            fake_factory(config, log));
        ASSERT_FALSE(r);
        // A failed input passes on the transform's message as it is, while a failed output gets a
        // prefix.
        EXPECT_EQ(r.error().chain(), "input failed");
    }
}

TEST(EncodeAll, EmptyInputAndSilentEncoder) {
    auto log = std::make_shared<FakeLog>();
    auto empty = encode_all(EncoderFormat::Aac, {}, fake_factory({}, log));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(log->inputs.empty());

    // Input without a single frame is an error from encode_all(). finish() alone doesn't report
    // it: the chunking test above finishes successfully with a fake that gives no frames.
    auto silent = encode_all(EncoderFormat::Aac, std::vector<float>(5000, 0.2f),
                             fake_factory({}, std::make_shared<FakeLog>()));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().chain(), "the audio encoder produced nothing");

    FakeConfig config;
    config.bytes_per_frame = 4096;
    config.tail_frames = 1;
    auto frames = encode_all(EncoderFormat::Aac, std::vector<float>(5000, 0.2f),
                             fake_factory(config, std::make_shared<FakeLog>()));
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 5u);  // 20,000 bytes give 4, the tail 1
}

// Progress is told after slices of whole chunks (a hundredth of the input, at least a second),
// rising to the total before the end of the stream; the encoder sees the same chunks and gives the
// same frames as without it.
TEST(EncodeAll, TellsItsProgressInSlicesOfWholeChunksWithTheSameFrames) {
    struct Case {
        std::size_t samples;
        std::vector<std::size_t> told;  // empty: in slices of `slice`, checked below
        std::size_t slice = 0;
    };
    const std::vector<Case> cases = {
        {1, {1}},
        {2400, {2400}},
        {24000, {24000}},
        {24001, {24000, 24001}},
        {60000, {24000, 48000, 60000}},
        {24000 * 600, {}, 6 * 24000},      // ten minutes: 100 slices of six seconds
        {24000 * 600 + 5, {}, 61 * 2400},  // 6,001 chunks: 99 slices of 61 and the rest
    };
    FakeConfig config;
    config.bytes_per_frame = 4096;
    config.tail_frames = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> samples(c.samples);
        // The pattern repeats every 97 samples, which doesn't divide a chunk of 2,400, so
        // neighbouring chunks differ and a repeated or swapped one would show in the logged
        // inputs.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
        // A run without progress is the reference. Comparing the logged inputs as lists checks the
        // chunk borders as well as the audio, which the fake's numbered frames would not reveal.
        auto plain_log = std::make_shared<FakeLog>();
        auto plain = encode_all(EncoderFormat::Aac, samples, fake_factory(config, plain_log));
        ASSERT_TRUE(plain);

        auto log = std::make_shared<FakeLog>();
        std::vector<std::size_t> told;
        auto frames =
            encode_all(EncoderFormat::Aac, samples, fake_factory(config, log),
                       [&](std::size_t done, std::size_t total) {
                           EXPECT_EQ(total, c.samples);
                           // Told before the stream is ended.
                           EXPECT_TRUE(log->calls.empty() || log->calls.back() != "end_of_stream");
                           told.push_back(done);
                       });
        ASSERT_TRUE(frames);
        EXPECT_EQ(*frames, *plain);
        EXPECT_EQ(log->inputs, plain_log->inputs);
        EXPECT_EQ(log->times, plain_log->times);
        if (!c.told.empty()) {
            EXPECT_EQ(told, c.told);
            continue;
        }
        // Rounded up so that a shorter last slice counts: 14,400,000 samples in slices of 144,000
        // make 100 calls, and 14,400,005 in slices of 146,400 make 99. Rounding the slice up to
        // whole chunks keeps the number at 100 or below.
        EXPECT_EQ(told.size(), (c.samples + c.slice - 1) / c.slice);
        EXPECT_LE(told.size(), 100u);
        EXPECT_EQ(told.back(), c.samples);
        for (std::size_t i = 0; i + 1 < told.size(); ++i)
            EXPECT_EQ(told[i], (i + 1) * c.slice) << i;
    }

    // Nothing to encode tells nothing; a failing encoder stops the telling at its failure.
    int calls = 0;
    const EncodeProgress count = [&](std::size_t, std::size_t) { ++calls; };
    ASSERT_TRUE(encode_all(EncoderFormat::Aac, {},
                           fake_factory(config, std::make_shared<FakeLog>()), count));
    EXPECT_EQ(calls, 0);
    FakeConfig failing = config;
    failing.fail_input = true;
    // The first slice would be 24,000 samples, but the first chunk already fails, so the count
    // stays at zero.
    EXPECT_FALSE(encode_all(EncoderFormat::Aac, std::vector<float>(100000, 0.1f),
                            fake_factory(failing, std::make_shared<FakeLog>()), count));
    EXPECT_EQ(calls, 0);
}

// The system encoders themselves.

std::size_t total_bytes(const std::vector<EncodedFrame>& frames) {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.size();
    return n;
}

TEST(SystemEncoder, AacGivesRawAccessUnitsNearTheTargetRate) {
    const auto samples = testing_support::speech_like(5.0);
    auto frames = encode_all(EncoderFormat::Aac, samples);
    ASSERT_TRUE(frames) << frames.error().chain();
    // 240,000 samples at 48 kHz are 235 frames of 1,024, plus the encoder's priming and tail.
    EXPECT_GE(frames->size(), 235u);
    EXPECT_LE(frames->size(), 238u);
    for (const auto& f : *frames) {
        ASSERT_FALSE(f.empty());
        // An ADTS header opens with twelve set bits, 0xFF and then a high nibble of 0xF. Raw
        // access units must not carry one.
        EXPECT_FALSE(f.size() >= 2 && f[0] == 0xFF && (f[1] & 0xF0) == 0xF0) << "ADTS header";
    }
    // Each frame covers 1,024 samples at 48 kHz, so the frame count gives the playing time. The
    // wide margin allows for a bit rate that varies with the signal.
    const double bytes_per_second = total_bytes(*frames) / (frames->size() * 1024.0 / 48000.0);
    EXPECT_NEAR(bytes_per_second, 12000.0, 2500.0);
}

TEST(SystemEncoder, Mp3GivesFramesAt48kMono) {
    const auto samples = testing_support::speech_like(3.0);
    auto frames = encode_all(EncoderFormat::Mp3, samples);
    ASSERT_TRUE(frames) << frames.error().chain();
    ASSERT_GE(frames->size(), 125u);  // 144,000 samples in frames of 1,152
    for (const auto& f : *frames) {
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(f[0], 0xFF);
        // The mask drops the lowest bit, which only tells whether a checksum follows, so both
        // forms pass.
        EXPECT_EQ(f[1] & 0xFE, 0xFA);     // MPEG-1 layer III
        EXPECT_EQ((f[2] >> 2) & 0x3, 1);  // 48,000 Hz
        EXPECT_EQ((f[3] >> 6) & 0x3, 3);  // single channel
        EXPECT_EQ(f[2] >> 4, 9);          // 128 kbit/s
    }
    // At 128 kbit/s and 48 kHz a frame is 384 bytes and lasts 24 ms, which gives exactly 16,000
    // bytes per second; hence a much tighter margin than for AAC.
    const double bytes_per_second = total_bytes(*frames) / (frames->size() * 1152.0 / 48000.0);
    EXPECT_NEAR(bytes_per_second, 16000.0, 200.0);
}

TEST(SystemEncoder, SameFramesHoweverThePushesAreCut) {
    const auto samples = testing_support::speech_like(2.0);
    for (EncoderFormat format : {EncoderFormat::Aac, EncoderFormat::Mp3}) {
        auto whole = encode_all(format, samples);
        ASSERT_TRUE(whole);
        auto enc = AudioEncoder::open(format);
        ASSERT_TRUE(enc);
        std::vector<EncodedFrame> pieces;
        // The fixed seed gives the same cuts on each run. Pushes are 1 to 5,000 samples long, so
        // some stay below a chunk of 2,400 and some span several, and none is empty, which keeps
        // the loop moving.
        std::mt19937 rng(7);
        for (std::size_t at = 0; at < samples.size();) {
            const std::size_t n = std::min<std::size_t>(rng() % 5000 + 1, samples.size() - at);
            auto f = enc->push(std::span(samples).subspan(at, n));
            ASSERT_TRUE(f);
            pieces.insert(pieces.end(), f->begin(), f->end());
            at += n;
        }
        auto tail = std::move(*enc).finish();
        ASSERT_TRUE(tail);
        pieces.insert(pieces.end(), tail->begin(), tail->end());
        EXPECT_EQ(pieces, *whole);
    }
}

TEST(SystemEncoder, EmptyStreamFinishes) {
    for (EncoderFormat format : {EncoderFormat::Aac, EncoderFormat::Mp3}) {
        auto enc = AudioEncoder::open(format);
        ASSERT_TRUE(enc);
        // Ending a stream that never had input must succeed. Only encode_all() is also held to
        // giving no frames, since an encoder may have some of its own at the end.
        EXPECT_TRUE(std::move(*enc).finish());
        auto all = encode_all(format, {});
        ASSERT_TRUE(all);
        EXPECT_TRUE(all->empty());
    }
}

}  // namespace
}  // namespace quenlo
