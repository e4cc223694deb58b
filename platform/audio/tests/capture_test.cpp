/*
 * Checks sound capture along one path: a host gives its default device, the device gives its
 * format and builds a stream, and the stream, once played, feeds callbacks that store into a
 * Collected. The stored bytes are examined after the stream is destroyed, since its end is also
 * the end of delivery. Null and scripted devices need no sound server. Tests that record or lose a
 * real source start a private PulseAudio server and skip themselves when it does not start.
 */
#include "platform/audio/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio/output.h"
#include "platform/audio/test_capture.h"
#include "platform/audio/test_pulse_server.h"
#include "base/tests/signal_measures.h"

namespace quenlo::audio {
namespace {

using namespace std::chrono_literals;
using testing_support::rms;

// Everything a stream delivered, as bytes, with the number of blocks and stream errors.
struct Collected {
    // Guards bytes, blocks and errors, which the callbacks may change while the test thread is
    // reading them.
    std::mutex mu;
    std::vector<std::byte> bytes;
    int blocks = 0;
    std::vector<std::string> errors;

    // The callback keeps a pointer to this object, so a Collected must outlive its stream. The
    // tests declare it before the stream, which makes it the later of the two to be destroyed.
    InputCallback data() {
        return [this](std::span<const std::byte> b) {
            std::lock_guard lock(mu);
            bytes.insert(bytes.end(), b.begin(), b.end());
            ++blocks;
        };
    }
    StreamErrorCallback error() {
        return [this](const std::string& e) {
            std::lock_guard lock(mu);
            errors.push_back(e);
        };
    }
    template <class T>
    std::vector<T> samples() {
        std::lock_guard lock(mu);
        // Integer division drops an incomplete last sample: 7 bytes read as 16-bit samples give 3.
        // Copying with memcpy avoids reading the byte buffer through a pointer of another type.
        std::vector<T> out(bytes.size() / sizeof(T));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
        return out;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return bytes.size();
    }
};

TEST(SampleFormat, NamesAndSizes) {
    EXPECT_EQ(sample_format_name(SampleFormat::I16), "i16");
    EXPECT_EQ(sample_format_name(SampleFormat::U16), "u16");
    EXPECT_EQ(sample_format_name(SampleFormat::F64), "f64");
    EXPECT_EQ(sample_bytes(SampleFormat::U8), 1u);
    EXPECT_EQ(sample_bytes(SampleFormat::I32), 4u);
    EXPECT_EQ(sample_bytes(SampleFormat::F64), 8u);
}

TEST(NullCapture, DeliversSilenceOrAToneInRealTime) {
    for (auto signal : {NullCaptureOptions::Signal::Silence, NullCaptureOptions::Signal::Tone}) {
        NullCaptureOptions options;
        options.signal = signal;
        options.sample_rate = 16000;
        options.channels = 2;
        auto device = open_null_capture(options)->default_input_device();
        ASSERT_TRUE(device);
        auto config = device->default_input_config();
        ASSERT_TRUE(config);
        EXPECT_EQ(*config, (InputConfig{16000, 2, SampleFormat::F32}));

        Collected got;
        auto stream = device->build_input_stream(*config, got.data(), got.error());
        ASSERT_TRUE(stream) << stream.error().chain();
        device.reset();  // the stream outlives its device
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(got.size(), 0u) << "nothing before play";
        // The clock is read before play and again after the stream is gone, so secs covers at
        // least the whole time of delivery and can serve as an upper bound on the frames.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE((*stream)->play());
        std::this_thread::sleep_for(300ms);
        stream->reset();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Taken only once the stream is destroyed; a block that arrived later would make the
        // second reading differ.
        const std::size_t after = got.size();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(got.size(), after) << "nothing after the stream is gone";

        auto s = got.samples<float>();
        // Samples of the two channels are interleaved, so two floats make one frame.
        const double frames = static_cast<double>(s.size()) / 2;
        // Never ahead of the clock. Behind it as far as a busy machine keeps its thread waiting,
        // so only a tenth of a second of the 0.3 s played must have come.
        EXPECT_GT(frames, 16000 * 0.1);
        // At 16000 Hz, 0.3 s allows 4800 frames; the extra one absorbs rounding at the edge.
        EXPECT_LE(frames, 16000 * secs + 1);
        // Silence must be exactly zero. The tone is a sine with a peak of 0.25, whose RMS is
        // 0.25/sqrt(2), about 0.177.
        if (signal == NullCaptureOptions::Signal::Silence)
            EXPECT_EQ(rms(s), 0.0);
        else
            EXPECT_NEAR(rms(s), 0.25 / std::sqrt(2.0), 0.01);
    }
}

TEST(NullCapture, RefusesAFormatItCannotMake) {
    auto device = open_null_capture()->default_input_device();
    ASSERT_TRUE(device);
    // The device offers F32, as the test above shows. A request for I16 must fail when the stream
    // is built, with the refused format named in the message.
    auto stream = device->build_input_stream(
        {48000, 1, SampleFormat::I16}, [](auto) {}, [](auto&) {});
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().message().find("i16"), std::string::npos);
}

TEST(PulseCapture, NoServerMeansNoDevice) {
    PulseOptions options;
    options.server = "unix:/nonexistent/quenlo/native";
    options.connect_timeout = 500ms;
    // A server that cannot be reached shows up as a null device pointer; this call has no error to
    // inspect.
    EXPECT_EQ(open_pulse_capture(options)->default_input_device(), nullptr);
}

TEST(DefaultCapture, FallsBackToTheNullDeviceWhenNoServerAnswers) {
    const char* old = std::getenv("PULSE_SERVER");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells
    // whether the variable was set, so that an unset one is unset again rather than left empty.
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/quenlo/native", 1);
    testing::internal::CaptureStderr();
    auto device = open_default_capture()->default_input_device();
    const std::string said = testing::internal::GetCapturedStderr();
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    // The checks begin only after the environment is restored, because a failed ASSERT returns at
    // once and would leave later tests with the dead address.
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "null");
    // Only the start and the end of the message are fixed; the cause between them may vary.
    EXPECT_TRUE(said.starts_with("audio capture: connect to the sound server")) << said;
    EXPECT_TRUE(said.ends_with("; recording from the null device\n")) << said;
}

