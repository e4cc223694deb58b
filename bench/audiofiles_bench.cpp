// Audio files: the AAC encoder beside the ffmpeg command line's native AAC encoder on the same
// 60 s of 24 kHz speech-like audio in the same run (context only: the in-process pair against
// libavcodec's encoder is bench/aac_bench), and a 10-hour M4B with chapters assembled as a
// stream from a part file on disk, with the peak resident memory of that assembly.
// Ends with the ratio of our encoding time to ffmpeg's and the assembly's figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "bench/bench_support.h"
#include "platform/system/process.h"

namespace {

namespace fs = std::filesystem;
using quenlo::bench::speech_like;
using quenlo::bench::work_dir;

const std::vector<float>& minute() {
    static const std::vector<float> clip = speech_like(60.0, 24000);
    return clip;
}

// Our encoder: 60 s of 24 kHz float samples to AAC frames at 48 kHz, 96 kbit/s.
void BM_encode_aac(benchmark::State& state) {
    const auto& samples = minute();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto frames = quenlo::encode_all(quenlo::EncoderFormat::Aac, samples);
        if (!frames) {
            state.SkipWithError(frames.error().chain().c_str());
            return;
        }
        bytes = 0;
        for (const auto& f : *frames) bytes += f.size();
        benchmark::DoNotOptimize(frames->data());
    }
    state.counters["bytes_per_s"] = static_cast<double>(bytes) / 60.0;
}

// The ffmpeg command line from the same samples as a 16-bit WAV to AAC at 48 kHz, 96 kbit/s, with
// its native encoder; started anew each time.
void BM_ffmpeg_aac(benchmark::State& state) {
    const fs::path in = work_dir() / "minute.wav";
    if (!fs::exists(in)) {
        auto wav = quenlo::encode_wav(minute(), 24000);
        if (!wav) {
            state.SkipWithError("cannot make the input");
            return;
        }
        std::ofstream(in, std::ios::binary)
            .write(wav->data(), static_cast<std::streamsize>(wav->size()));
    }
    const std::vector<std::string> ffmpeg = {
        "ffmpeg", "-nostdin", "-y",  "-i",   in.string(), "-ar", "48000", "-ac",
        "1",      "-c:a",     "aac", "-b:a", "96k",       "-f",  "null",  "-"};
    for (auto _ : state) {
        if (quenlo::platform::run_program(ffmpeg, {.quiet = true, .no_input = true}) != 0) {
            state.SkipWithError("ffmpeg did not run");
            return;
        }
    }
}

// Peak resident memory since the last reset, in bytes.
std::uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            std::uint64_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct AssemblyFigures {
    double seconds = 0;
    std::uint64_t peak_before = 0;
    std::uint64_t peak = 0;
    std::uint64_t file_bytes = 0;
    std::string probe;
};
AssemblyFigures assembly;

