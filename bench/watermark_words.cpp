// The watermark on the shortest clips the program makes, and its false finds: every voice (the
// ready-made ones and one cloned from a recording) speaks short words and sentences, one syllable
// with hisses and clicks among them, stretched to each reading speed, marked as the one-shot paths
// mark them and exported as WAV, MP3 and M4A; each file is decoded and detected as the clip check
// does, marked and unmarked. Then unmarked speech cut at many lengths and places, and noise, for
// the false finds.
//
// Prints one line per miss, false find or clip whose file holds less than the 0.2 s the detector
// examines at the least ("SHORT"), then the counts by speed and format. With --all, one line per
// clip. With --dump DIR, writes each decoded clip there as 24 kHz float samples (marked and
// unmarked). With --encode DIR, only exports every X.f32 file of DIR (24 kHz float samples) as MP3
// and M4A and writes each decoded again as X.mp3.f32 and X.m4a.f32, for trying out changes to the
// models.
//   build/bench/watermark_words [--all] [--dump DIR] [--words "Yes.|Go."] [--voices N]
//   build/bench/watermark_words --encode DIR
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "platform/system/files.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"
#include "voice-engine/tests/speech_fixture.h"
#include "voice-engine/watermark.h"

namespace {

using namespace quenlo;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 24'000;

// The texts spoken, as --words takes them.
constexpr const char* kWords =
    "Pushed.|Yes.|Go.|No.|Stop.|Hi.|Done.|Okay.|Thanks.|Right.|Sure.|Wait.|Next.|Help.|Fine.|Six.|"
    "Cut.|Sit.|Fish.|Shh.|Tea.|Push.|Splash.|Kicked.|Missed.|Bye.|Wow.|Hey.|Oops.|Chess.|Sixth.|"
    "Facts.|Tsk.|Fizz.|Yes, sir.|Wonderful.|Good morning.|I fixed the bug.";

enum class Format { Wav, Mp3, M4a };
const char* name_of(Format f) {
    return f == Format::Wav ? "wav" : f == Format::Mp3 ? "mp3" : "m4a";
}

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= s.size()) {
        const std::size_t end = std::min(s.find(sep, at), s.size());
        if (end > at) out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool found(const Detection& d) { return d.matched_bits == 16 && d.share > 0.5f; }

std::vector<float> read_samples(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v(fs::file_size(path) / sizeof(float));
    in.read(reinterpret_cast<char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

void write_samples(const fs::path& path, std::span<const float> v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()),
              static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Every X.f32 of `dir` exported as MP3 and M4A and decoded again at 24 kHz.
int encode_all(const fs::path& dir) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".f32") && !name.ends_with(".mp3.f32") && !name.ends_with(".m4a.f32"))
            inputs.push_back(entry.path());
    }
    const fs::path file = dir / fmt::format(".encoded-{}", getpid());
    for (const fs::path& in : inputs) {
        const std::vector<float> samples = read_samples(in);
        for (Format f : {Format::Mp3, Format::M4a}) {
            auto bytes = f == Format::Mp3 ? export_mp3(samples) : export_m4a(samples, Mp4Tags{});
            if (!bytes) die(bytes.error().chain());
            if (auto w = write_file(file, *bytes); !w) die(w.error().chain());
            auto decoded = decode_file_prefix(file, kRate, 2'880'000);
            if (!decoded) die(decoded.error().chain());
            const std::vector<float> x =
                decoded->sample_rate == kRate
                    ? std::move(decoded->samples)
                    : resample_prefix(decoded->samples, decoded->sample_rate, kRate, 2'880'000);
            std::string out = in.string();
            out.replace(out.size() - 4, 4, fmt::format(".{}.f32", name_of(f)));
            write_samples(out, x);
        }
    }
    std::error_code ec;
    fs::remove(file, ec);
    return 0;
}

struct Checker {
    fs::path scratch;
    const WatermarkDetector* detector = nullptr;
    std::string dump;
    std::size_t dumped = 0;

