/*
 * Turns a mono recording into a speaker embedding and a grid of per-frame codes. analyse_voice
 * cuts the samples into 1,920-sample frames, and analyse_frame measures each one through
 * estimate_pitch and a windowed fft. A first pass over the frames averages those with sound into
 * the embedding, adding a syllable rate taken from the whole signal. A second pass turns each
 * frame, quiet ones included, into 16 integers. The helpers hold no state between calls except the
 * twiddle table in fft.
 */
#include "analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace qwen {

namespace {

constexpr int kRate = 24000;
constexpr int kFftSize = 2048;
// 24000 / 2048 gives 11.71875 Hz per bin.
constexpr double kBinHz = static_cast<double>(kRate) / kFftSize;
constexpr double kLowHz = 80.0, kHighHz = 8000.0;
// Pitch search at 12 kHz: 60 to 400 Hz.
constexpr int kPitchRate = kRate / 2;
// At 12 kHz these are lags 30 and 200; a shorter lag means a higher pitch.
constexpr int kMinLag = kPitchRate / 400, kMaxLag = kPitchRate / 60;
constexpr double kVoicedCorrelation = 0.6;
// Used twice in analyse_voice: as the level below which a whole recording is refused, and as the
// floor of the threshold for frames with sound.
constexpr float kSilentRms = 0.003f;  // about -50 dBFS
constexpr int kHop = 240;             // 10 ms, for the rhythm contour

using Complex = std::complex<double>;

// In-place radix-2 transform of kFftSize values.
void fft(std::array<Complex, kFftSize>& a) {
    // Built on the first call and then reused. The minus sign in the angle makes this the forward
    // transform.
    static const auto twiddles = [] {
        std::array<Complex, kFftSize / 2> t;
        for (int k = 0; k < kFftSize / 2; ++k)
            t[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / kFftSize);
        return t;
    }();
    // Puts the input in bit-reversed order, which the in-place butterflies below need to leave the
    // spectrum in natural order. j counts upwards with its bits mirrored, so the carry runs from
    // the top bit down.
    for (int i = 1, j = 0; i < kFftSize; ++i) {
        int bit = kFftSize >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // Swaps each pair once; without the test the second visit would undo the first.
        if (i < j) std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= kFftSize; len <<= 1) {
        // A stage of length len needs len / 2 twiddles, spaced step apart in the shared table: for
        // len 8 the step is 256, giving entries 0, 256, 512 and 768.
        int step = kFftSize / len;
        for (int i = 0; i < kFftSize; i += len) {
            for (int k = 0; k < len / 2; ++k) {
                Complex w = twiddles[k * step];
                Complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

struct Frame {
    float rms = 0;
    float zcr = 0;
    float f0 = 0;  // 0 when unvoiced
    double centroid = 0;
    std::array<double, kEmbeddingBands> bands{};  // power
    std::array<double, kCodeBands> code_bands{};  // power
};

// The small offset keeps an empty band finite, at -120 dB.
double to_db(double power) { return 10.0 * std::log10(power + 1e-12); }

// Normalised autocorrelation over lags of 60..400 Hz on the frame decimated to 12 kHz; the shortest
// lag close to the best one, which avoids reading half the pitch.
float estimate_pitch(std::span<const float> x) {
    std::array<double, kFrameSamples / 2> d{};
    // Averaging neighbours halves the rate and softens the highest frequencies before the lag
    // search.
    for (int i = 0; i < kFrameSamples / 2; ++i) d[i] = 0.5 * (x[2 * i] + x[2 * i + 1]);
    const int n = kFrameSamples / 2;
    // The two extra places let the peak test read r[lag + 1] at lag 200. r[29] is never computed
    // and stays 0.
    std::array<double, kMaxLag + 2> r{};
    double best = 0;
    for (int lag = kMinLag; lag <= kMaxLag + 1; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = 0; i + lag < n; ++i) {
            xy += d[i] * d[i + lag];
            xx += d[i] * d[i];
            yy += d[i + lag] * d[i + lag];
        }
        // Dividing by the energy of both overlapping stretches keeps long lags, which overlap
        // less, comparable with short ones. A stretch of pure zeros counts as uncorrelated.
        r[lag] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (lag <= kMaxLag) best = std::max(best, r[lag]);
    }
    if (best < kVoicedCorrelation) return 0;
    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        // Takes the first local peak within 90% of the best. A 150 Hz voice repeats at lag 80 and
        // again at 160 with similar strength, and going upwards picks 80.
        if (r[lag] < 0.9 * best || r[lag] < r[lag - 1] || r[lag] < r[lag + 1]) continue;
        // Parabolic interpolation around the peak.
        double a = r[lag - 1], b = r[lag], c = r[lag + 1];
        double den = a - 2 * b + c;
        double shift = den != 0 ? 0.5 * (a - c) / den : 0;
        // The clamp keeps the refined lag within half a step of the sampled peak.
        return static_cast<float>(kPitchRate / (lag + std::clamp(shift, -0.5, 0.5)));
    }
    return 0;
}

Frame analyse_frame(std::span<const float> x, std::span<const double> embed_edges,
                    std::span<const float> code_edges) {
    Frame f;
    double sum = 0;
    int crossings = 0;
    for (int i = 0; i < kFrameSamples; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
        // Zero counts as positive, so digital silence gives no crossings.
        if (i > 0 && (x[i] >= 0) != (x[i - 1] >= 0)) ++crossings;
    }
    f.rms = static_cast<float>(std::sqrt(sum / kFrameSamples));
    f.zcr = static_cast<float>(crossings) / kFrameSamples;
    f.f0 = estimate_pitch(x);

    // The frame fills 1,920 of 2,048 places; the remaining 128 stay zero as padding.
    std::array<Complex, kFftSize> spec{};
    for (int i = 0; i < kFrameSamples; ++i) {
        // A Hann window, falling to zero at both ends, limits leakage from the frame's cut edges
        // into distant bands.
        double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kFrameSamples - 1));
        spec[i] = x[i] * w;
    }
    fft(spec);
    double weighted = 0, total = 0;
    // Leaves out bin 0, so a constant offset does not count towards the centroid or the bands.
    for (int k = 1; k < kFftSize / 2; ++k) {
        double hz = k * kBinHz;
        double p = std::norm(spec[k]);
        if (hz >= kLowHz && hz < kHighHz) {
            weighted += hz * p;
            total += p;
        }
        // upper_bound finds the first edge above hz, so each band includes its lower edge and
        // excludes its upper one. Bins outside the table are dropped.
        auto eb = std::upper_bound(embed_edges.begin(), embed_edges.end(), hz);
        if (eb != embed_edges.begin() && eb != embed_edges.end())
            f.bands[eb - embed_edges.begin() - 1] += p;
        auto cb = std::upper_bound(code_edges.begin(), code_edges.end(), static_cast<float>(hz));
        if (cb != code_edges.begin() && cb != code_edges.end())
            f.code_bands[cb - code_edges.begin() - 1] += p;
    }
    f.centroid = total > 0 ? weighted / total : 0;
    return f;
}

std::int32_t quantise(double value, double lo, double hi) {
    // Values outside lo..hi land on the end codes. A level of -45 in -90..0 gives t = 0.5, then
    // 1023.5, which rounds to 1024.
    double t = std::clamp((value - lo) / (hi - lo), 0.0, 1.0);
    return static_cast<std::int32_t>(std::lround(t * (kCodebookSize - 1)));
}

// Energy peaks per second over the 10 ms level contour of the frames with sound: a rough
// syllable rate.
double syllable_rate(std::span<const float> x, float threshold, double active_seconds) {
    std::vector<double> level;
    for (std::size_t at = 0; at + kHop <= x.size(); at += kHop) {
        double s = 0;
        for (int i = 0; i < kHop; ++i) s += static_cast<double>(x[at + i]) * x[at + i];
        level.push_back(std::sqrt(s / kHop));
    }
    // Smooth over 50 ms so one syllable gives one peak.
    std::vector<double> smooth(level.size());
    for (std::size_t i = 0; i < level.size(); ++i) {
        double s = 0;
        int n = 0;
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(level.size() - 1, i + 2); ++j) {
            s += level[j];
            ++n;
        }
        smooth[i] = s / n;
    }
    int peaks = 0;
    double valley = 0;
    bool rising = true;
    for (std::size_t i = 1; i + 1 < smooth.size(); ++i) {
        if (smooth[i] < smooth[i - 1]) {
            // A peak is recognised at the first step down after a rise. It must pass the threshold
            // and stand 1.5 times above the last valley, so a ripple from 0.020 to 0.028 is not
            // counted. The valley starts at 0, which leaves the first peak only the threshold to
            // pass.
            if (rising && smooth[i - 1] > threshold && smooth[i - 1] > 1.5 * valley) ++peaks;
            if (rising) valley = smooth[i];
            rising = false;
            valley = std::min(valley, smooth[i]);
        } else if (smooth[i] > smooth[i - 1]) {
            rising = true;
        }
    }
    return active_seconds > 0 ? peaks / active_seconds : 0;
}

}  // namespace

