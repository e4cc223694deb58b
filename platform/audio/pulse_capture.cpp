// PulseAudio capture: the server's default source, recorded as one stream in the source's own rate
// and channel count. Samples come in the source's format when it is 16- or 32-bit integers or
// 32-bit floats; for any other source format the server converts to 32-bit floats.
#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "platform/audio/capture.h"
#include "platform/audio/pulse_connection.h"

namespace quenlo::audio {
namespace {

// The length of audio asked for in each fragment. open() turns it into bytes: 48,000 Hz stereo
// floats give 960 frames of 8 bytes, so 7,680 bytes.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

// Both byte orders map to one format because pulse_format() later asks for the machine's own order
// and the server swaps where needed. A 24-bit source, for example, takes the default branch and is
// recorded as floats.
SampleFormat taken_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleFormat::I16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return SampleFormat::I32;
        default:
            return SampleFormat::F32;
    }
}

// None marks a format that is not recorded here; open() turns it into an error before it makes a
// stream.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

// Runs one libpulse query and waits for its answer. Call locked.
template <class Start>
bool run_query(const PulseConnection& c, bool& done, Start start) {
    // The caller's lock is held until wait_locked() sleeps, so the answer's callback cannot run
    // before the wait begins. A null operation means the request was not issued.
    pa_operation* op = start();
    if (!op) return false;
    // False means the context failed first. A refusal by the server still runs the callback and
    // sets `done`, so callers must also look at the result stored in their query.
    bool answered = c.wait_locked([&] { return done; });
    pa_operation_unref(op);
    return answered;
}

// Lives on the waiting thread's stack while the loop's thread fills it in; `c` is there so that
// the callback can wake the waiter.
struct ServerInfoQuery {
    const PulseConnection* c;
    bool done = false;
    std::string default_source{};
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* q = static_cast<ServerInfoQuery*>(user);
    // The name is copied because libpulse's info is valid only during the callback. Null info
    // leaves it empty, which pulse_default_device() takes as no default source.
    if (info && info->default_source_name) q->default_source = info->default_source_name;
    q->done = true;
    q->c->signal();
}

struct SourceInfoQuery {
    const PulseConnection* c;
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
};

// A known name brings one call with the info and then one with a non-zero `eol`; an unknown name
// brings only the latter, so `found` stays false. The wait ends on that last call, not on the
// info.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<SourceInfoQuery*>(user);
    if (eol != 0 || !info) {
        q->done = true;
        q->c->signal();
        return;
    }
    q->found = true;
    q->spec = info->sample_spec;
}

// The sample spec of a source, none when it does not exist. Call locked.
Result<std::optional<pa_sample_spec>> source_spec(const PulseConnection& c,
                                                  const std::string& source) {
    SourceInfoQuery q{&c};
    bool answered = run_query(c, q.done, [&] {
        return pa_context_get_source_info_by_name(c.context(), source.c_str(), on_source_info, &q);
    });
    // A lost connection is an error, while a missing source is an empty value, so callers can tell
    // the two apart.
    if (!answered) return fail(c.last_error());
    if (!q.found) return std::optional<pa_sample_spec>();
    return std::optional<pa_sample_spec>(q.spec);
}

struct SuccessWait {
    const PulseConnection* c;
    bool done = false;
    // Separate from `done`, since a refused request also ends the wait.
    bool success = false;
};

void on_success(pa_stream*, int success, void* user) {
    auto* w = static_cast<SuccessWait*>(user);
    w->success = success != 0;
    w->done = true;
    w->c->signal();
}

// A record stream whose callbacks run on the loop's thread with the lock held. `data_` and
// `error_` must therefore not call play() or destroy the stream, as both take that lock, and a
// slow `data_` holds up the whole connection.
class PulseInputStream final : public InputStream {
  public:
    PulseInputStream(std::shared_ptr<PulseConnection> c, InputCallback data,
                     StreamErrorCallback error)
        : c_(std::move(c)), data_(std::move(data)), error_(std::move(error)) {}
    ~PulseInputStream() override {
        // With the lock held no callback is running, and after close() none can reach this object
        // again. The lock is released before the members go, so `c_` outlives it.
        PulseLock lock(*c_);
        close();
    }