// The test server's default source is the null sink's monitor (s16le, 2 channels, 48 kHz): what is
// played into the sink comes back through capture.
TEST(PulseCapture, RecordsTheDefaultSourceInItsOwnFormat) {
    auto server = TestPulseServer::start();
    if (!server) GTEST_SKIP() << "no pulseaudio: " << server.error().chain();
    PulseOptions options;
    options.server = (*server)->server();

    auto device = open_pulse_capture(options)->default_input_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), std::string(TestPulseServer::kSinkName) + ".monitor");
    auto config = device->default_input_config();
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(*config, (InputConfig{48000, 2, SampleFormat::I16}));

    Collected got;
    auto stream = device->build_input_stream(*config, got.data(), got.error());
    ASSERT_TRUE(stream) << stream.error().chain();
    device.reset();
    // Recording begins before the tone is played, so that its start is not missed.
    ASSERT_TRUE((*stream)->play());

    auto output = open_pulse_output(options);
    ASSERT_TRUE(output) << output.error().chain();
    auto sink = (*output)->create_sink();
    ASSERT_TRUE(sink);
    std::vector<float> tone(kSampleRate / 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * i / kSampleRate));
    (*sink)->append(tone, 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((*sink)->unfinished() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The sink may count its audio as finished before the monitor has passed it on; this leaves
    // time for the tail to arrive.
    std::this_thread::sleep_for(200ms);
    stream->reset();

    auto s16 = got.samples<std::int16_t>();
    // The loop below reads samples in pairs, so an odd count must end the test here before it
    // reads past the end.
    ASSERT_EQ(s16.size() % 2, 0u) << "whole frames";
    std::vector<float> left;
    for (std::size_t i = 0; i < s16.size(); i += 2) {
        EXPECT_EQ(s16[i], s16[i + 1]) << "mono speech reaches both channels";
        left.push_back(s16[i] / 32768.0f);
    }
    // 0.5 s of a 0.5-peak sine: RMS 0.354 over the part that holds it.
    std::size_t loud = 0;
    for (float x : left) loud += std::fabs(x) > 0.05f;
    // The tone lasts 0.5 s, or 24000 frames at 48 kHz, and some of them lie near zero crossings
    // under the threshold. Asking for 14400, or 0.3 s, leaves room for those and for lost edges.
    EXPECT_GT(loud, 48000u * 3 / 10) << "most of the tone was captured";
    EXPECT_TRUE(got.errors.empty());
}

TEST(PulseCapture, ReportsAServerThatGoesAway) {
    auto server = TestPulseServer::start();
    if (!server) GTEST_SKIP() << "no pulseaudio: " << server.error().chain();
    PulseOptions options;
    options.server = (*server)->server();
    auto device = open_pulse_capture(options)->default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config);
    Collected got;
    auto stream = device->build_input_stream(*config, got.data(), got.error());
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    // Destroys the server object, and with it the server, while the stream is still playing.
    server->reset();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // The lock has its own scope so that it is released before the sleep; holding it there
            // would keep the error callback waiting.
            std::lock_guard lock(got.mu);
            if (!got.errors.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Declared after the stream, so it is released before the stream is destroyed. One error is
    // expected, not one for each failed attempt to read.
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.errors.size(), 1u);
}

TEST(TestCapture, ScriptsBlocksAndRefusals) {
    auto device = TestCapture::create({44100, 1, SampleFormat::I16});
    auto host = device->host();
    device->set_missing(true);
    EXPECT_EQ(host->default_input_device(), nullptr);
    device->set_missing(false);

    device->fail_config("no config");
    auto input = host->default_input_device();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->default_input_config().error().message(), "no config");
    // An empty message clears the scripted failure, and the same device answers with its format
    // again.
    device->fail_config("");
    EXPECT_EQ(*input->default_input_config(), (InputConfig{44100, 1, SampleFormat::I16}));

    // The script is set before the stream exists; its two blocks arrive once the stream plays.
    device->script({sample_bytes_of(std::vector<std::int16_t>{1, 2}),
                    sample_bytes_of(std::vector<std::int16_t>{3})},
                   0ms);
    Collected got;
    auto stream = input->build_input_stream({44100, 1, SampleFormat::I16}, got.data(), got.error());
    ASSERT_TRUE(stream);
    // A refused delivery is dropped, not kept for later: the 9 is missing from the samples checked
    // at the end.
    EXPECT_FALSE(device->deliver_samples(std::vector<std::int16_t>{9})) << "not playing yet";
    ASSERT_TRUE((*stream)->play());
    // Waiting for the script to finish puts the 4 after the scripted 1, 2 and 3, so the order
    // below is certain.
    ASSERT_TRUE(device->wait_script_done(2s));
    EXPECT_TRUE(device->deliver_samples(std::vector<std::int16_t>{4}));
    EXPECT_TRUE(device->report_error("lost"));
    stream->reset();
    EXPECT_FALSE(device->playing());
    EXPECT_EQ(device->streams_closed(), 1);
    EXPECT_EQ(got.samples<std::int16_t>(), (std::vector<std::int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(got.errors, std::vector<std::string>{"lost"});
}

}  // namespace
}  // namespace quenlo::audio
