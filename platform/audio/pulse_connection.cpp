/*
 * Opens a PulseAudio context on its own loop thread, and closes it together with any streams left
 * to play out. connect() starts the loop, then sleeps under its lock until the context is ready,
 * has failed or has run out of time, woken by callbacks that only signal. A finished playback
 * stream given to linger() is owned by the connection until its timer fires or the connection is
 * destroyed, whichever comes first. The loop's lock guards that set of streams, and teardown must
 * release it before stopping the thread.
 */
#include "platform/audio/pulse_connection.h"

#include <fmt/format.h>
#include <pulse/rtclock.h>

namespace quenlo::audio {
namespace {

struct ConnectWait {
    pa_threaded_mainloop* loop;
    bool timed_out = false;
};

// Stays installed after connect() returns, so that a context failing later also wakes the threads
// in wait_locked().
void on_context_state(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
}

void on_connect_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* wait = static_cast<ConnectWait*>(user);
    wait->timed_out = true;
    pa_threaded_mainloop_signal(wait->loop, 0);
}

}  // namespace

Result<std::shared_ptr<PulseConnection>> PulseConnection::connect(const PulseOptions& options) {
    auto failure = [](std::string reason) {
        return std::unexpected(Error(std::move(reason)).context("connect to the sound server"));
    };
    // From here each early return leaves cleanup to the destructor, which copes with a missing
    // loop or context.
    std::shared_ptr<PulseConnection> c(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return failure("cannot create the main loop");
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(c->loop_);
    c->context_ = pa_context_new(api, options.client_name.c_str());
    if (!c->context_) return failure("cannot create the context");
    pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0) return failure("cannot start the main loop");

    // Declared after `c`, so on failure it unlocks before the destructor stops the loop.
    PulseLock lock(*c);
    const char* server = options.server ? options.server->c_str() : nullptr;
    if (pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return failure(pa_strerror(pa_context_errno(c->context_)));
    ConnectWait wait{c->loop_};
    // Milliseconds to microseconds: the default 3000 becomes 3,000,000.
    auto usec = static_cast<pa_usec_t>(options.connect_timeout.count()) * PA_USEC_PER_MSEC;
    pa_time_event* timer =
        pa_context_rttime_new(c->context_, pa_rtclock_now() + usec, on_connect_timeout, &wait);
    pa_context_state_t state;
    // The state is read again after each wake-up, because a signal does not say what changed.
    while ((state = pa_context_get_state(c->context_)) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(state) && !wait.timed_out)
        pa_threaded_mainloop_wait(c->loop_);
    // Freed while still locked, since its callback points at the local `wait`.
    if (timer) api->time_free(timer);
    if (state == PA_CONTEXT_READY) return c;
    if (wait.timed_out)
        return failure(fmt::format("no answer within {} ms", options.connect_timeout.count()));
    return failure(pa_strerror(pa_context_errno(c->context_)));
}

void release_stream(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void PulseConnection::linger(pa_stream* stream, pa_usec_t usec) {
    // The sink that hands the stream over may be gone before the timer fires, so its callbacks
    // must not run again.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    auto* l = new Lingering{this, stream, nullptr};
    l->timer = pa_context_rttime_new(context_, pa_rtclock_now() + usec, close_lingering, l);
    // Without a timer nothing would close the stream later, so it is closed now and its tail is
    // lost.
    if (!l->timer) {
        release_stream(stream);
        delete l;
        return;
    }
    lingering_.insert(l);
}

void PulseConnection::close_lingering(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                                      void* user) {
    auto* l = static_cast<Lingering*>(user);
    api->time_free(e);
    release_stream(l->stream);
    l->owner->lingering_.erase(l);
    delete l;
}

PulseConnection::~PulseConnection() {
    if (context_) {
        // Keeps the loop's thread out while the timers go, so close_lingering() cannot run on an
        // entry deleted here.
        if (loop_) pa_threaded_mainloop_lock(loop_);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        for (Lingering* l : lingering_) {
            api->time_free(l->timer);
            release_stream(l->stream);
            delete l;
        }
        lingering_.clear();
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
        // Stopping waits for the loop's thread to end, which it could not do if this thread still
        // held the lock.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

std::string PulseConnection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

}  // namespace quenlo::audio
