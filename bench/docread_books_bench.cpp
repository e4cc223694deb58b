// Text extraction from the same 200-page book by our readers and by the reference tools: the PDF
// through our helper (extract_text) against pdftotext, the EPUB through open_book against
// pandoc -t plain. Each tool runs once per iteration. bench/docread_books_compare.sh turns the
// timings into ratios.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "docread/lib.h"
#include "docread/pdf.h"
#include "docread/tests/book_fixtures.h"
#include "docread/tests/fixtures.h"
#include "bench/bench_books.h"
#include "bench/reader_bench.h"

namespace {

using namespace quenlo;
using namespace quenlo::testing_fixtures;
namespace fs = std::filesystem;

struct Files {
    TempDir dir;
    fs::path pdf = dir.file("book.pdf");
    fs::path epub = dir.file("book.epub");
    int pdf_pages = bench::write_pdf_epub_books(pdf, epub);
};

const Files& files() {
    static Files f;
    return f;
}

template <class Read>
void read_with_ours(benchmark::State& state, Read read) {
    bench::read_with_ours(state, read);
    state.counters["pages"] = files().pdf_pages;
}

void read_with_tool(benchmark::State& state, const std::vector<std::string>& argv) {
    bench::read_with_tool(state, argv);
    state.counters["pages"] = files().pdf_pages;
}

void BM_PdfOurs(benchmark::State& state) {
    read_with_ours(state, [] { return extract_text(files().pdf); });
}

// The helper alone, without re-joining and normalising.
void BM_PdfHelper(benchmark::State& state) {
    read_with_ours(state, [] {
        ReadBudget budget;
        return read_pdf_text(files().pdf, budget);
    });
}

void BM_PdfPdftotext(benchmark::State& state) {
    read_with_tool(state, {"pdftotext", "-enc", "UTF-8", files().pdf.string(), "-"});
}

void BM_EpubOurs(benchmark::State& state) {
    read_with_ours(state, [] { return extract_text(files().epub); });
}

void BM_EpubPandoc(benchmark::State& state) {
    read_with_tool(state, {"pandoc", "-f", "epub", "-t", "plain", files().epub.string()});
}

BENCHMARK(BM_PdfOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfHelper)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfPdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EpubOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EpubPandoc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
