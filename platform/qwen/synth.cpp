#include "synth.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "analysis.h"
#include "base/hand_off.h"
#include "resampler.h"

namespace qwen {

namespace {

constexpr int kEspeakBufferMs = 20;

// Every espeak-ng call, and so every synthesis, holds this lock: espeak-ng keeps its state in
// globals.
std::mutex g_espeak_mu;
bool g_started = false;  // guarded by g_espeak_mu
int g_espeak_rate = 0;   // guarded by g_espeak_mu
std::string g_voice;     // the voice espeak-ng has loaded; guarded by g_espeak_mu

constexpr std::array<const char*, 7> kMaleVariants = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
constexpr std::array<const char*, 5> kFemaleVariants = {"f1", "f2", "f3", "f4", "f5"};
constexpr double kFemaleFromHz = 165.0;

float sane(float v) { return std::isfinite(v) ? std::clamp(v, -8.0f, 8.0f) : 0.0f; }

std::uint32_t fnv1a(std::span<const float> values) {
    std::uint32_t h = 2166136261u;
    for (float v : values) {
        // Eighths are coarse enough that re-reading the same voice file gives the same hash.
        auto q = static_cast<std::int32_t>(std::lround(sane(v) * 8.0f));
        for (int i = 0; i < 4; ++i) {
            h ^= static_cast<std::uint32_t>(q >> (8 * i)) & 0xffu;
            h *= 16777619u;
        }
    }
    return h;
}

using Vec4 = float __attribute__((vector_size(16)));

// The synthesiser's samples as floats at the request's volume, brightened or darkened by the
// voice's tilt and kept within [-1, 1]; four at a time in a vector register.
void shape(const short* wav, int count, float gain, float tilt, float previous, float* out) {
    using Short4 = short __attribute__((vector_size(8)));
    auto load = [&](int at) {
        Short4 v;
        std::memcpy(&v, wav + at, sizeof v);
        return __builtin_convertvector(v, Vec4) * gain;
    };
    auto one = [&](float x, float before) {
        float y = x + tilt * (x - before);
        return y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y);
    };
    out[0] = one(static_cast<float>(wav[0]) * gain, previous);
    int i = 1;
    const Vec4 lo = {-1.0f, -1.0f, -1.0f, -1.0f}, hi = {1.0f, 1.0f, 1.0f, 1.0f};
    for (; i + 4 <= count; i += 4) {
        Vec4 x = load(i);
        Vec4 y = tilt == 0.0f ? x : x + tilt * (x - load(i - 1));
        y = y < lo ? lo : y;
        y = y > hi ? hi : y;
        std::memcpy(out + i, &y, sizeof y);
    }
    for (; i < count; ++i)
        out[i] = one(static_cast<float>(wav[i]) * gain, static_cast<float>(wav[i - 1]) * gain);
}

// A run of samples in a buffer that is kept for reuse, so a synthesis touches no fresh memory.
struct Chunk {
    std::unique_ptr<float[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

class ChunkBuffers {
  public:
    static Chunk take(std::size_t capacity) {
        {
            Kept& k = kept();
            std::lock_guard lock(k.mu);
            for (std::size_t i = k.free.size(); i-- > 0;) {
                if (k.free[i].capacity != capacity) continue;
                Chunk c = std::move(k.free[i]);
                k.free.erase(k.free.begin() + static_cast<std::ptrdiff_t>(i));
                k.samples -= c.capacity;
                c.size = 0;
                return c;
            }
        }
        return Chunk{std::make_unique_for_overwrite<float[]>(capacity), 0, capacity};
    }

    static void give(Chunk c) {
        if (!c.data) return;
        Kept& k = kept();
        std::lock_guard lock(k.mu);
        if (k.samples + c.capacity > kMaxKept) return;
        k.samples += c.capacity;
        k.free.push_back(std::move(c));
    }

  private:
    static constexpr std::size_t kMaxKept = 2'000'000;  // samples, 8 MB
    struct Kept {
        std::mutex mu;
        std::vector<Chunk> free;  // guarded by mu
        std::size_t samples = 0;  // in free; guarded by mu
    };
    // Never destroyed: a delivery thread may give back its chunks while the process ends.
    static Kept& kept() {
        static auto* k = new Kept;
        return *k;
    }
};

// Chunks on their way from the synthesiser to the callbacks. The queue is not bounded: the frame
// limit bounds it, and the synthesiser is never held up by a slow callback. While the speech is
// made, delivery jobs on a kept thread call the callbacks, each delivering what waits and then
// ending; once it is made, the calling thread delivers what is left itself, so the end of a call
// never waits for another thread to be scheduled. Whichever thread takes a chunk marks
// `delivering` until its callbacks return, so the callbacks run one at a time and in order.
struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> chunks;       // guarded by mu
    std::vector<Chunk> spare;       // delivered chunks' buffers, back for reuse; guarded by mu
    bool done = false;              // the speech is made: no more chunks come; guarded by mu
    bool active = false;            // a delivery job is queued or running; guarded by mu
    bool delivering = false;        // a thread is in the callbacks; guarded by mu
    bool closed = false;            // the call has returned: its request is gone; guarded by mu
    bool stopped = false;           // a callback stopped the synthesis; guarded by mu
    bool failed = false;            // delivering threw; guarded by mu
    std::atomic<bool> stop{false};  // the callbacks want no more

    ~Handoff() {
        for (Chunk& c : spare) ChunkBuffers::give(std::move(c));
        for (Chunk& c : chunks) ChunkBuffers::give(std::move(c));
    }
};

// Queues a delivery job for `h` on a kept thread; nothing is queued when this throws.
void start_delivery(const std::shared_ptr<Handoff>& h, const SynthRequest& r);

// One synthesis: espeak-ng's 22,050 Hz samples in, chunks of 24 kHz samples out.
class Run {
  public:
    Run(const SynthRequest& r, double in_rate, const std::shared_ptr<Handoff>& out)
        : r_(r),
          out_(out),
          resampler_(in_rate, QT_SAMPLE_RATE, r.resampler_taps),
          chunk_(ChunkBuffers::take(static_cast<std::size_t>(r.chunk_samples))) {}
    ~Run() { ChunkBuffers::give(std::move(chunk_)); }

