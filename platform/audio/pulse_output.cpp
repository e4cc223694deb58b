// PulseAudio output: each sink is one playback stream of mono float32 at 24 kHz on the default
// device; the server converts and mixes. The sink feeds the stream from its own queue whenever the
// server asks for data, so pausing (corking) and stopping take effect at once.
//
// How far playback has got: a clock runs through the appended audio at 24,000 samples a second
// while the sink plays (as the null device does), and it is held back to what the server has
// actually read from the stream, so a stalled server stalls the count too. A sink that ends having
// played everything lets the stream live on for the device's latency, so the tail is heard. A sink
// whose stream fails goes on at the pace of the clock, so a reading is never cut short or stalled
// by a vanished server.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/audio/output.h"
#include "platform/audio/paced_queue.h"
#include "platform/audio/pulse_connection.h"

namespace quenlo::audio {
namespace {

constexpr std::size_t kFrameBytes = sizeof(float);
constexpr pa_usec_t kTargetLatencyUsec = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxLingerUsec = 2 * PA_USEC_PER_SEC;

class PulseSink final : public Sink {
  public:
    explicit PulseSink(std::shared_ptr<PulseConnection> c) : c_(std::move(c)) {}
    ~PulseSink() override {
        PulseLock lock(*c_);
        check_stream();
        if (stream_ && !paused_ && pa_stream_get_state(stream_) == PA_STREAM_READY &&
            unfinished_locked() == 0) {
            c_->linger(stream_, tail_usec());
            stream_ = nullptr;
        }
        close_stream();
    }

    // Makes the stream without waiting for the server to accept it, so that the reading's first
    // audio is made meanwhile: buffers appended before it is ready wait in the queue for its first
    // request, a pause or play is told to the server once it is ready, and a stream the server
    // refuses hands what it holds to the clock, as one that fails later does. Call locked.
    Status open_stream() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
        stream_ = pa_stream_new(c_->context(), "speech", &spec, nullptr);
        if (!stream_) return fail(c_->last_error());
        pa_stream_set_state_callback(stream_, on_state, this);
        pa_stream_set_write_callback(stream_, on_write, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUsec, &spec));
        // Playback starts with the first frame written, so a short last buffer is never held back.
        attr.prebuf = kFrameBytes;
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    (paused_ ? PA_STREAM_START_CORKED : 0));
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            auto err = c_->last_error();
            close_stream();
            return fail(err);
        }
        corked_ = paused_;
        clock_.emplace(kSampleRate);
        if (paused_) clock_->pause();
        return {};
    }

    void append(std::vector<float> samples, std::uint64_t) override {
        if (samples.empty()) return;
        PulseLock lock(*c_);
        if (!fallback_ && !stream_ && !open_stream()) start_fallback();
        check_stream();
        if (fallback_) {
            fallback_->append(samples.size());
            return;
        }
        clock_->append(samples.size());
        ends_.push_back(clock_->total());
        queue_.push_back(std::move(samples));
        std::size_t room = pa_stream_writable_size(stream_);
        if (room != static_cast<std::size_t>(-1)) fill(room);
    }

    void pause() override { set_paused(true); }
    void play() override { set_paused(false); }

    void stop() override {
        PulseLock lock(*c_);
        if (fallback_) {
            fallback_->stop();
            return;
        }
        // A new stream is made for the next buffer; dropping this one silences it at once.
        close_stream();
    }

    std::size_t unfinished() override {
        PulseLock lock(*c_);
        check_stream();
        return unfinished_locked();
    }

  private:
    static void on_state(pa_stream* stream, void* user) {
        auto* self = static_cast<PulseSink*>(user);
        // A pause or play asked for while the stream came up takes effect before its first audio.
        if (pa_stream_get_state(stream) == PA_STREAM_READY) self->send_cork();
        self->c_->signal();
    }
    static void on_write(pa_stream*, std::size_t bytes, void* user) {
        static_cast<PulseSink*>(user)->fill(bytes);
    }

    std::size_t unfinished_locked() {
        if (fallback_) return fallback_->unfinished();
        if (!stream_) return 0;
        refresh_timing();
        std::uint64_t heard = std::min(clock_->position(), server_read());
        while (!ends_.empty() && ends_.front() <= heard) ends_.pop_front();
        return ends_.size();
    }

    // Writes up to `bytes` of the queue to the stream. Call locked.
    void fill(std::size_t bytes) {
        while (bytes >= kFrameBytes && !queue_.empty()) {
            auto& front = queue_.front();
            std::size_t frames = std::min(front.size() - offset_, bytes / kFrameBytes);
            if (pa_stream_write(stream_, front.data() + offset_, frames * kFrameBytes, nullptr, 0,
                                PA_SEEK_RELATIVE) < 0)
                return;  // the stream failed; check_stream takes over
            written_ += frames;
            offset_ += frames;
            bytes -= frames * kFrameBytes;
            if (offset_ == front.size()) {
                queue_.pop_front();
                offset_ = 0;
            }
        }
    }

    // Keeps the server's account of the stream fresh: one update in flight at a time.
    void refresh_timing() {
        if (timing_op_) {
            if (pa_operation_get_state(timing_op_) == PA_OPERATION_RUNNING) return;
            pa_operation_unref(timing_op_);
        }
        timing_op_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
    }
    // Samples of the stream the server has read so far (as of its last report).
    std::uint64_t server_read() const {
        const pa_timing_info* t = pa_stream_get_timing_info(stream_);
        if (!t || t->read_index_corrupt || t->read_index <= 0) return 0;
        return std::min(static_cast<std::uint64_t>(t->read_index) / kFrameBytes, written_);
    }
    // What the server still holds of the stream, as time: its buffer and the device's latency.
    pa_usec_t tail_usec() const {
        pa_usec_t usec = kMaxLingerUsec;
        const pa_timing_info* t = pa_stream_get_timing_info(stream_);
        if (t && !t->read_index_corrupt && !t->write_index_corrupt) {
            std::int64_t buffered = std::max<std::int64_t>(0, t->write_index - t->read_index);
            usec = t->sink_usec + t->transport_usec +
                   static_cast<pa_usec_t>(buffered) / kFrameBytes * PA_USEC_PER_SEC / kSampleRate;
        }
        return std::min(usec, kMaxLingerUsec);
    }

    void set_paused(bool paused) {
        PulseLock lock(*c_);
        paused_ = paused;
        check_stream();
        if (fallback_) {
            paused ? fallback_->pause() : fallback_->play();
            return;
        }
        if (!stream_) return;
        paused ? clock_->pause() : clock_->play();
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) send_cork();
    }

    // Tells the server the pause state when it differs from what it was last told. Call locked.
    void send_cork() {
        if (corked_ == paused_) return;
        if (pa_operation* op = pa_stream_cork(stream_, paused_ ? 1 : 0, nullptr, nullptr)) {
            pa_operation_unref(op);
            corked_ = paused_;
        }
    }

    // A stream that failed (its server gone) hands what it had not played to the clock.
    void check_stream() {
        if (fallback_ || !stream_) return;
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) return;
        start_fallback();
    }
    void start_fallback() {
        std::uint64_t heard = stream_ ? std::min(clock_->position(), server_read()) : 0;
        fallback_.emplace(kSampleRate);
        if (paused_) fallback_->pause();
        for (std::uint64_t end : ends_)
            if (end > heard) {
                fallback_->append(end - heard);
                heard = end;
            }
        close_stream();
    }

    void close_stream() {
        if (timing_op_) {
            pa_operation_cancel(timing_op_);
            pa_operation_unref(timing_op_);
            timing_op_ = nullptr;
        }
        if (stream_) {
            release_stream(stream_);
            stream_ = nullptr;
        }
        queue_.clear();
        offset_ = 0;
        ends_.clear();
        written_ = 0;
        clock_.reset();
    }

    std::shared_ptr<PulseConnection> c_;
    // Everything below is guarded by the loop's lock.
    pa_stream* stream_ = nullptr;
    pa_operation* timing_op_ = nullptr;
    std::deque<std::vector<float>> queue_;  // not yet written; offset_ frames of the front are
    std::size_t offset_ = 0;
    std::deque<std::uint64_t> ends_;  // stream positions where unfinished buffers end
    std::uint64_t written_ = 0;
    std::optional<PacedQueue> clock_;  // the stream's timeline, paced by the clock
    bool paused_ = false;
    bool corked_ = false;  // the pause state the server was last told of
    std::optional<PacedQueue> fallback_;
};

