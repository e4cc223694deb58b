/*
 * Records the default microphone on a thread of its own and returns the take as mono float
 * samples. The capture callback mixes each block down into a shared buffer, while the recorder
 * thread wakes at short intervals to report the level and to look for a stop or the time limit.
 * `start_recorder` waits until capture runs or has failed; `stop` then ends the loop, joins the
 * thread and takes the result from a slot both sides share. The buffer's mutex covers every access
 * to the samples.
 */
#include "apps/studio/src/voices/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/json.h"

namespace quenlo {

namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;

// The longest wait for a stop signal in one pass, and so also the pace of level events: at most
// about 20 a second.
constexpr auto kTurn = 50ms;
// A recording ends at the first turn at which more than this many whole seconds have passed.
constexpr std::int64_t kLastWholeSecond = 89;
// A recording longer than one second whose every sample lies below this is digital silence.
constexpr float kSilence = 0.00001f;

constexpr const char* kNoMicrophone =
    "No microphone found. Plug one in, or check Windows sound settings.";
constexpr const char* kOnlySilence =
    "The microphone recorded only silence. Windows may be blocking it: Settings > Privacy & "
    "security > Microphone > allow desktop apps.";

// Shared by the capture callback, which appends, and the recorder thread, which reads.
struct CaptureBuffer {
    std::mutex mu;
    std::vector<float> samples;
};

// Has no general body, so a sample type without a specialisation below can't be linked.
template <class T>
float sample_value(T x);
template <>
float sample_value(float x) {
    return x;
}
template <>
float sample_value(std::int16_t x) {
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    return static_cast<float>(x) / 32768.0f;
}
template <>
float sample_value(std::int32_t x) {
    return static_cast<float>(x) / 2147483648.0f;
}
template <>
float sample_value(std::uint16_t x) {
    // Unsigned samples rest at 32768, so the middle is subtracted first: 0 gives -1.0, 32768 gives
    // 0.0.
    return static_cast<float>(static_cast<std::int32_t>(x) - 32768) / 32768.0f;
}

template <class T>
void append_frames(std::span<const std::byte> bytes, std::uint16_t channels,
                   std::vector<float>& out) {
    // Integer division drops trailing bytes that don't fill a whole sample.
    const std::size_t n = bytes.size() / sizeof(T);
    const auto divisor = static_cast<float>(channels);
    for (std::size_t first = 0; first < n; first += channels) {
        // Keeps an incomplete last frame from reading past the block.
        const std::size_t end = std::min<std::size_t>(first + channels, n);
        float sum = 0.0f;
        for (std::size_t i = first; i < end; ++i) {
            T x;
            // Copied bytewise because a byte span promises no alignment for `T`.
            std::memcpy(&x, bytes.data() + i * sizeof(T), sizeof(T));
            sum += sample_value(x);
        }
        out.push_back(sum / divisor);
    }
}

// Must name the same formats as the switch in `append_mono`. One accepted only here would open the
// microphone and then record nothing.
bool taken(SampleFormat f) {
    return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 ||
           f == SampleFormat::F32;
}

struct Opened {
    std::unique_ptr<audio::InputStream> stream;
    audio::InputConfig config;
};

// The start of a recording: the device, its configuration, a playing stream into `buffer`.
Result<Opened> open_microphone(audio::CaptureHost& host,
                               const std::shared_ptr<CaptureBuffer>& buffer) {
    auto device = host.default_input_device();
    if (!device) return fail(kNoMicrophone);
    ASSIGN_OR_RETURN(auto config, device->default_input_config(), "Couldn't open the microphone");
    if (!taken(config.format))
        return fail(fmt::format("unsupported microphone format {}",
                                audio::sample_format_name(config.format)));
    if (config.channels == 0 || config.sample_rate == 0)
        return std::unexpected(Error("the device reports no channels or no sample rate")
                                   .context("Couldn't open the microphone"));

    // The callback outlives this function, so it holds the configuration by value and its own
    // share of the buffer.
    const audio::InputConfig c = config;
    auto on_mic_data = [buffer, c](std::span<const std::byte> block) {
        std::lock_guard lock(buffer->mu);
        append_mono(c.format, block, c.channels, buffer->samples);
    };
    auto on_error = [](const std::string& error) {
        fmt::print(stderr, "microphone error: {}\n", error);
    };
    ASSIGN_OR_RETURN(auto stream, device->build_input_stream(c, on_mic_data, on_error));
    RETURN_IF_ERROR(stream->play(), "Couldn't start the microphone");
    return Opened{std::move(stream), c};
}

// The recorder thread's body.
Result<Recording> record_microphone(const RecorderEnv& env, Receiver<std::monostate>& stop,
                                    const Sender<std::shared_ptr<Error>>& started) {
    auto buffer = std::make_shared<CaptureBuffer>();
    auto opened = open_microphone(*env.capture, buffer);
    if (!opened) {
        // The text is taken before the error is moved away: the starter gets the error itself, the
        // result slot only its text.
        const std::string text = opened.error().chain();
        started.send(std::make_shared<Error>(std::move(opened.error())));
        return fail(text);
    }
    // The clock starts as the starter learns that capture runs.
    const auto start = env.now();
    started.send(nullptr);
    const std::uint32_t rate = opened->config.sample_rate;

    std::size_t reported = 0;
    for (;;) {
        RecvStatus status;
        // One call serves as both timer and stop check. A closed channel means the handle was
        // destroyed, which ends the recording just as a message does.
        if (stop.recv_for(kTurn, &status) || status == RecvStatus::kClosed) break;
        // The cast drops fractions: 89.9 s counts as 89 and recording goes on, while 90.0 s counts
        // as 90 and ends it.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.now() - start);
        if (elapsed.count() > kLastWholeSecond) break;

        std::optional<MicLevel> level;
        {
            std::lock_guard lock(buffer->mu);
            const std::size_t n = buffer->samples.size();
            // The level covers only samples that arrived since the last report, the time all of
            // them. At 48,000 Hz with 96,000 samples held, `secs` is 2.0. With nothing new, no
            // event is sent.
            if (n > reported) {
                level = MicLevel{mic_level(std::span(buffer->samples).subspan(reported)),
                                 static_cast<float>(n) / static_cast<float>(rate)};
                reported = n;
            }
        }
        // Emitted after the lock is let go, so a slow event sink never holds up the capture
        // callback.
        if (level && env.events) env.events->emit("mic-level", mic_level_json(*level));
    }

    // The stream goes before the samples are taken out; a block appended after the move would be
    // lost from the recording.
    opened->stream.reset();
    std::vector<float> samples;
    {
        std::lock_guard lock(buffer->mu);
        samples = std::move(buffer->samples);
    }
    // A recording of one second or less is never judged silent.
    if (samples.size() > rate &&
        std::ranges::all_of(samples, [](float x) { return std::fabs(x) < kSilence; }))
        return fail(kOnlySilence);
    return Recording{std::move(samples), rate};
}

}  // namespace