    // Connects the record stream, corked, and waits until the server has accepted it. Call locked.
    Status open(const std::string& source, const InputConfig& config) {
        auto format = pulse_format(config.format);
        if (!format)
            return fail(fmt::format("the sound server cannot record {} samples",
                                    sample_format_name(config.format)));
        pa_sample_spec spec{*format, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        // The channel count is tested before narrowing counts: 258 channels would become 2 in the
        // spec and pass libpulse's own check.
        if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return fail(fmt::format("the sound server cannot record {} Hz with {} channels",
                                    config.sample_rate, config.channels));
        stream_ = pa_stream_new(c_->context(), "microphone", &spec, nullptr);
        if (!stream_) return fail(c_->last_error());
        // Set before connecting, so that no state change is missed.
        pa_stream_set_state_callback(stream_, on_state, this);
        pa_stream_set_read_callback(stream_, on_read, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // These fields matter to playback streams only; the all-ones value leaves them to the
        // server.
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Corked, so no samples reach `data_` until play(). The latency flag lets the server
        // adjust the source's latency towards `fragsize`.
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0 ||
            !c_->wait_stream_ready(stream_)) {
            // Taken before close(), whose libpulse calls could replace the context's last error.
            auto err = c_->last_error();
            close();
            return fail(err);
        }
        return {};
    }

    Status play() override {
        PulseLock lock(*c_);
        if (!stream_) return fail("the stream is closed");
        // The callback writes into this local, so play() stays here until the server has answered
        // or the context has failed.
        SuccessWait w{c_.get()};
        bool answered =
            run_query(*c_, w.done, [&] { return pa_stream_cork(stream_, 0, on_success, &w); });
        if (!answered || !w.success) return fail(c_->last_error());
        return {};
    }

  private:
    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseInputStream*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) self->ready_seen_ = true;
        // A failure while opening is the opener's error; later ones go to the error callback.
        if (state == PA_STREAM_FAILED && self->ready_seen_ && !self->failed_) {
            // Latched so that the failure is reported once.
            self->failed_ = true;
            self->error_(self->c_->last_error());
        }
        // Wakes open(), which sleeps in wait_stream_ready() until the state settles.
        self->c_->signal();
    }

    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseInputStream*>(user);
        // Drains everything that is ready, since several fragments may wait behind one callback. A
        // peek shows the same fragment until it is dropped.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                self->error_(self->c_->last_error());
                return;
            }
            // Nothing was peeked, so there is nothing to drop.
            if (bytes == 0) return;
            // No data with a size is a hole in the record: nothing was captured there.
            if (data) self->data_(std::span(static_cast<const std::byte*>(data), bytes));
            // A hole must be dropped too, or the loop would meet it again for ever.
            pa_stream_drop(s);
        }
    }

    // Does nothing the second time: after a failed open() the destructor calls it again. Call
    // locked.
    void close() {
        if (!stream_) return;
        release_stream(stream_);
        stream_ = nullptr;
    }

    std::shared_ptr<PulseConnection> c_;
    InputCallback data_;
    StreamErrorCallback error_;
    pa_stream* stream_ = nullptr;
    bool ready_seen_ = false;
    bool failed_ = false;
};

// Keeps only the source's name and asks the server for its spec at each query, so a changed rate
// or a vanished source shows up. Sharing the connection keeps the loop running while the device
// exists.
class PulseInputDevice final : public InputDevice {
  public:
    PulseInputDevice(std::shared_ptr<PulseConnection> c, std::string source)
        : c_(std::move(c)), source_(std::move(source)) {}

    std::string name() const override { return source_; }

    Result<InputConfig> default_input_config() override {
        PulseLock lock(*c_);
        ASSIGN_OR_RETURN(auto spec, source_spec(*c_, source_));
        if (!spec) return fail(fmt::format("the input device {} is gone", source_));
        return InputConfig{spec->rate, spec->channels, taken_format(spec->format)};
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                            InputCallback data,
                                                            StreamErrorCallback error) override {
        // Declared before the lock, so when open() fails the lock is released first and the
        // stream's destructor then takes it anew.
        auto stream = std::make_unique<PulseInputStream>(c_, std::move(data), std::move(error));
        PulseLock lock(*c_);
        RETURN_IF_ERROR(stream->open(source_, config));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

  private:
    std::shared_ptr<PulseConnection> c_;
    std::string source_;
};

// The default source of a fresh connection: an error when no server answers, none when the server
// has no default source.
Result<std::unique_ptr<InputDevice>> pulse_default_device(const PulseOptions& options) {
    ASSIGN_OR_RETURN(auto c, PulseConnection::connect(options));
    // Declared after `c`, so the lock is released before the last reference to the connection can
    // go.
    PulseLock lock(*c);
    ServerInfoQuery q{c.get()};
    bool answered = run_query(
        *c, q.done, [&] { return pa_context_get_server_info(c->context(), on_server_info, &q); });
    if (!answered) return fail(c->last_error());
    if (q.default_source.empty()) return std::unique_ptr<InputDevice>();
    // The default is a name only, so the source behind it is looked up before a device is made for
    // it.
    ASSIGN_OR_RETURN(auto spec, source_spec(*c, q.default_source));
    if (!spec) return std::unique_ptr<InputDevice>();
    return std::unique_ptr<InputDevice>(std::make_unique<PulseInputDevice>(c, q.default_source));
}

class PulseCaptureHost final : public CaptureHost {
  public:
    explicit PulseCaptureHost(PulseOptions options) : options_(std::move(options)) {}
    std::unique_ptr<InputDevice> default_input_device() override {
        auto device = pulse_default_device(options_);
        // An unreachable server and a server without a default source both come out as null here.
        return device ? std::move(*device) : nullptr;
    }
    std::string name() const override { return "pulse"; }

  private:
    PulseOptions options_;
};

class DefaultCaptureHost final : public CaptureHost {
  public:
    std::unique_ptr<InputDevice> default_input_device() override {
        auto device = pulse_default_device(PulseOptions{});
        // Success may still carry null: a server that answers but has no default source gives no
        // device. The null device is used only on an error.
        if (device) return std::move(*device);
        fmt::print(stderr, "audio capture: {}; recording from the null device\n",
                   device.error().chain());
        return null_->default_input_device();
    }
    std::string name() const override { return "default"; }

  private:
    std::shared_ptr<CaptureHost> null_ = open_null_capture();
};

}  // namespace

// Contacts no server yet; each call to default_input_device() makes its own connection.
std::shared_ptr<CaptureHost> open_pulse_capture(const PulseOptions& options) {
    return std::make_shared<PulseCaptureHost>(options);
}

std::shared_ptr<CaptureHost> open_default_capture() {
    return std::make_shared<DefaultCaptureHost>();
}

}  // namespace quenlo::audio
