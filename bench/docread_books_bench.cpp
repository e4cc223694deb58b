// Text extraction from the same book as PDF and EPUB, at 200 and 2,000 pages: our readers warm in
// process, the 2,000-page book against the 200-page one in interleaved pairs, so that `ratio` is
// how the cost grows for ten times the pages (and the PDF helper alone at each size); and our
// whole-process tool (bench/quenlo_text) against pdftotext and pandoc -t plain in interleaved
// pairs.
// bench/docread_books_compare.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_books.h"
#include "bench/reader_bench.h"
#include "docread/lib.h"
#include "docread/normalize.h"
#include "docread/pdf.h"
#include "docread/tests/book_fixtures.h"
#include "docread/tests/fixtures.h"

namespace {

using namespace quenlo;
using namespace quenlo::testing_fixtures;
namespace fs = std::filesystem;

struct Files {
    TempDir dir;
    fs::path pdf = dir.file("book.pdf");
    fs::path epub = dir.file("book.epub");
    int pdf_pages;
    explicit Files(int pages) : pdf_pages(bench::write_pdf_epub_books(pdf, epub, pages)) {}
};

// The book of about `pages` pages.
const Files& files(int pages) {
    static std::map<int, Files> made;
    return made.try_emplace(pages, pages).first->second;
}

const Files& files(const benchmark::State& state) {
    return files(static_cast<int>(state.range(0)));
}

template <class Read>
void read_with_ours(benchmark::State& state, Read read) {
    bench::read_with_ours(state, read);
    state.counters["pages"] = files(state).pdf_pages;
}

void BM_PdfGrowth(benchmark::State& state) {
    bench::growth_paired(state, files(200).pdf, files(2000).pdf);
    state.counters["pages"] = files(2000).pdf_pages;
}

// The helper alone, without re-joining and normalising.
void BM_PdfHelper(benchmark::State& state) {
    const fs::path& pdf = files(state).pdf;
    read_with_ours(state, [&] {
        ReadBudget budget;
        return read_pdf_text(pdf, budget);
    });
}

// Where the time of opening a PDF as a book goes, one book per iteration: the helper (its start,
// its run and reading its output), re-joining the lines, normalising the text, finding the
// chapters, the whole of open_book (which does all of these and normalises each chapter again),
// and joining the chapters into the text the library stores. Counters in milliseconds per call.
void BM_PdfBookPhases(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const fs::path& pdf = files(state).pdf;
    double helper = 0, rejoin = 0, normalize = 0, split = 0, book = 0, join = 0;
    auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    for (auto _ : state) {
        auto t0 = Clock::now();
        ReadBudget budget;
        auto raw = read_pdf_document(pdf, budget);
        if (!raw) {
            state.SkipWithError(raw.error().chain().c_str());
            break;
        }
        auto t1 = Clock::now();
        std::string lines = rejoin_pdf_lines(raw->text);
        auto t2 = Clock::now();
        std::string text = normalize_document_text(lines);
        auto t3 = Clock::now();
        std::vector<Chapter> chapters = split_into_chapters(text);
        auto t4 = Clock::now();
        auto opened = open_book(pdf);
        auto t5 = Clock::now();
        BookText joined = join_chapters(*opened);
        auto t6 = Clock::now();
        benchmark::DoNotOptimize(chapters);
        benchmark::DoNotOptimize(joined);
        helper += ms(t1 - t0);
        rejoin += ms(t2 - t1);
        normalize += ms(t3 - t2);
        split += ms(t4 - t3);
        book += ms(t5 - t4);
        join += ms(t6 - t5);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["helper_ms"] = helper / n;
    state.counters["rejoin_ms"] = rejoin / n;
    state.counters["normalize_ms"] = normalize / n;
    state.counters["split_ms"] = split / n;
    state.counters["open_book_ms"] = book / n;
    state.counters["join_ms"] = join / n;
    state.counters["pages"] = files(state).pdf_pages;
}

void BM_EpubGrowth(benchmark::State& state) {
    bench::growth_paired(state, files(200).epub, files(2000).epub);
}

void BM_PdfProcesses(benchmark::State& state) {
    const fs::path& pdf = files(state).pdf;
    bench::processes_paired(state, {QUENLO_TEXT_TOOL, pdf.string()},
                            {"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    state.counters["pages"] = files(state).pdf_pages;
}

// The PDF opened as the program opens it (open_book, the chapters joined) against pdftotext.
void BM_PdfBookProcesses(benchmark::State& state) {
    const fs::path& pdf = files(state).pdf;
    bench::processes_paired(state, {QUENLO_TEXT_TOOL, "--book", pdf.string()},
                            {"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    state.counters["pages"] = files(state).pdf_pages;
}

void BM_EpubProcesses(benchmark::State& state) {
    const fs::path& epub = files(state).epub;
    bench::processes_paired(state, {QUENLO_TEXT_TOOL, epub.string()},
                            {"pandoc", "-f", "epub", "-t", "plain", epub.string()});
    state.counters["pages"] = files(state).pdf_pages;
}

BENCHMARK(BM_PdfGrowth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfHelper)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfBookPhases)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfBookProcesses)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EpubGrowth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfProcesses)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EpubProcesses)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
