#include "voice-engine/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>

#include "platform/media/decoder.h"
#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

// ---- decoding ----

struct Cut {
    std::uint32_t to_rate;
    std::size_t keep;
};

Result<DecodedAudio> decode(const std::filesystem::path& path, std::optional<Cut> cut) {
    const std::string shown = path.string();
    auto file = media::MediaFile::open(path);
    if (!file)
        return std::unexpected(std::move(file.error()).context(fmt::format("open {}", shown)));

    std::optional<std::string> hint;
    const std::string extension = path.extension().string();
    if (extension.size() > 1 && valid_utf8(extension)) hint = extension.substr(1);
    auto reader = media::MediaReader::probe(std::move(*file), hint);
    if (!reader) {
        return std::unexpected(
            std::move(reader.error()).context(fmt::format("unrecognised audio format: {}", shown)));
    }

    const auto& tracks = reader->tracks();
    const auto chosen =
        std::ranges::find_if(tracks, [](const auto& t) { return t.audio && t.codec_known; });
    if (chosen == tracks.end()) return fail("no audio track");
    if (!chosen->sample_rate) return fail("unknown sample rate");
    const auto track = static_cast<std::size_t>(chosen - tracks.begin());
    if (auto opened = reader->open_decoder(track); !opened) return std::unexpected(opened.error());

    DecodedAudio out;
    out.sample_rate = *chosen->sample_rate;
    const std::size_t limit = cut ? resample_input_needed(out.sample_rate, cut->to_rate, cut->keep)
                                  : std::numeric_limits<std::size_t>::max();
    const media::BlockSink sink = [&out](const media::AudioBlock& block) {
        const float channels = static_cast<float>(block.channels);
        const float* s = block.samples.data();
        for (std::size_t i = 0; i < block.frames; ++i) {
            float sum = 0.0f;
            for (unsigned ch = 0; ch < block.channels; ++ch) sum += *s++;
            out.samples.push_back(sum / channels);
        }
    };

    for (;;) {
        if (out.samples.size() >= limit) return out;
        auto packet = reader->read_packet();
        if (!packet) return std::unexpected(std::move(packet.error()));
        if (!*packet) break;
        if (**packet != track) continue;
        auto outcome = reader->decode_packet(sink);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // A packet of malformed data is skipped and decoding goes on.
    }
    if (auto drained = reader->drain(sink); !drained) return std::unexpected(drained.error());
    return out;
}

// ---- resampling ----

struct Filter {
    double ratio;   // to / from
    double cutoff;  // fc, a fraction of the input's Nyquist band
    double half;    // W, the half-width in input samples
};

Filter filter_for(std::uint32_t from_rate, std::uint32_t to_rate) {
    Filter f;
    f.ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    f.cutoff = 0.95 * std::min(f.ratio, 1.0);
    f.half = 32.0 / f.cutoff;
    return f;
}

// fc × sinc(fc × d) × Blackman(d) over −W..W.
double tap(double d, const Filter& f) {
    constexpr double kPi = std::numbers::pi;
    const double y = f.cutoff * d;
    const double sinc = d == 0.0 ? 1.0 : std::sin(kPi * y) / (kPi * y);
    const double window =
        0.42 + 0.5 * std::cos(kPi * d / f.half) + 0.08 * std::cos(2.0 * kPi * d / f.half);
    return f.cutoff * sinc * window;
}

// Sum of x[k] × h[k] in double precision, four partial sums to keep the adds apart.
double dot(const float* x, const double* h, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += static_cast<double>(x[k]) * h[k];
        s1 += static_cast<double>(x[k + 1]) * h[k + 1];
        s2 += static_cast<double>(x[k + 2]) * h[k + 2];
        s3 += static_cast<double>(x[k + 3]) * h[k + 3];
    }
    for (; k < n; ++k) s0 += static_cast<double>(x[k]) * h[k];
    return (s0 + s1) + (s2 + s3);
}

// Kernel tables larger than this many values are not worth building (rates with a huge common
// period); such conversions evaluate the kernel for every tap.
constexpr std::size_t kMaxTable = std::size_t{1} << 20;

void resample_direct(std::span<const float> x, const Filter& f, std::vector<float>& out) {
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<double> h;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / f.ratio;
        const auto first =
            std::max(static_cast<std::int64_t>(std::ceil(t - f.half)), std::int64_t{0});
        const auto last = std::min(static_cast<std::int64_t>(std::floor(t + f.half)), n - 1);
        if (first > last) continue;
        h.resize(static_cast<std::size_t>(last - first + 1));
        for (std::int64_t k = first; k <= last; ++k)
            h[static_cast<std::size_t>(k - first)] = tap(static_cast<double>(k) - t, f);
        out[i] = static_cast<float>(dot(x.data() + first, h.data(), h.size()));
    }
}

}  // namespace

