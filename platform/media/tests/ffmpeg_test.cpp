#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/decoder.h"
#include "platform/media/encoders.h"

namespace quenlo::media {
namespace {

namespace fs = std::filesystem;

// Whether this process maps a file whose name starts with `prefix` ("libavcodec.so").
bool maps(const std::string& prefix) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// A WAV file of `frames` silent 16-bit mono frames at 24 kHz.
fs::path silent_wav(std::uint32_t frames) {
    const fs::path path =
        fs::temp_directory_path() / ("quenlo-ffmpeg-test-" + std::to_string(getpid()) + ".wav");
    std::ofstream out(path, std::ios::binary);
    const auto word = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    out << "RIFF";
    word(36 + 2 * frames, 4);
    out << "WAVEfmt ";
    word(16, 4);
    word(1, 2);
    word(1, 2);
    word(24000, 4);
    word(48000, 4);
    word(2, 2);
    word(16, 2);
    out << "data";
    word(2 * frames, 4);
    for (std::uint32_t i = 0; i < frames; ++i) word(0, 2);
    return path;
}

const char* const kLibraries[] = {"libavutil.so", "libavcodec.so", "libavformat.so"};

// In a process of its own: whether FFmpeg's libraries are absent until `first_use`, loaded
// after it, and `first_use` worked. The exit code counts the failures, each told on stderr.
int loaded_by(bool (*first_use)()) {
    int failures = 0;
    for (const char* library : kLibraries)
        if (maps(library)) failures += std::fprintf(stderr, "%s mapped before\n", library) > 0;
    if (!first_use()) failures += std::fprintf(stderr, "the first use failed\n") > 0;
    for (const char* library : kLibraries)
        if (!maps(library)) failures += std::fprintf(stderr, "%s not mapped after\n", library) > 0;
    return failures;
}

bool decode() {
    const fs::path wav = silent_wav(2400);
    auto file = MediaFile::open(wav);
    auto reader = file ? MediaReader::probe(std::move(*file), "wav")
                       : Result<MediaReader>(std::unexpected(file.error()));
    fs::remove(wav);
    return reader && reader->tracks().size() == 1 &&
           reader->tracks()[0].declared_frames == std::optional<std::uint64_t>(2400);
}

bool encoder() { return bool(open_encoder_transform(AudioSubtype::Aac)); }

// The media code links none of FFmpeg's libraries: the first decode or the first encoder loads
// them.
TEST(Ffmpeg, LoadedAtTheFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(loaded_by(decode)), ::testing::ExitedWithCode(0), "") << "decode";
    EXPECT_EXIT(std::exit(loaded_by(encoder)), ::testing::ExitedWithCode(0), "") << "encoder";
}

}  // namespace
}  // namespace quenlo::media