    // Takes one buffer from espeak-ng; false asks it to stop.
    bool take(const short* wav, int count) {
        if (done()) return false;
        const float gain = r_.volume / 32768.0f;
        shape(wav, count, gain, static_cast<float>(r_.style.tilt), previous_,
              resampler_.input(static_cast<std::size_t>(count)).data());
        previous_ = static_cast<float>(wav[count - 1]) * gain;
        while (!done()) {
            std::span<float> space(chunk_.data.get() + fill_, wanted() - fill_);
            std::size_t made = resampler_.push({}, space);
            fill_ += made;
            if (made < space.size()) break;  // the input is used up
            deliver();
        }
        // The first sound goes out at once, so playback can start while the rest is made; every
        // later chunk holds whole frames.
        if (produced_ == 0 && fill_ > 0 && !done()) deliver();
        return !done();
    }

    // Drains the resampler and delivers the last partial chunk.
    void finish() {
        while (!done()) {
            std::span<float> space(chunk_.data.get() + fill_, wanted() - fill_);
            std::size_t made = resampler_.finish(space);
            fill_ += made;
            if (made < space.size()) break;
            deliver();
        }
        if (fill_ > 0 && !done()) deliver();
    }

    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

  private:
    bool done() const {
        return failed_ || out_->stop.load(std::memory_order_relaxed) || produced_ >= r_.max_samples;
    }
    // A whole chunk, or what is left under the frame limit.
    std::size_t wanted() const {
        return static_cast<std::size_t>(std::min(r_.chunk_samples, r_.max_samples - produced_));
    }

    // Queues one chunk. A delivery job is started for the first chunk, then whenever none is
    // under way and two chunks wait or the oldest waiting one is 20 ms old. Each start costs a
    // switch of threads (woken every 8 chunks, the engine took 1.14 times espeak-ng's processor
    // time, 1.12 with a start only at 64 chunks); but a caller that works on each chunk (the
    // speech service watermarks and encodes it) then works while the synthesiser runs far ahead
    // of real time, instead of after it: its answer took 0.9 of the time it took with 64, for the
    // same processor time. Every chunk holds 320 ms of audio; a job delivers what it finds and
    // ends.
    void deliver() {
        const auto now = std::chrono::steady_clock::now();
        bool start;
        {
            std::lock_guard lock(out_->mu);
            chunk_.size = fill_;
            if (out_->chunks.empty()) oldest_ = now;
            out_->chunks.push_back(std::move(chunk_));
            if (!out_->spare.empty()) {
                chunk_ = std::move(out_->spare.back());
                out_->spare.pop_back();
            }
            start = !out_->active && (produced_ == 0 || out_->chunks.size() >= kWakeEvery ||
                                      now - oldest_ >= std::chrono::milliseconds(20));
            if (start) out_->active = true;
        }
        if (start) {
            try {
                start_delivery(out_, r_);
            } catch (...) {
                // The calling thread delivers the chunks once the speech is made.
                std::lock_guard lock(out_->mu);
                out_->active = false;
            }
        }
        produced_ += static_cast<std::int64_t>(fill_);
        fill_ = 0;
        if (!chunk_.data) chunk_ = ChunkBuffers::take(static_cast<std::size_t>(r_.chunk_samples));
    }

    static constexpr std::size_t kWakeEvery = 2;