    // The clip exported in `f`, decoded and resampled as the clip check does, then detected;
    // `examined` tells whether its 16 kHz audio in whole 20 ms frames reaches the detector's
    // least length, 0.2 s.
    Detection check(std::span<const float> samples, Format f, const std::string& tag,
                    bool* examined = nullptr) {
        Result<std::string> bytes = f == Format::Wav   ? export_wav(samples, kRate)
                                    : f == Format::Mp3 ? export_mp3(samples)
                                                       : export_m4a(samples, Mp4Tags{});
        if (!bytes) die(bytes.error().chain());
        const fs::path file = scratch / "clip";
        if (auto w = write_file(file, *bytes); !w) die(w.error().chain());
        auto decoded = decode_file_prefix(file, kRate, 2'880'000);
        if (!decoded) die(decoded.error().chain());
        std::vector<float> x =
            decoded->sample_rate == kRate
                ? std::move(decoded->samples)
                : resample_prefix(decoded->samples, decoded->sample_rate, kRate, 2'880'000);
        if (!dump.empty())
            write_samples(fs::path(dump) / fmt::format("{:04}-{}.f32", dumped++, tag), x);
        if (examined) *examined = resampled_length(x.size(), 2, 3) / 320 * 320 >= 3'200;
        auto d = detector->detect(x);
        if (!d) die(d.error().chain());
        return *d;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool all = false;
    std::string dump;
    std::vector<std::string> words = split(kWords, '|');
    std::size_t max_voices = 99;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--all"))
            all = true;
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc)
            dump = argv[++i];
        else if (!std::strcmp(argv[i], "--words") && i + 1 < argc)
            words = split(argv[++i], '|');
        else if (!std::strcmp(argv[i], "--encode") && i + 1 < argc)
            return encode_all(argv[++i]);
        else if (!std::strcmp(argv[i], "--voices") && i + 1 < argc)
            max_voices = std::stoul(argv[++i]);
        else
            die("usage: watermark_words [--all] [--dump DIR] [--words \"A.|B.\"] [--voices N]");
    }
    if (!dump.empty()) fs::create_directories(dump);

    const fs::path scratch = fs::temp_directory_path() / fmt::format("quenlo-words-{}", getpid());
    fs::create_directories(scratch);
    auto engine = testing_support::load_speech_engine();
    if (!engine) die(engine.error().chain());
    auto detector = WatermarkDetector::load(testing_support::kDetectorModel);
    if (!detector) die(detector.error().chain());
    Checker checker{scratch, &*detector, dump};

    std::vector<std::pair<std::string, Voice>> voices;
    const fs::path presets = QUENLO_PRESETS_DIR;
    auto list = read_file(presets / "voices.json");
    if (!list) die(list.error().chain());
    for (const auto& entry : nlohmann::json::parse(*list)) {
        auto voice = Voice::load(presets / "voices" / entry["voice"].get<std::string>());
        if (!voice) die(voice.error().chain());
        voices.emplace_back(entry["id"].get<std::string>(), std::move(*voice));
    }
    auto recording = testing_support::espeak_recording(
        "en+m3", testing_support::kRecordingTranscript, scratch / "recording.wav");
    if (!recording) die(recording.error().chain());
    auto cloned = (*engine)->extract_voice(*recording, testing_support::kRecordingTranscript);
    if (!cloned) die(cloned.error().chain());
    voices.emplace_back("cloned", std::move(*cloned));
    if (voices.size() > max_voices) voices.erase(voices.begin(), voices.end() - max_voices);

    // By speed and format: clips, of them examined, found, and unmarked with a share above 0.5.
    struct Counts {
        std::size_t clips = 0, examined = 0, found = 0, unmarked_present = 0, false_finds = 0;
    };
    std::map<std::pair<float, std::string>, Counts> counts;
    std::vector<std::vector<float>> unmarked_speech;
    for (const auto& [id, voice] : voices) {
        for (const std::string& text : words) {
            std::vector<float> raw;
            std::atomic<bool> cancel{false};
            auto done = (*engine)->synthesize(text, Language::En, voice, cancel,
                                              [&](std::span<const float> chunk) {
                                                  raw.insert(raw.end(), chunk.begin(), chunk.end());
                                                  return true;
                                              });
            if (!done || !*done) die(id + ": " + text);
            if (raw.empty()) {
                std::printf("EMPTY  %-14s %-17s: the engine gave no speech\n", id.c_str(),
                            text.c_str());
                continue;
            }
            unmarked_speech.push_back(raw);
            for (float speed : {0.5f, 1.0f, 1.5f, 2.0f}) {
                auto marked = finish_speech(raw, speed, (*engine)->watermarker());
                if (!marked) die(marked.error().chain());
                const std::vector<float> unmarked = time_stretch(raw, speed);
                for (Format f : {Format::Wav, Format::Mp3, Format::M4a}) {
                    const std::string tag = fmt::format("{}-{}-{}-{}", id, text, speed, name_of(f));
                    bool examined = false;
                    const Detection m = checker.check(*marked, f, tag + "-marked", &examined);
                    const Detection u = checker.check(unmarked, f, tag + "-unmarked");
                    Counts& c = counts[{speed, name_of(f)}];
                    ++c.clips;
                    c.examined += examined;
                    c.found += found(m);
                    c.unmarked_present += u.share > 0.5f;
                    c.false_finds += found(u);
                    const char* mark = found(u)    ? "FALSE"
                                       : !examined ? "SHORT"
                                       : !found(m) ? "MISS"
                                                   : "";
                    if (all || *mark)
                        std::printf(
                            "%-6s %-14s %-17s %.1f %s %.2f s  marked %2u bits share %.2f"
                            "  unmarked %2u bits share %.2f\n",
                            mark, id.c_str(), text.c_str(), speed, name_of(f),
                            double(marked->size()) / kRate, m.matched_bits, m.share, u.matched_bits,
                            u.share);
                    std::fflush(stdout);
                }
            }
        }
    }
    Counts total;
    for (const auto& [key, c] : counts) {
        std::printf(
            "speed %.1f %s: %zu clips, %zu examined, %zu found; unmarked: share above 0.5 "
            "%zu, found %zu\n",
            key.first, key.second.c_str(), c.clips, c.examined, c.found, c.unmarked_present,
            c.false_finds);
        total.clips += c.clips;
        total.examined += c.examined;
        total.found += c.found;
        total.unmarked_present += c.unmarked_present;
        total.false_finds += c.false_finds;
    }
    std::printf(
        "marked clips %zu: %zu examined, %zu found, %zu missed of those examined; unmarked "
        "%zu: share above 0.5 %zu, found %zu\n",
        total.clips, total.examined, total.found, total.examined - total.found, total.clips,
        total.unmarked_present, total.false_finds);

    // Unmarked speech of every voice joined, cut at lengths from 0.25 s to 20 s at many places,
    // and white and pink-ish noise: how often the detector reads the message off nothing.
    std::vector<float> joined;
    for (const auto& s : unmarked_speech) joined.insert(joined.end(), s.begin(), s.end());
    std::mt19937 rng(7);
    std::size_t cuts = 0, cut_finds = 0, cut_16 = 0, cut_present = 0;
    for (double seconds : {0.25, 0.4, 0.6, 1.0, 2.0, 5.0, 20.0}) {
        const auto n = static_cast<std::size_t>(seconds * kRate);
        if (n >= joined.size()) continue;
        for (int k = 0; k < 40; ++k) {
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, joined.size() - n)(rng);
            std::vector<float> cut(joined.begin() + static_cast<std::ptrdiff_t>(at),
                                   joined.begin() + static_cast<std::ptrdiff_t>(at + n));
            for (Format f : {Format::Wav, Format::Mp3}) {
                const Detection d = checker.check(cut, f, fmt::format("cut-{}-{}", seconds, k));
                ++cuts;
                cut_finds += found(d);
                cut_16 += d.matched_bits == 16;
                cut_present += d.share > 0.5f;
                if (all || found(d))
                    std::printf("%-6s cut %.2f s at %zu %s: %2u bits share %.2f\n",
                                found(d) ? "FALSE" : "", seconds, at, name_of(f), d.matched_bits,
                                d.share);
            }
        }
    }
    std::size_t noises = 0, noise_finds = 0, noise_16 = 0, noise_present = 0;
    for (double seconds : {0.3, 1.0, 5.0}) {
        for (int k = 0; k < 40; ++k) {
            std::normal_distribution<float> g(0.0f, 0.05f);
            std::vector<float> noise(static_cast<std::size_t>(seconds * kRate));
            float low = 0.0f;
            for (float& v : noise) {
                const float w = g(rng);
                low = k % 2 ? 0.95f * low + w : w;  // odd k: a low-passed noise
                v = k % 2 ? 0.3f * low : w;
            }
            const Detection d = checker.check(noise, Format::Wav, fmt::format("noise-{}", k));
            ++noises;
            noise_finds += found(d);
            noise_16 += d.matched_bits == 16;
            noise_present += d.share > 0.5f;
            if (all || found(d))
                std::printf("%-6s noise %.1f s #%d: %2u bits share %.2f\n", found(d) ? "FALSE" : "",
                            seconds, k, d.matched_bits, d.share);
        }
    }
    std::printf(
        "unmarked cuts %zu: found %zu, 16 bits %zu, share above 0.5 %zu; noise %zu: found "
        "%zu, 16 bits %zu, share above 0.5 %zu\n",
        cuts, cut_finds, cut_16, cut_present, noises, noise_finds, noise_16, noise_present);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
