// One connection to a PulseAudio server, run by libpulse's threaded main loop. Playback and capture
// streams are made on its context. Every libpulse call on the context or its streams is made with
// the loop locked (PulseLock), except from the loop's own callbacks, which run locked already.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <set>

#include "platform/audio/output.h"
#include "base/error.h"

namespace quenlo::audio {

class PulseConnection {
  public:
    // Starts the loop and connects; fails with "connect to the sound server" over libpulse's
    // reason (or "no answer within {} ms").
    static Result<std::shared_ptr<PulseConnection>> connect(const PulseOptions& options);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // libpulse's text for the context's last error. Call locked.
    std::string last_error() const;

    // Waits, locked, until `ready` holds or the context fails; the stream and context callbacks
    // wake it through signal(). Returns whether `ready` holds.
    template <class Ready>
    bool wait_locked(Ready ready) const {
        while (!ready()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
            pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

    // Waits, locked, until a stream just connected is ready. False when the stream or the context
    // failed instead; last_error() then says why.
    bool wait_stream_ready(pa_stream* stream) const {
        auto settled = [&] {
            const pa_stream_state_t s = pa_stream_get_state(stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        };
        return wait_locked(settled) && pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    // Takes over a playback stream that has been given all its audio and closes it after `usec`,
    // so what the server and the device still hold of it is heard. Call locked.
    void linger(pa_stream* stream, pa_usec_t usec);

  private:
    PulseConnection() = default;
    struct Lingering {
        PulseConnection* owner;
        pa_stream* stream;
        pa_time_event* timer;
    };
    static void close_lingering(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                void* user);
    std::set<Lingering*> lingering_;  // guarded by the loop's lock
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Clears a stream's callbacks, disconnects it and drops our reference. Call locked.
void release_stream(pa_stream* stream);

// Holds the loop's lock for a scope.
class PulseLock {
  public:
    explicit PulseLock(const PulseConnection& c) : loop_(c.loop()) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

}  // namespace quenlo::audio
