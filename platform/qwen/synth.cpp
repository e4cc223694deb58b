#include "synth.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "analysis.h"
#include "resampler.h"

namespace qwen {

namespace {

constexpr int kEspeakBufferMs = 20;

// Every espeak-ng call, and so every synthesis, holds this lock: espeak-ng keeps its state in
// globals.
std::mutex g_espeak_mu;
bool g_started = false;   // guarded by g_espeak_mu
int g_espeak_rate = 0;    // guarded by g_espeak_mu
std::string g_voice;      // the voice espeak-ng has loaded; guarded by g_espeak_mu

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

// One synthesis: espeak-ng's 22,050 Hz samples in, chunks of 24 kHz samples out.
class Run {
public:
    Run(const SynthRequest& r, double in_rate)
        : r_(r),
          resampler_(in_rate, QT_SAMPLE_RATE, taps_for(r.quality)),
          chunk_(static_cast<std::size_t>(r.chunk_samples)) {}

    // Takes one buffer from espeak-ng; false asks it to stop.
    bool take(const short* wav, int count) {
        if (done()) return false;
        in_.resize(static_cast<std::size_t>(count));
        const float gain = r_.volume / 32768.0f;
        const float tilt = static_cast<float>(r_.style.tilt);
        float* out = in_.data();
        float x0 = static_cast<float>(wav[0]) * gain;
        out[0] = std::clamp(x0 + tilt * (x0 - previous_), -1.0f, 1.0f);
        for (int i = 1; i < count; ++i) {
            const float x = static_cast<float>(wav[i]) * gain;
            const float before = static_cast<float>(wav[i - 1]) * gain;
            out[i] = std::clamp(x + tilt * (x - before), -1.0f, 1.0f);
        }
        previous_ = static_cast<float>(wav[count - 1]) * gain;
        bool first = true;
        while (!done()) {
            std::span<float> space(chunk_.data() + fill_, wanted() - fill_);
            std::size_t made = resampler_.push(first ? std::span<const float>(in_)
                                                     : std::span<const float>(),
                                               space);
            first = false;
            fill_ += made;
            if (made < space.size()) break;  // the input is used up
            deliver();
        }
        return !done();
    }

    // Drains the resampler and delivers the last partial chunk.
    void finish() {
        while (!done()) {
            std::span<float> space(chunk_.data() + fill_, wanted() - fill_);
            std::size_t made = resampler_.finish(space);
            fill_ += made;
            if (made < space.size()) break;
            deliver();
        }
        if (fill_ > 0 && !done()) deliver();
    }

    bool stopped() const { return stopped_; }

private:
    static int taps_for(Quality q) {
        switch (q) {
            case Quality::Low: return 8;
            case Quality::Medium: return 16;
            case Quality::High: break;
        }
        return 32;
    }

    bool done() const { return stopped_ || produced_ >= r_.max_samples; }
    // A whole chunk, or what is left under the frame limit.
    std::size_t wanted() const {
        return static_cast<std::size_t>(std::min(r_.chunk_samples, r_.max_samples - produced_));
    }

    // One chunk; the cancel callback is polled first.
    void deliver() {
        if (r_.cancel != nullptr && r_.cancel(r_.cancel_user)) {
            stopped_ = true;
            return;
        }
        if (r_.audio != nullptr) {
            if (!r_.audio(chunk_.data(), static_cast<std::int32_t>(fill_), r_.audio_user))
                stopped_ = true;
        } else if (r_.collect != nullptr) {
            r_.collect->insert(r_.collect->end(), chunk_.begin(), chunk_.begin() + fill_);
        }
        produced_ += static_cast<std::int64_t>(fill_);
        fill_ = 0;
    }

    const SynthRequest& r_;
    Resampler resampler_;
    std::vector<float> in_;
    std::vector<float> chunk_;
    std::size_t fill_ = 0;
    float previous_ = 0;
    std::int64_t produced_ = 0;
    bool stopped_ = false;
};

int on_espeak_audio(short* wav, int count, espeak_EVENT* events) {
    if (events == nullptr || events->user_data == nullptr) return 0;
    auto* run = static_cast<Run*>(events->user_data);
    if (wav == nullptr || count <= 0) return 0;
    return run->take(wav, count) ? 0 : 1;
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
    int pitch = static_cast<int>(std::lround(r.style.pitch * std::clamp(r.pitch_scale, 0.5f, 2.0f)));
    espeak_SetParameter(espeakRATE, std::clamp(rate, espeakRATE_MINIMUM, espeakRATE_MAXIMUM), 0);
    espeak_SetParameter(espeakPITCH, std::clamp(pitch, 0, 100), 0);
    espeak_SetParameter(espeakRANGE, std::clamp(r.style.range, 0, 100), 0);
    espeak_SetParameter(espeakVOLUME, 100, 0);
    return true;
}

}  // namespace

VoiceStyle style_for(std::span<const float> e, std::string_view ref_text,
                     std::int32_t ref_frames) {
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
        auto chars = std::count_if(ref_text.begin(), ref_text.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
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

std::expected<void, std::string> start_synthesiser(const char* data) {
    std::lock_guard lock(g_espeak_mu);
    if (g_started) return {};
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kEspeakBufferMs, data,
                                 espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0)
        return std::unexpected(std::string("espeak-ng could not start (data folder ") +
                               (data != nullptr ? data : "the system's") + ")");
    espeak_SetSynthCallback(on_espeak_audio);
    g_espeak_rate = rate;
    g_started = true;
    return {};
}

std::int32_t synthesise(const SynthRequest& r, std::string& error) {
    std::lock_guard lock(g_espeak_mu);
    if (!g_started) {
        error = "the synthesiser is not started";
        return QT_ERR_INTERNAL;
    }
    if (r.max_samples <= 0) return QT_OK;
    if (!set_voice(r)) {
        error = "espeak-ng has no voice " + std::string(r.espeak_voice);
        return QT_ERR_SYNTHESIS;
    }
    Run run(r, g_espeak_rate * r.style.shift);
    // The terminating NUL is part of the text espeak-ng reads.
    std::string text(r.text);
    espeak_ERROR e = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, &run);
    if (e != EE_OK && !run.stopped()) {
        error = "espeak-ng failed (" + std::to_string(static_cast<int>(e)) + ")";
        return QT_ERR_SYNTHESIS;
    }
    run.finish();
    if (run.stopped()) {
        error = "synthesis was stopped by a callback";
        return QT_ERR_STOPPED;
    }
    return QT_OK;
}

}  // namespace qwen