    const SynthRequest& r_;
    std::shared_ptr<Handoff> out_;
    std::chrono::steady_clock::time_point oldest_;
    Resampler resampler_;
    Chunk chunk_;  // being filled
    std::size_t fill_ = 0;
    float previous_ = 0;
    std::int64_t produced_ = 0;
    bool failed_ = false;
};

// Called by espeak-ng, a C library: nothing may be thrown through it.
int on_espeak_audio(short* wav, int count, espeak_EVENT* events) {
    if (events == nullptr || events->user_data == nullptr) return 0;
    auto* run = static_cast<Run*>(events->user_data);
    if (wav == nullptr || count <= 0) return 0;
    try {
        return run->take(wav, count) ? 0 : 1;
    } catch (...) {
        run->fail();
        return 1;
    }
}

// Loads the espeak-ng voice and sets its parameters; the voice name is kept so a run of calls in
// one voice loads it once.
bool set_voice(const SynthRequest& r) {
    std::string name(r.espeak_voice);
    if (!r.style.variant.empty()) name += "+" + r.style.variant;
    if (name != g_voice) {
        if (espeak_SetVoiceByName(name.c_str()) != EE_OK) {
            g_voice.clear();
            return false;
        }
        g_voice = name;
    }
    int rate = static_cast<int>(std::lround(r.style.rate * std::clamp(r.speed, 0.5f, 2.0f)));
    int pitch =
        static_cast<int>(std::lround(r.style.pitch * std::clamp(r.pitch_scale, 0.5f, 2.0f)));
    espeak_SetParameter(espeakRATE, std::clamp(rate, espeakRATE_MINIMUM, espeakRATE_MAXIMUM), 0);
    espeak_SetParameter(espeakPITCH, std::clamp(pitch, 0, 100), 0);
    espeak_SetParameter(espeakRANGE, std::clamp(r.style.range, 0, 100), 0);
    espeak_SetParameter(espeakVOLUME, 100, 0);
    return true;
}

}  // namespace

VoiceStyle style_for(std::span<const float> e, std::string_view ref_text, std::int32_t ref_frames) {
    VoiceStyle s;
    if (e.size() < static_cast<std::size_t>(kEmbeddingSize)) return s;
    double f0 = 150.0 * std::exp2(std::clamp(sane(e[kPitch]), -1.5f, 1.5f));
    bool female = f0 >= kFemaleFromHz;
    std::uint32_t h = fnv1a(e.subspan(0, kEmbeddingSize));
    s.variant = female ? kFemaleVariants[h % kFemaleVariants.size()]
                       : kMaleVariants[h % kMaleVariants.size()];
    // espeak-ng's base pitch for its male and female variants.
    double base = female ? 200.0 : 115.0;
    s.pitch = std::clamp(static_cast<int>(std::lround(50.0 + 60.0 * std::log2(f0 / base))), 5, 95);
    float spread = std::clamp(sane(e[kPitchSpread]), 0.0f, 1.0f);
    s.range = std::clamp(static_cast<int>(std::lround(50.0 * spread / 0.17)), 10, 95);
    float syllables = std::clamp(sane(e[kSyllableRate]), 0.0f, 2.0f);
    if (syllables > 0)
        s.rate = std::clamp(static_cast<int>(std::lround(175.0 * syllables / 0.45)), 130, 230);
    if (!ref_text.empty() && ref_frames > 0) {
        // About 14 characters a second at espeak-ng's normal 175 words a minute.
        double seconds = ref_frames / 12.5;
        auto chars = std::count_if(ref_text.begin(), ref_text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
        });
        double per_second = static_cast<double>(chars) / seconds;
        s.rate = std::clamp(static_cast<int>(std::lround(175.0 * per_second / 14.0)), 120, 240);
    }
    s.shift = 1.0 + 0.05 * std::tanh(4.0 * (sane(e[kCentroid]) - 0.4));
    s.tilt = std::clamp(0.6 * std::tanh(2.0 * (sane(e[kTilt]) + 0.8)), -0.5, 0.5);
    return s;
}

std::string_view espeak_language(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable = {{
        {"english", "en-us"},
        {"spanish", "es"},
        {"german", "de"},
        {"french", "fr"},
        {"portuguese", "pt-br"},
        {"italian", "it"},
        {"japanese", "ja"},
        {"russian", "ru"},
    }};
    for (const auto& [n, v] : kTable)
        if (n == name) return v;
    return {};
}

quenlo::Status start_synthesiser(const char* data) {
    std::lock_guard lock(g_espeak_mu);
    if (g_started) return {};
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kEspeakBufferMs, data,
                                 espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0)
        return quenlo::fail(std::string("espeak-ng could not start (data folder ") +
                            (data != nullptr ? data : "the system's") + ")");
    espeak_SetSynthCallback(on_espeak_audio);
    g_espeak_rate = rate;
    g_started = true;
    return {};
}