class PulseOutput final : public Output {
  public:
    PulseOutput(std::shared_ptr<PulseConnection> c, PulseOptions options)
        : c_(std::move(c)), options_(std::move(options)) {}

    // A connection that has failed since (the server restarted or went away) is made again; when
    // that fails too there is no sink, and the next reading tries again.
    Result<std::unique_ptr<Sink>> create_sink() override {
        ASSIGN_OR_RETURN(auto connected, connection());
        std::shared_ptr<PulseConnection> c = std::move(connected);
        auto sink = std::make_unique<PulseSink>(c);
        Status opened;
        {
            PulseLock lock(*c);
            opened = sink->open_stream();
        }
        RETURN_IF_ERROR(opened, "open a playback stream");
        return sink;
    }
    std::string name() const override { return "pulse"; }

  private:
    Result<std::shared_ptr<PulseConnection>> connection() {
        std::lock_guard guard(mu_);
        if (c_) {
            PulseLock lock(*c_);
            if (pa_context_get_state(c_->context()) == PA_CONTEXT_READY) return c_;
        }
        auto again = PulseConnection::connect(options_);
        if (!again) {
            c_ = nullptr;
            return std::unexpected(std::move(again.error()));
        }
        c_ = std::move(*again);
        return c_;
    }

    std::mutex mu_;
    std::shared_ptr<PulseConnection> c_;
    PulseOptions options_;
};

}  // namespace

Result<std::unique_ptr<Output>> open_pulse_output(const PulseOptions& options) {
    ASSIGN_OR_RETURN(auto c, PulseConnection::connect(options));
    return std::make_unique<PulseOutput>(std::move(c), options);
}

Result<std::unique_ptr<Output>> open_default_output() {
    const char* chosen = std::getenv("QUENLO_AUDIO");
    if (chosen && std::string_view(chosen) == "null") return open_null_output();
    return open_pulse_output();
}

}  // namespace quenlo::audio