// Zero channels must return early, since the frame loop advances by the channel count and would
// not end. A format outside the switch leaves `out` unchanged.
void append_mono(SampleFormat format, std::span<const std::byte> interleaved,
                 std::uint16_t channels, std::vector<float>& out) {
    if (channels == 0) return;
    switch (format) {
        case SampleFormat::I16:
            return append_frames<std::int16_t>(interleaved, channels, out);
        case SampleFormat::I32:
            return append_frames<std::int32_t>(interleaved, channels, out);
        case SampleFormat::U16:
            return append_frames<std::uint16_t>(interleaved, channels, out);
        case SampleFormat::F32:
            return append_frames<float>(interleaved, channels, out);
        default:
            return;
    }
}

// Maps loudness from -60 dB to 0 dB onto 0 to 1. An RMS of 0.1 is -20 dB, so the level is 40 / 60,
// about 0.67.
float mic_level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    const float r = std::sqrt(sum / static_cast<float>(samples.size()));
    // The floor of 0.000001 keeps the logarithm finite for all-zero input; it yields -120 dB,
    // which the clamp turns into 0.
    const float level = (20.0f * std::log10(std::max(r, 0.000001f)) + 60.0f) / 60.0f;
    return std::clamp(level, 0.0f, 1.0f);
}

std::string mic_level_json(const MicLevel& level) {
    JsonWriter w(false);
    w.begin_object().member("level", level.level).member("secs", level.secs).end_object();
    return w.take();
}

std::string recording_report_json(const RecordingReport& report) {
    JsonWriter w(false);
    w.begin_object()
        .member("duration_secs", report.duration_secs)
        .member("clipped_ratio", report.clipped_ratio)
        .member("speech_db", report.speech_db)
        .member("noise_db", report.noise_db)
        .key("checks")
        .begin_array();
    for (const auto& check : report.checks) {
        w.begin_object()
            .member("kind", check.kind)
            .member("level", check.level)
            .member("message", check.message)
            .end_object();
    }
    w.end_array().end_object();
    return w.take();
}

// Blocks until the recorder thread reports, so a returned handle means that the microphone was
// opened and started.
Result<RecorderHandle> start_recorder(RecorderEnv env) {
    auto [stop_tx, stop_rx] = make_channel<std::monostate>();
    // Carries one message: null when capture runs, else the error that stopped the start.
    auto [started_tx, started_rx] = make_channel<std::shared_ptr<Error>>();
    // Shared ownership lets a detached thread still write its result after the handle or this call
    // is gone.
    auto result = std::make_shared<RecorderHandle::Slot>();

    std::thread thread;
    try {
        // The thread takes over its channel ends. If it finishes without reporting, its sender is
        // destroyed with it and the wait below ends without a message.
        thread = std::thread([env = std::move(env), stop = std::move(stop_rx),
                              started = std::move(started_tx), result]() mutable {
            // An exception leaves the slot empty: the stopper sees a crashed recorder.
            try {
                *result = record_microphone(env, stop, started);
            } catch (...) {
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.what()).context("start the recorder thread"));
    }

    // Three outcomes: a null pointer means capture runs, a pointer carries the start error, and no
    // message means the thread ended early.
    auto answer = started_rx.recv();
    if (answer && !*answer) return RecorderHandle(std::move(stop_tx), std::move(thread), result);
    // After a failed start the thread has nothing left to do but finish, so it isn't waited for.
    thread.detach();
    if (!answer) return fail("recorder thread died");
    return std::unexpected(std::move(**answer));
}

// Also fetches a recording that already ended at the time limit. The join must come before the
// slot is read, as the thread fills it last. The recording is moved out, so only the first call
// obtains it.
Result<Recording> RecorderHandle::stop() {
    stop_.send(std::monostate{});
    if (thread_.joinable()) thread_.join();
    if (!result_ || !*result_) return fail("recorder crashed");
    return std::move(**result_);
}

// Dropping the sender closes the channel, and the recorder loop ends at its next check. The thread
// is detached so that destruction doesn't wait; destroying a joinable `std::thread` would
// terminate the program.
RecorderHandle::~RecorderHandle() {
    stop_ = Sender<std::monostate>();
    if (thread_.joinable()) thread_.detach();
}

}  // namespace quenlo
