// Text recognition beside the tesseract program on the same page: a picture file, and a scanned
// PDF page (ours: render in the helper and recognise; theirs: pdftoppm -r 192 -gray, then
// tesseract). Also how fast a picture whose header declares 60000 × 60000 pixels is refused, with
// the peak memory of the refusal. bench/ocr_compare.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "apps/studio/src/documents/ocr.h"
#include "apps/studio/src/documents/tests/ocr_fixtures.h"
#include "base/utf.h"
#include "platform/system/process.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPage =
    "Reading aloud turns the written word into speech. A page of plain\n"
    "text, set in an ordinary typeface, is what most scans hold: a few\n"
    "paragraphs, a heading now and then, and lines that wrap at the edge.\n"
    "\n"
    "The second paragraph follows after a blank line. Its sentences are\n"
    "long enough to fill the width of the page, so that the recogniser\n"
    "sees lines of the usual length, words of the usual size.";

struct Files {
    fs::path dir, png, pdf, huge;
    Files() {
        dir = fs::temp_directory_path() / ("quenlo_ocr_bench_" + std::to_string(getpid()));
        fs::create_directories(dir);
        png = dir / "page.png";
        pdf = dir / "scan.pdf";
        huge = dir / "huge.png";
        (void)testing_fixtures::render_text_picture(png, kPage, 24);
        testing_fixtures::write_scanned_pdf(pdf, {kPage});
        make_huge();
    }
    ~Files() { fs::remove_all(dir); }

    void make_huge() {
        (void)testing_fixtures::render_text_picture(huge, "x");
        std::ifstream in(huge, std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(in)), {});
        auto* p = reinterpret_cast<std::uint8_t*>(b.data()) + 12;
        auto put = [](std::uint8_t* q, std::uint32_t v) {
            q[0] = v >> 24, q[1] = v >> 16, q[2] = v >> 8, q[3] = v;
        };
        put(p + 4, 60000);
        put(p + 8, 60000);
        std::uint32_t c = 0xffffffffu;
        for (int i = 0; i < 17; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        }
        put(p + 17, ~c);
        std::ofstream(huge, std::ios::binary | std::ios::trunc) << b;
    }
};

const Files& files() {
    static Files f;
    return f;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string run_text(std::vector<std::string> argv) {
    auto r = platform::run_captured(argv, 1 << 24, {.no_input = true, .time_limit = 120s});
    if (!r || r->end != platform::CapturedRun::End::exited || r->exit_code != 0) return {};
    return r->out;
}

// The program under the same OpenMP policy as ours: threads only from free cores.
std::string tesseract(const fs::path& picture) {
    return run_text({"env", "OMP_DYNAMIC=true", "tesseract", picture.string(), "-", "-l", "eng"});
}

void BM_OcrImageFile(benchmark::State& state) {
    ::setenv("LANGUAGE", "en", 1);
    std::string text;
    for (auto _ : state) text = ocr_image_file(files().png).value_or("");
    state.counters["same_words"] = words(text) == words(tesseract(files().png));
}

void BM_TesseractProgram(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tesseract(files().png));
}

void BM_OcrPdfPage(benchmark::State& state) {
    ::setenv("LANGUAGE", "en", 1);
    for (auto _ : state) benchmark::DoNotOptimize(ocr_pdf_file(files().pdf, nullptr));
}

void BM_PdftoppmTesseract(benchmark::State& state) {
    const fs::path prefix = files().dir / "ppm";
    for (auto _ : state) {
        run_text({"pdftoppm", "-r", "192", "-gray", "-singlefile", files().pdf.string(),
                  prefix.string()});
        benchmark::DoNotOptimize(tesseract(prefix.string() + ".pgm"));
    }
}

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

void BM_RefuseHugePicture(benchmark::State& state) {
    const fs::path& huge = files().huge;
    std::ofstream("/proc/self/clear_refs") << "5";
    bool refused = true;
    for (auto _ : state) refused = refused && !ocr_image_file(huge);
    state.counters["refused"] = refused;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss()) / (1 << 20);
}

BENCHMARK(BM_RefuseHugePicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OcrImageFile)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_TesseractProgram)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_OcrPdfPage)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_PdftoppmTesseract)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace
}  // namespace quenlo

BENCHMARK_MAIN();
