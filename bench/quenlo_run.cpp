// Our side of the whole-process comparisons: one of our operations on files, as a program the
// compare scripts time against the reference tools' programs with hyperfine. It links every
// library the jobs below need (the decoder's among them, about 140 in all), so its own start costs
// over 100 ms: the timed stretch and text figures come from bench/quenlo_stretch and
// bench/quenlo_text, linked per operation; this program makes their input files.
//   quenlo_run noop                    starts and ends (its process start alone)
//   quenlo_run books DIR [PAGES]       the books (200 pages unless PAGES says otherwise) as
//                                      book.docx, .doc, .pdf and .epub
//   quenlo_run speech OUT.wav MINUTES  espeak-ng speech at 24 kHz, MINUTES long
//   quenlo_run stretch IN.wav OUT.wav SPEED
//   quenlo_run resample IN.wav OUT.wav RATE
//   quenlo_run upsampled IN.wav OUT.wav  24 kHz speech at 48 kHz as the AAC encoder receives it
//                                        (the audio tools' resampler over the whole input)
//   quenlo_run text FILE               a document's text on standard output
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_books.h"
#include "bench/bench_speech.h"
#include "bench/phases.h"
#include "docread/lib.h"
#include "platform/system/process.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo;

int usage() {
    std::fprintf(
        stderr,
        "usage: quenlo_run books DIR [PAGES] | speech OUT.wav MINUTES | stretch IN OUT SPEED |"
        " resample IN OUT RATE | upsampled IN OUT | text FILE\n");
    return 2;
}

int failed(const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
}

// Speech from espeak-ng at 24 kHz, as the in-process benchmarks use it.
int speech(const fs::path& out, double minutes) {
    const std::vector<float> all = bench::espeak_speech(minutes * 60);
    if (auto w = write_wav(out, all, 24000); !w) return failed(w.error());
    return 0;
}

int stretch(const fs::path& in, const fs::path& out, float speed) {
    quenlo::bench::Phases phases;
    auto decoded = decode_file(in);
    if (!decoded) return failed(decoded.error());
    phases.done("read");
    const std::vector<float> y = time_stretch(decoded->samples, speed);
    phases.done("stretch");
    if (auto w = write_wav(out, y, decoded->sample_rate); !w) return failed(w.error());
    phases.done("write");
    return 0;
}

int resample_file(const fs::path& in, const fs::path& out, std::uint32_t rate) {
    auto decoded = decode_file(in);
    if (!decoded) return failed(decoded.error());
    const std::vector<float> y = resample(decoded->samples, decoded->sample_rate, rate);
    if (auto w = write_wav(out, y, rate); !w) return failed(w.error());
    return 0;
}

// The values our AAC export hands its encoder, as a 48 kHz file: a reference encoder reading it
// encodes the same samples as ours.
int upsampled(const fs::path& in, const fs::path& out) {
    auto decoded = decode_file(in);
    if (!decoded) return failed(decoded.error());
    const std::uint32_t rate = 2 * decoded->sample_rate;
    const std::vector<float> y = resample(decoded->samples, decoded->sample_rate, rate);
    if (auto w = write_wav(out, y, rate); !w) return failed(w.error());
    return 0;
}

int text(const fs::path& file) {
    auto t = extract_text(file);
    if (!t) return failed(t.error());
    std::fwrite(t->data(), 1, t->size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "noop") == 0) return 0;
    if (argc < 3) return usage();
    const std::string job = argv[1];
    if (job == "books" && (argc == 3 || argc == 4)) {
        const fs::path dir = argv[2];
        const int pages = argc == 4 ? std::atoi(argv[3]) : 200;
        if (pages < 10) return usage();
        fs::create_directories(dir);
        bench::write_word_books(dir / "book.docx", dir / "book.doc", pages);
        bench::write_pdf_epub_books(dir / "book.pdf", dir / "book.epub", pages);
        return 0;
    }
    if (job == "speech" && argc == 4) return speech(argv[2], std::atof(argv[3]));
    if (job == "stretch" && argc == 5)
        return stretch(argv[2], argv[3], static_cast<float>(std::atof(argv[4])));
    if (job == "resample" && argc == 5)
        return resample_file(argv[2], argv[3], static_cast<std::uint32_t>(std::atoi(argv[4])));
    if (job == "upsampled" && argc == 4) return upsampled(argv[2], argv[3]);
    if (job == "text" && argc == 3) return text(argv[2]);
    return usage();
}