namespace {

// espeak-ng's part of a synthesis, under the lock.
std::int32_t speak(const SynthRequest& r, const std::shared_ptr<Handoff>& out, std::string& error) {
    std::lock_guard lock(g_espeak_mu);
    if (!g_started) {
        error = "the synthesiser is not started";
        return QT_ERR_INTERNAL;
    }
    if (!set_voice(r)) {
        error = "espeak-ng has no voice " + std::string(r.espeak_voice);
        return QT_ERR_SYNTHESIS;
    }
    Run run(r, g_espeak_rate * r.style.shift, out);
    // The terminating NUL is part of the text espeak-ng reads.
    std::string text(r.text);
    espeak_ERROR e = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, &run);
    if (e != EE_OK && !out->stop.load()) {
        error = "espeak-ng failed (" + std::to_string(static_cast<int>(e)) + ")";
        return QT_ERR_SYNTHESIS;
    }
    run.finish();
    if (run.failed()) {
        error = "out of memory during synthesis";
        return QT_ERR_NO_MEMORY;
    }
    return QT_OK;
}

// The callbacks' side of a synthesis: each chunk, once the cancel callback has let it pass, to
// the audio callback or to the collected take. A delivery job (`caller` false) delivers what it
// finds and ends; the calling thread, once the speech is made, returns when everything is
// delivered.
void deliver_chunks(const SynthRequest& r, Handoff& h, bool caller) {
    std::unique_lock lock(h.mu);
    for (;;) {
        if (h.closed) {
            h.active = false;
            return;
        }
        if (!h.delivering && !h.chunks.empty()) {
            Chunk chunk = std::move(h.chunks.front());
            h.chunks.pop_front();
            h.delivering = true;
            const bool skip = h.stopped || h.failed;
            lock.unlock();
            bool stopped = false, failed = false;
            if (!skip) {
                try {
                    if (r.cancel != nullptr && r.cancel(r.cancel_user)) {
                        stopped = true;
                    } else if (r.audio != nullptr) {
                        stopped = !r.audio(chunk.data.get(), static_cast<std::int32_t>(chunk.size),
                                           r.audio_user);
                    } else if (r.collect != nullptr) {
                        r.collect->insert(r.collect->end(), chunk.data.get(),
                                          chunk.data.get() + chunk.size);
                    }
                } catch (...) {
                    failed = true;
                }
            }
            lock.lock();
            h.delivering = false;
            h.spare.push_back(std::move(chunk));
            if (stopped) h.stopped = true;
            if (failed) h.failed = true;
            if (stopped || failed) h.stop = true;
            // Once the speech is made, the calling thread may wait for this callback to end.
            if (!caller && h.done) h.cv.notify_all();
            continue;
        }
        if (!caller) {
            h.active = false;
            return;
        }
        if (h.chunks.empty() && !h.delivering) return;
        h.cv.wait(lock);  // for the job's callback to end
    }
}

// A delivery job keeps the handoff alive; once the call is closed it touches nothing else.
void start_delivery(const std::shared_ptr<Handoff>& h, const SynthRequest& r) {
    quenlo::KeptThreads::run([h, &r] {
        try {
            deliver_chunks(r, *h, false);
        } catch (...) {
            std::lock_guard lock(h->mu);
            h->active = false;
            h->failed = true;
            h->stop = true;
        }
    });
}

}  // namespace

// The synthesiser works on the calling thread while another thread hands the chunks to the
// callbacks: a callback that blocks holds up only its own call, and the lock is let go as soon as
// the speech is made. The calling thread then delivers the rest itself.
std::int32_t synthesise(const SynthRequest& r, std::string& error) {
    if (r.max_samples <= 0) return QT_OK;
    auto h = std::make_shared<Handoff>();
    // However this thread leaves, no callback runs once it has: it waits for one under way, then
    // closes the call.
    struct Close {
        Handoff& h;
        ~Close() {
            std::unique_lock lock(h.mu);
            h.done = true;
            h.cv.wait(lock, [&] { return !h.delivering; });
            h.closed = true;
        }
    };
    std::int32_t rc;
    bool stopped, failed;
    {
        Close close{*h};
        rc = speak(r, h, error);
        {
            std::lock_guard lock(h->mu);
            h->done = true;
        }
        deliver_chunks(r, *h, true);
        std::lock_guard lock(h->mu);
        stopped = h->stopped;
        failed = h->failed;
    }
    if (failed) {
        error = "out of memory while delivering audio";
        return QT_ERR_NO_MEMORY;
    }
    if (stopped) {
        error = "synthesis was stopped by a callback";
        return QT_ERR_STOPPED;
    }
    return rc;
}

}  // namespace qwen