Result<DecodedAudio> decode_file(const std::filesystem::path& path) {
    return decode(path, std::nullopt);
}

Result<DecodedAudio> decode_file_prefix(const std::filesystem::path& path, std::uint32_t to_rate,
                                        std::size_t keep) {
    return decode(path, Cut{to_rate, keep});
}

std::size_t resample_input_needed(std::uint32_t from_rate, std::uint32_t to_rate,
                                  std::size_t keep) {
    if (keep == 0 || from_rate == 0 || to_rate == 0) return 0;
    if (from_rate == to_rate) return keep;
    const Filter f = filter_for(from_rate, to_rate);
    // The last kept output reaches floor(t + W); one more sample covers rounding of t.
    const double t = static_cast<double>(keep - 1) / f.ratio;
    return static_cast<std::size_t>(std::floor(t + f.half)) + 2;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate,
                            std::uint32_t to_rate) {
    if (samples.empty() || from_rate == 0 || to_rate == 0) return {};
    if (from_rate == to_rate) return {samples.begin(), samples.end()};

    const Filter f = filter_for(from_rate, to_rate);
    const double n_in = static_cast<double>(samples.size());
    std::vector<float> out(static_cast<std::size_t>(std::round(n_in * f.ratio)), 0.0f);

    // Output i sits at t = i × from / to input samples: with the ratio in lowest terms Q / P,
    // i × Q = m × P + phase puts it at m + phase / P. The taps around it, relative to m, depend on
    // the phase alone, so each of the P phases gets its kernel computed once.
    const std::uint32_t g = std::gcd(from_rate, to_rate);
    const std::uint64_t P = to_rate / g;
    const std::uint64_t Q = from_rate / g;
    const auto lowest = static_cast<std::int64_t>(std::ceil(-f.half));
    const auto width = static_cast<std::size_t>(std::floor(1.0 + f.half) - lowest + 1);
    if (P * width > kMaxTable || P > out.size()) {
        resample_direct(samples, f, out);
        return out;
    }
    std::vector<double> table(P * width, 0.0);
    std::vector<std::int64_t> start(P);  // first tap of each phase, relative to m
    std::vector<std::size_t> length(P);
    for (std::uint64_t phase = 0; phase < P; ++phase) {
        const double offset = static_cast<double>(phase) / static_cast<double>(P);
        const auto lo = static_cast<std::int64_t>(std::ceil(offset - f.half));
        const auto hi = static_cast<std::int64_t>(std::floor(offset + f.half));
        start[phase] = lo;
        length[phase] = static_cast<std::size_t>(hi - lo + 1);
        double* h = table.data() + phase * width;
        for (std::int64_t j = lo; j <= hi; ++j) h[j - lo] = tap(static_cast<double>(j) - offset, f);
    }

    const auto n = static_cast<std::int64_t>(samples.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t position = i * Q;
        const auto m = static_cast<std::int64_t>(position / P);
        const std::uint64_t phase = position % P;
        const std::int64_t lo = m + start[phase];
        const std::int64_t first = std::max(lo, std::int64_t{0});
        const std::int64_t last =
            std::min(lo + static_cast<std::int64_t>(length[phase]) - 1, n - 1);
        if (first > last) continue;
        const double* h = table.data() + phase * width + (first - lo);
        out[i] = static_cast<float>(
            dot(samples.data() + first, h, static_cast<std::size_t>(last - first + 1)));
    }
    return out;
}

// ---- WAV ----

std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

namespace {

constexpr std::size_t kWavHeader = 44;

void put_u16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>(v >> 8);
}

void put_u32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void wav_header(char* h, std::uint32_t sample_rate, std::uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36u + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, sample_rate);
    put_u32(h + 28, sample_rate * 2u);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

Result<std::uint32_t> data_size(std::size_t samples) {
    if (samples > (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u)
        return fail("too many samples for a WAV file");
    return static_cast<std::uint32_t>(samples * 2u);
}

}  // namespace

Result<std::string> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate) {
    auto data = data_size(samples.size());
    if (!data) return std::unexpected(data.error());
    std::string bytes(kWavHeader + *data, '\0');
    wav_header(bytes.data(), sample_rate, *data);
    char* p = bytes.data() + kWavHeader;
    for (float s : samples) {
        put_u16(p, static_cast<std::uint16_t>(to_pcm16(s)));
        p += 2;
    }
    return bytes;
}