quenlo::Result<VoiceAnalysis> analyse_voice(std::span<const float> input,
                                            std::span<const float> band_edges) {
    // One second also guarantees at least 12 whole frames below.
    if (input.size() < static_cast<std::size_t>(kRate))
        return quenlo::fail("the recording is too short: " + std::to_string(input.size()) +
                            " samples, at least 24000 (1 s) are needed");
    // analyse_frame uses a position in this table to index code_bands, so the count must match.
    if (band_edges.size() != kCodeBands + 1)
        return quenlo::fail("the tokenizer's band table has the wrong size");

    std::vector<float> x(input.begin(), input.end());
    // One NaN or infinity would spread through the sums and the transform to the whole frame.
    for (float& v : x)
        if (!std::isfinite(v)) v = 0;

    std::array<double, kEmbeddingBands + 1> embed_edges;
    for (int i = 0; i <= kEmbeddingBands; ++i)
        embed_edges[i] =
            kLowHz * std::pow(kHighHz / kLowHz, static_cast<double>(i) / kEmbeddingBands);

    // Samples after the last whole frame get no codes.
    const int n_frames = static_cast<int>(x.size() / kFrameSamples);
    std::vector<Frame> frames;
    frames.reserve(n_frames);
    float loudest = 0;
    for (int f = 0; f < n_frames; ++f) {
        std::span<const float> fx(x.data() + static_cast<std::size_t>(f) * kFrameSamples,
                                  kFrameSamples);
        frames.push_back(analyse_frame(fx, embed_edges, band_edges));
        loudest = std::max(loudest, frames.back().rms);
    }
    if (loudest < kSilentRms) return quenlo::fail("the recording is silent");

    // Frames more than 20 dB below the loudest one count as pauses: with a loudest RMS of 0.2 the
    // threshold is 0.02.
    const float threshold = std::max(kSilentRms, 0.1f * loudest);
    int active = 0, voiced = 0;
    std::vector<double> log_f0;
    double centroid = 0, zcr = 0, level_db = 0;
    std::array<double, kEmbeddingBands> bands{};
    for (const Frame& f : frames) {
        if (f.rms < threshold) continue;
        ++active;
        centroid += f.centroid;
        zcr += f.zcr;
        // The threshold is above zero, so this logarithm needs no offset.
        level_db += 20.0 * std::log10(f.rms);
        for (int b = 0; b < kEmbeddingBands; ++b) bands[b] += to_db(f.bands[b]);
        if (f.f0 > 0) {
            ++voiced;
            log_f0.push_back(std::log2(f.f0));
        }
    }
    if (active < 3) return quenlo::fail("the recording holds too little sound");

    std::vector<float> e(kEmbeddingSize, 0.0f);
    // Without voiced frames both pitch slots stay 0. A median of exactly 150 Hz also gives 0 in
    // kPitch; kVoicedShare tells the two apart.
    if (!log_f0.empty()) {
        std::vector<double> sorted = log_f0;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        double median = sorted[sorted.size() / 2];
        double mean = 0, var = 0;
        for (double v : log_f0) mean += v;
        mean /= log_f0.size();
        for (double v : log_f0) var += (v - mean) * (v - mean);
        e[kPitch] = static_cast<float>(median - std::log2(150.0));
        e[kPitchSpread] = static_cast<float>(std::sqrt(var / log_f0.size()));
    }
    e[kVoicedShare] = static_cast<float>(voiced) / active;
    double active_seconds = static_cast<double>(active) * kFrameSamples / kRate;
    e[kSyllableRate] = static_cast<float>(syllable_rate(x, threshold, active_seconds) / 10.0);
    e[kCentroid] = static_cast<float>(centroid / active / 4000.0);
    e[kZeroCrossing] = static_cast<float>(zcr / active * 10.0);
    e[kLevel] = static_cast<float>(level_db / active / 40.0);

    double mean_band = 0;
    for (double& b : bands) {
        b /= active;
        mean_band += b;
    }
    mean_band /= kEmbeddingBands;
    // Least-squares slope of band level over octaves.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int b = 0; b < kEmbeddingBands; ++b) {
        double octave = std::log2(std::sqrt(embed_edges[b] * embed_edges[b + 1]) / kLowHz);
        sx += octave;
        sy += bands[b];
        sxx += octave * octave;
        sxy += octave * bands[b];
        // Removing the mean leaves the spectral shape, so recording gain hardly matters here;
        // kLevel carries the loudness.
        e[kBands + b] = static_cast<float>((bands[b] - mean_band) / 20.0);
    }
    double den = kEmbeddingBands * sxx - sx * sx;
    e[kTilt] = static_cast<float>(den != 0 ? (kEmbeddingBands * sxy - sx * sy) / den / 10.0 : 0);

    VoiceAnalysis out;
    out.embedding = std::move(e);
    out.frames = n_frames;
    out.codes.reserve(static_cast<std::size_t>(n_frames) * kCodebooks);
    for (const Frame& f : frames) {
        // The offset puts a frame of zeros at -180 dB, which clamps to code 0.
        out.codes.push_back(quantise(20.0 * std::log10(f.rms + 1e-9), -90.0, 0.0));
        // Code 0 is kept for unvoiced frames. Voiced ones count 192 steps per octave above 50 Hz,
        // plus one: 100 Hz gives 193 and 150 Hz gives 305.
        out.codes.push_back(
            f.f0 > 0
                ? 1 + std::min(kCodebookSize - 2, static_cast<int>(std::lround(std::max(
                                                      0.0, 12.0 * std::log2(f.f0 / 50.0) * 16.0))))
                : 0);
        out.codes.push_back(quantise(f.zcr, 0.0, 1.0));
        for (int b = 0; b < kCodeBands; ++b)
            out.codes.push_back(quantise(to_db(f.code_bands[b]), -100.0, 20.0));
    }
    return out;
}

}  // namespace qwen