// Ten hours of audio in 120 chapters: the frames of one encoded minute stand in for each minute
// of the book, read again and again from one part file through an 8 KiB buffer, and the M4B
// goes to disk through an 8 KiB write buffer.
void BM_assemble_m4b_10h(benchmark::State& state) {
    auto frames = quenlo::encode_all(quenlo::EncoderFormat::Aac, minute());
    if (!frames) {
        state.SkipWithError(frames.error().chain().c_str());
        return;
    }
    const fs::path part = work_dir() / "000.aac";
    {
        std::ofstream out(part, std::ios::binary);
        for (const auto& f : *frames)
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
    }
    std::vector<std::uint32_t> minute_sizes;
    for (const auto& f : *frames) minute_sizes.push_back(static_cast<std::uint32_t>(f.size()));
    frames->clear();
    frames->shrink_to_fit();

    const fs::path target = work_dir() / "book.part";
    for (auto _ : state) {
        reset_peak_rss();
        assembly.peak_before = peak_rss();
        const auto started = std::chrono::steady_clock::now();

        std::vector<std::uint32_t> sizes;
        sizes.reserve(600 * minute_sizes.size());
        std::vector<quenlo::Mp4Chapter> chapters;
        for (int m = 0; m < 600; ++m) {
            if (m % 5 == 0)
                chapters.push_back({"Chapter " + std::to_string(m / 5 + 1), sizes.size() * 1024});
            sizes.insert(sizes.end(), minute_sizes.begin(), minute_sizes.end());
        }

        std::FILE* in = std::fopen(part.c_str(), "rb");
        std::FILE* out = std::fopen(target.c_str(), "wb");
        if (!in || !out) {
            state.SkipWithError("cannot open the files");
            return;
        }
        std::setvbuf(in, nullptr, _IOFBF, 8192);
        std::setvbuf(out, nullptr, _IOFBF, 8192);
        quenlo::ByteReader reader = [in](std::span<char> buf) -> quenlo::Result<std::size_t> {
            std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
            if (n == 0 && std::feof(in)) {
                std::rewind(in);  // the next chapter's part file
                n = std::fread(buf.data(), 1, buf.size(), in);
            }
            if (std::ferror(in)) return quenlo::fail("read failed");
            return n;
        };
        quenlo::ByteSink sink = [out](std::string_view b) -> quenlo::Status {
            if (std::fwrite(b.data(), 1, b.size(), out) != b.size())
                return quenlo::fail("write failed");
            return {};
        };
        quenlo::Mp4Tags tags;
        tags.title = "Ten Hours";
        tags.album = "Ten Hours";
        tags.artist = "Narrator";
        tags.genre = "Audiobook";
        tags.audiobook = true;
        auto s = quenlo::write_mp4_stream(sink, sizes, reader, tags, chapters);
        std::fclose(in);
        if (std::fclose(out) != 0 || !s) {
            state.SkipWithError(s ? "close failed" : s.error().chain().c_str());
            return;
        }
        assembly.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        assembly.peak = peak_rss();
    }
    assembly.file_bytes = fs::file_size(target);
    state.counters["peak_rss_MB"] = static_cast<double>(assembly.peak) / 1e6;
    state.counters["file_MB"] = static_cast<double>(assembly.file_bytes) / 1e6;

    // What an outside reader makes of it.
    auto probe_output = quenlo::platform::program_output(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration:format_tags=major_brand",
         "-show_chapters", "-of", "compact", target.string()},
        1 << 20);
    std::istringstream probe(probe_output ? probe_output->out : std::string());
    std::string line;
    int chapter_lines = 0;
    while (std::getline(probe, line)) {
        if (line.starts_with("chapter|")) {
            ++chapter_lines;
        } else {
            assembly.probe += line;
        }
    }
    assembly.probe += " chapters=" + std::to_string(chapter_lines);
    fs::remove(target);
}

BENCHMARK(BM_assemble_m4b_10h)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_encode_aac)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ffmpeg_aac)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each run's mean wall time per iteration, in seconds, by name.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            seconds[run.benchmark_name()] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.seconds.find("BM_encode_aac/min_time:2.000/real_time");
    auto theirs = reporter.seconds.find("BM_ffmpeg_aac/min_time:2.000/real_time");
    if (ours != reporter.seconds.end() && theirs != reporter.seconds.end()) {
        std::printf(
            "\nAAC encoding of 60 s: ours %.4f s, the ffmpeg command line %.4f s (ratio %.2f; its "
            "figure holds its process start and WAV reading: the like-with-like pair is "
            "aac_bench)\n",
            ours->second, theirs->second, ours->second / theirs->second);
    }
    if (assembly.peak > 0) {
        std::printf(
            "10-hour M4B, 120 chapters: %.2f s, %.1f MB written, peak RSS %.1f MB (%.1f MB "
            "before the assembly; goal under 100 MB)\n",
            assembly.seconds, assembly.file_bytes / 1e6, assembly.peak / 1e6,
            assembly.peak_before / 1e6);
        std::printf("ffprobe: %s\n", assembly.probe.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