Status write_wav(const std::filesystem::path& path, std::span<const float> samples,
                 std::uint32_t sample_rate) {
    auto data = data_size(samples.size());
    if (!data) return std::unexpected(data.error());
    auto file = File::create(path);
    if (!file)
        return std::unexpected(std::move(file.error()).context(fmt::format("create {}", path.string())));

    // Header with zero sizes, the samples through an 8 KiB buffer, then the sizes: a file cut
    // short by a failure never claims data it lacks.
    auto written = [&]() -> Status {
        char header[kWavHeader];
        wav_header(header, sample_rate, 0);
        put_u32(header + 4, 0);  // both sizes stay 0 until the samples are in
        if (auto w = file->write({header, kWavHeader}); !w) return w;
        char buffer[8192];
        std::size_t used = 0;
        for (float s : samples) {
            if (used == sizeof buffer) {
                if (auto w = file->write({buffer, used}); !w) return w;
                used = 0;
            }
            put_u16(buffer + used, static_cast<std::uint16_t>(to_pcm16(s)));
            used += 2;
        }
        if (auto w = file->write({buffer, used}); !w) return w;
        char size[4];
        put_u32(size, 36u + *data);
        if (auto w = file->write_at({size, 4}, 4); !w) return w;
        put_u32(size, *data);
        return file->write_at({size, 4}, 40);
    }();
    auto closed = file->close();
    if (!written) return written;
    return closed;
}

// ---- recording report ----

RecordingReport recording_report(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::size_t n = samples.size();
    std::size_t clipped = 0;
    for (float s : samples)
        if (std::fabs(s) >= 0.985f) ++clipped;

    const std::size_t frame = std::max<std::size_t>(sample_rate / 20, 1);  // 50 ms
    std::vector<float> levels;
    levels.reserve(n / frame);
    for (std::size_t start = 0; start + frame <= n; start += frame) {
        float sum = 0.0f;
        for (std::size_t k = start; k < start + frame; ++k) sum += samples[k] * samples[k];
        levels.push_back(std::sqrt(sum / static_cast<float>(frame)));
    }
    std::sort(levels.begin(), levels.end());

    const auto percentile_db = [&levels](float share) {
        const float index = static_cast<float>(static_cast<double>(levels.size()) - 1.0) * share;
        const std::size_t i = index > 0.0f ? static_cast<std::size_t>(index) : 0;
        if (i >= levels.size()) return -120.0f;
        return 20.0f * std::log10(std::max(levels[i], 0.000001f));
    };

    RecordingReport r;
    r.speech_db = percentile_db(0.9f);
    r.noise_db = percentile_db(0.1f);
    // A rate of 0 describes no time at all.
    r.duration_secs =
        sample_rate == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(sample_rate);
    r.clipped_ratio = static_cast<float>(clipped) / static_cast<float>(std::max<std::size_t>(n, 1));

    const auto check = [&r](const char* kind, const char* level, const char* message) {
        r.checks.push_back(RecordingCheck{kind, level, message});
    };
    if (r.duration_secs < 6.0f)
        check("length", "bad", "Too short. Read the whole passage (about 20 seconds).");
    else if (r.duration_secs < 12.0f)
        check("length", "warn", "A bit short. 15–25 seconds works best.");
    else if (r.duration_secs <= 45.0f)
        check("length", "good", "Good length.");
    else
        check("length", "warn", "Quite long. 15–25 seconds is enough.");

    if (r.speech_db < -42.0f)
        check("volume", "bad", "Very quiet. Move closer to the microphone.");
    else if (r.speech_db < -32.0f)
        check("volume", "warn", "A little quiet. Speak up or move closer.");
    else
        check("volume", "good", "Volume is good.");

    if (r.clipped_ratio > 0.002f)
        check("clipping", "bad", "Distorted. Move back from the microphone or speak softer.");
    else if (r.clipped_ratio > 0.0002f)
        check("clipping", "warn",
              "Slight distortion in places. Try a little further from the mic.");
    else
        check("clipping", "good", "No distortion.");

    const float gap = r.speech_db - r.noise_db;
    if (gap < 15.0f)
        check("noise", "bad", "Too much background noise. Find a quieter spot.");
    else if (gap < 25.0f)
        check("noise", "warn", "Some background noise. A quieter room will sound better.");
    else
        check("noise", "good", "Quiet background.");
    return r;
}

}  // namespace quenlo
