// The update and voice-pack hot paths against reference tools on the same input in the same run:
// the minisign check of a 100 MiB package signed "ED" (its BLAKE2b-512 digest) against the
// minisign tool's `-V` on that file, and unpacking a 12 MB voice pack against unzip.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apps/studio/src/updates/language_pack_install.h"
#include "bench/bench_support.h"
#include "platform/shell/updater.h"
#include "platform/system/files.h"
#include "platform/system/process.h"

namespace {

namespace fs = std::filesystem;
using quenlo::bench::work_dir;

// 100 × 2^20 = 104,857,600 bytes, a multiple of 8, so random_bytes fills it to the last byte.
constexpr std::size_t kPackageBytes = 100u << 20;

// Writes one 64-bit draw at a time, so a length that is not a multiple of 8 keeps up to 7 zero
// bytes at its end. The same n and seed give the same bytes on every run, which keeps the
// benchmark input fixed.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

// The package, its key pair and its "ED" signature, made once with the minisign tool.
struct Package {
    std::string bytes;
    std::string signature;  // the .minisig text
    std::string pubkey;     // the public-key file
    // Stays false on every early return in package(), so the benchmarks check it before they use
    // the other fields or the files.
    bool ok = false;
};

// The static is built on the first call and shared by both verify benchmarks; a failed attempt is
// kept too and not retried. Besides the strings in memory it leaves package.bin, key.pub and
// package.minisig in work_dir(), where BM_MinisignVerify expects them.
const Package& package() {
    static const Package p = [] {
        Package out;
        const fs::path dir = work_dir();
        out.bytes = random_bytes(kPackageBytes, 11);
        if (!quenlo::write_file(dir / "package.bin", out.bytes)) return out;
        // -W makes a key without a password; otherwise minisign would prompt for one, and the run
        // has no input to answer with.
        auto keys =
            quenlo::platform::run_program({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(),
                                           "-s", (dir / "key.sec").string()},
                                          {.quiet = true, .no_input = true});
        auto signed_ = quenlo::platform::run_program(
            {"minisign", "-S", "-s", (dir / "key.sec").string(), "-m",
             (dir / "package.bin").string(), "-x", (dir / "package.minisig").string()},
            {.quiet = true, .no_input = true});
        if (!keys || *keys != 0 || !signed_ || *signed_ != 0) return out;
        out.signature = quenlo::read_file(dir / "package.minisig").value_or("");
        out.pubkey = quenlo::read_file(dir / "key.pub").value_or("");
        // The signature line is base64 and starts with its two-byte algorithm name: "ED" (0x45
        // 0x44) encodes to "RU", while the legacy "Ed" (0x45 0x64) encodes to "RW". A legacy
        // signature or an unreadable file therefore leaves ok false.
        out.ok = out.signature.find("\nRU") != std::string::npos;  // "ED": prehashed
        return out;
    }();
    return p;
}

void BM_VerifyPackage(benchmark::State& state) {
    // The first call creates and signs the package, so it has to stay ahead of the timed loop.
    const Package& p = package();
    if (!p.ok) {
        state.SkipWithError("minisign did not run (is the minisign package installed?)");
        return;
    }
    for (auto _ : state) {
        if (!quenlo::shell::verify_minisign(p.bytes, p.signature, p.pubkey)) {
            state.SkipWithError("the signature did not verify");
            // SkipWithError only records the error; the loop has to be left explicitly.
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}

// `minisign -V` reads the file itself and checks the same signature.
void BM_MinisignVerify(benchmark::State& state) {
    const Package& p = package();
    if (!p.ok) {
        state.SkipWithError("minisign did not run (is the minisign package installed?)");
        return;
    }
    const fs::path dir = work_dir();
    const std::vector<std::string> argv = {"minisign",
                                           "-V",
                                           "-q",
                                           "-p",
                                           (dir / "key.pub").string(),
                                           "-m",
                                           (dir / "package.bin").string(),
                                           "-x",
                                           (dir / "package.minisig").string()};
    for (auto _ : state) {
        // The time includes starting the process and reading package.bin from disk, whereas
        // BM_VerifyPackage works on bytes already in memory.
        auto rc = quenlo::platform::run_program(argv, {.quiet = true, .no_input = true});
        if (!rc || *rc != 0) {
            state.SkipWithError("minisign -V failed");
            break;
        }
    }
}

// A 12 MB voice pack: eight MP3-sized clips (incompressible, as MP3 is) and a readme.
const fs::path& pack_archive() {
    static const fs::path archive = [] {
        const fs::path dir = work_dir() / "pack-src";
        fs::create_directories(dir);
        // -j drops the folder names, so the entries sit at the top level of the archive.
        std::vector<std::string> argv = {"zip", "-q", "-j", (work_dir() / "pack.zip").string()};
        for (int i = 0; i < 8; ++i) {
            // Seeds 20 to 27 give eight different clips of 1,500,000 bytes, 12,000,000 in all.
            const fs::path clip = dir / ("preset-" + std::to_string(i) + ".fr.mp3");
            (void)quenlo::write_file(clip, random_bytes(1'500'000, 20 + i));
            argv.push_back(clip.string());
        }
        (void)quenlo::write_file(dir / "readme.txt", "Voice pack.\n");
        argv.push_back((dir / "readme.txt").string());
        auto rc = quenlo::platform::run_program(argv, {.quiet = true, .no_input = true});
        if (!rc || *rc != 0) return fs::path();
        return work_dir() / "pack.zip";
    }();
    return archive;
}

void BM_UnpackPack(benchmark::State& state) {
    const fs::path& archive = pack_archive();
    if (archive.empty()) {
        state.SkipWithError("zip did not run (is the zip package installed?)");
        return;
    }
    const fs::path work = work_dir() / "unpacked";
    for (auto _ : state) {
        // Emptying the folder is not timed, and it makes each iteration create its files anew
        // instead of overwriting the last ones.
        state.PauseTiming();
        fs::remove_all(work);
        fs::create_directories(work);
        state.ResumeTiming();
        if (!quenlo::unpack_mp3_entries(archive, work)) {
            state.SkipWithError("unpacking failed");
            break;
        }
    }
    // Counts the packed size of the archive, not the bytes written out.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(archive)));
}

void BM_Unzip(benchmark::State& state) {
    const fs::path& archive = pack_archive();
    if (archive.empty()) {
        state.SkipWithError("zip did not run (is the zip package installed?)");
        return;
    }
    const fs::path work = work_dir() / "unzipped";
    const std::vector<std::string> argv = {"unzip",          "-q", "-o",
                                           archive.string(), "-d", work.string()};
    for (auto _ : state) {
        state.PauseTiming();
        // The folder is not created again here, because unzip makes the -d folder itself.
        fs::remove_all(work);
        state.ResumeTiming();
        auto rc = quenlo::platform::run_program(argv, {.quiet = true, .no_input = true});
        if (!rc || *rc != 0) {
            state.SkipWithError("unzip did not run (is the unzip package installed?)");
            break;
        }
    }
}

// Five runs of each; the medians are compared, which a busy machine disturbs least.
void settings(benchmark::internal::Benchmark* b) {
    // Wall time is needed because the reference tools run as child processes, whose work the
    // benchmark's own CPU time would miss. The repetitions are what produce the median row that
    // MedianReporter picks out.
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_VerifyPackage)->Apply(settings);
BENCHMARK(BM_MinisignVerify)->Apply(settings);
BENCHMARK(BM_UnpackPack)->Apply(settings);
BENCHMARK(BM_Unzip)->Apply(settings);

// Prints the usual console table and also keeps each benchmark's median for print_pair.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" ||
                run.error_occurred || run.iterations == 0)
                continue;
            // function_name is the bare name, such as "BM_Unzip", without the suffixes for repeats
            // and real time, so print_pair can look it up. The quotient is seconds per iteration,
            // whatever unit the table shows.
            seconds[run.run_name.function_name] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
    std::map<std::string, double> seconds;
};

// Prints nothing if our median is absent, and leaves out the ratio if only the reference is. For
// example, 0.06 s against 0.12 s gives ratio 0.50. The goal is only printed, not enforced.
void print_pair(const MedianReporter& r, const char* ours, const char* theirs, const char* label,
                double goal) {
    auto a = r.seconds.find(ours);
    auto b = r.seconds.find(theirs);
    if (a == r.seconds.end()) return;
    std::printf("%-28s %8.4f s (goal under %.1f s)", label, a->second, goal);
    if (b != r.seconds.end())
        std::printf(" vs %8.4f s  ratio %.2f", b->second, a->second / b->second);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nours vs reference, medians (ratio below 1: ours is faster)\n");
    // The names must match the registered functions; a renamed or filtered-out benchmark silently
    // drops from the summary.
    print_pair(reporter, "BM_VerifyPackage", "BM_MinisignVerify", "verify 100 MiB ED vs minisign",
               0.3);
    print_pair(reporter, "BM_UnpackPack", "BM_Unzip", "unpack 12 MB pack vs unzip", 0.5);
    return 0;
}
