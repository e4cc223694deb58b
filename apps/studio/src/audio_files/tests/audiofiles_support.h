// Helpers shared by the audio-file tests: a private work folder, outside programs run with an argv
// array, a speech-like test signal, signal measures and a reader of ISO base media boxes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/process.h"
#include "base/tests/signal_measures.h"

namespace quenlo::testing_support {

namespace fs = std::filesystem;

inline const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::path(testing::TempDir()) / "quenlo-audiofiles-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with its standard input from /dev/null, collecting its standard output and
// error. One that cannot be run gives exit code -1 and the reason as its error text.
inline platform::ProgramOutput run(const std::vector<std::string>& args) {
    auto r = platform::program_output(args, std::size_t{64} << 20, {.no_input = true});
    if (!r) return {.exit_code = -1, .out = "", .err = r.error().chain()};
    return std::move(*r);
}

// A voiced, speech-like signal at 24 kHz: a gliding harmonic tone whose loudness comes and goes
// in syllables, with a little noise.
inline std::vector<float> speech_like(double seconds, std::uint32_t rate = 24000) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    std::uint32_t noise = 12345;
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        noise = noise * 1664525u + 1013904223u;
        const double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
        out[i] = static_cast<float>(0.25 * v * syllable + hiss);
    }
    return out;
}

inline std::vector<float> sine(double seconds, double freq, double amp, std::uint32_t rate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
    return out;
}

// Decodes any audio file with the ffmpeg command line to mono 32-bit floats at `rate`.
inline std::optional<std::vector<float>> ffmpeg_decode(const fs::path& file, std::uint32_t rate,
                                                       std::string* errors = nullptr) {
    const fs::path raw = work_dir() / (file.filename().string() + ".f32");
    auto r = run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", file.string(),
                  "-f", "f32le", "-ac", "1", "-ar", std::to_string(rate), raw.string()});
    if (errors) *errors = r.err;
    if (r.exit_code != 0) return std::nullopt;
    const std::string bytes = read_bytes(raw);
    fs::remove(raw);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Big-endian reads.
inline std::uint64_t be(std::string_view b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// One box of an ISO base media file: where it starts, its whole size, type and payload.
struct Box {
    std::size_t offset = 0;
    std::uint64_t size = 0;
    std::string type;
    std::string_view payload;
};

// The boxes directly inside `bytes` (which starts at file offset `base`).
inline std::vector<Box> boxes(std::string_view bytes, std::size_t base = 0) {
    std::vector<Box> out;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        Box b;
        b.offset = base + at;
        b.size = be(bytes, at, 4);
        b.type = std::string(bytes.substr(at + 4, 4));
        std::size_t header = 8;
        if (b.size == 1) {
            b.size = be(bytes, at + 8, 8);
            header = 16;
        }
        if (b.size < header || at + b.size > bytes.size()) break;
        b.payload = bytes.substr(at + header, b.size - header);
        out.push_back(b);
        at += b.size;
    }
    return out;
}

// Boxes whose payload holds child boxes after a fixed number of bytes (a full box's 4, a sample
// description's 4 + entry header, ...).
inline std::size_t child_skip(std::string_view type) {
    if (type == "meta" || type == "dref" || type == "stsd") return type == "meta" ? 4 : 8;
    if (type == "mp4a") return 28;
    return 0;
}

// Follows a path such as "moov/trak[1]/mdia/mdhd" from the top of a file; [i] picks the i-th box
// of that type. Gives the box, or nothing.
inline std::optional<Box> find_box(std::string_view file, std::string_view path) {
    std::string_view scope = file;
    std::size_t base = 0;
    std::optional<Box> found;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        std::size_t index = 0;
        if (const auto bracket = step.find('['); bracket != std::string_view::npos) {
            index = std::stoul(std::string(step.substr(bracket + 1)));
            step = step.substr(0, bracket);
        }
        found.reset();
        for (const Box& b : boxes(scope, base)) {
            if (b.type != step) continue;
            if (index-- == 0) {
                found = b;
                break;
            }
        }
        if (!found) return std::nullopt;
        const std::size_t skip = child_skip(found->type);
        if (found->payload.size() < skip) return found;
        scope = found->payload.substr(skip);
        base = found->offset + (found->size - found->payload.size()) + skip;
    }
    return found;
}

inline bool within_ends(std::string_view file, std::string_view needle, std::size_t window) {
    const std::size_t h = std::min(file.size(), window);
    return file.substr(0, h).find(needle) != std::string_view::npos ||
           file.substr(file.size() - h).find(needle) != std::string_view::npos;
}

}  // namespace quenlo::testing_support
