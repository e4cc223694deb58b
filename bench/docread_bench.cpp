// Text extraction from the same multi-page .docx and .doc files (200 and 2,000 pages): our
// readers warm in process, the 2,000-page book against the 200-page one in interleaved pairs, so
// that `ratio` is how the cost grows for ten times the pages; and our whole-process tool
// (bench/quenlo_text) against the reference tools' processes (pandoc -t plain for .docx, catdoc
// for .doc) in interleaved pairs. bench/docread_compare.sh prints the ratios.
//
// Then our readers alone on large inputs: Markdown made of headings only, at two sizes ten times
// apart so that the times show how the cost grows, and .docx files whose document part is 100 MB
// of prose or of markup around single words. Each reports `max_rss_mb`, the process's peak
// resident memory so far, which is the case's own peak when it runs alone
// (bench/docread_memory.sh runs each so); the large files are made in a child process, so that
// making them adds nothing to it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_books.h"
#include "bench/reader_bench.h"
#include "docread/lib.h"
#include "docread/tests/fixtures.h"

namespace {

using namespace quenlo;
using namespace quenlo::testing_fixtures;
namespace fs = std::filesystem;

struct Files {
    TempDir dir;
    fs::path docx = dir.file("book.docx");
    fs::path doc = dir.file("book.doc");
    explicit Files(int pages) { bench::write_word_books(docx, doc, pages); }
};

// The Word book of `pages` pages.
const Files& files(int pages) {
    static std::map<int, Files> made;
    return made.try_emplace(pages, pages).first->second;
}

const Files& files(const benchmark::State& state) {
    return files(static_cast<int>(state.range(0)));
}

using bench::read_with_ours;

void BM_DocxGrowth(benchmark::State& state) {
    bench::growth_paired(state, files(200).docx, files(2000).docx);
}

void BM_DocGrowth(benchmark::State& state) {
    bench::growth_paired(state, files(200).doc, files(2000).doc);
}

void BM_DocxProcesses(benchmark::State& state) {
    const fs::path& docx = files(state).docx;
    bench::processes_paired(state, {QUENLO_TEXT_TOOL, docx.string()},
                            {"pandoc", "-f", "docx", "-t", "plain", docx.string()});
}

void BM_DocProcesses(benchmark::State& state) {
    const fs::path& doc = files(state).doc;
    bench::processes_paired(state, {QUENLO_TEXT_TOOL, doc.string()},
                            {"catdoc", "-w", doc.string()});
}

void report_peak_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["max_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The file `name` in a folder of large inputs, written by `write` in a child process the first
// time it is asked for.
const fs::path& large_input(const std::string& name,
                            const std::function<void(const fs::path&)>& write) {
    static TempDir dir;
    static std::map<std::string, fs::path> made;
    auto [it, fresh] = made.try_emplace(name, dir.file(name));
    if (fresh) {
        pid_t child = fork();
        if (child == 0) {
            write(it->second);
            _exit(0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            throw std::runtime_error("could not write " + name);
    }
    return it->second;
}

// A file of `bytes` bytes made of one line repeated.
const fs::path& repeated_lines(const std::string& line, std::size_t bytes, const char* ext) {
    const std::string name = std::to_string(bytes) + "-" + std::to_string(line.size()) + ext;
    return large_input(name, [&](const fs::path& path) {
        std::string text;
        text.reserve(bytes);
        while (text.size() + line.size() <= bytes) text += line;
        write_bytes(path, text);
    });
}

// Level-1 headings: the flat text of extract_text.
void BM_MarkdownHeadingsText(benchmark::State& state) {
    const fs::path& path = repeated_lines("# h\n", static_cast<std::size_t>(state.range(0)), ".md");
    read_with_ours(state, [&] { return extract_text(path); });
    report_peak_memory(state);
}

// Lines of a README: links, badges (a link around an image), emphasis and code, and a link whose
// text runs onto the next line; the flat text of extract_text.
void BM_MarkdownLinksText(benchmark::State& state) {
    const fs::path& path = repeated_lines(
        "See [the docs](https://example.org/docs/a.md) and [![version](https://img.example/v.svg)]"
        "(https://pkg.example/p) for **more** on `code` and [a long\nlink text](u) here.\n",
        static_cast<std::size_t>(state.range(0)), ".md");
    read_with_ours(state, [&] { return extract_text(path); });
    report_peak_memory(state);
}

// Level-3 headings do not cut the book, so its flat text goes through chapter detection.
// Reads `path` as a book on every iteration; its chapter count and the peak memory are reported.
void open_book_loop(benchmark::State& state, const fs::path& path) {
    std::size_t chapters = 0;
    for (auto _ : state) {
        auto book = open_book(path);
        if (!book) {
            state.SkipWithError(book.error().chain().c_str());
            break;
        }
        chapters = book->chapters.size();
        benchmark::DoNotOptimize(book);
    }
    state.counters["chapters"] = static_cast<double>(chapters);
    report_peak_memory(state);
}

void BM_MarkdownHeadingsBook(benchmark::State& state) {
    const fs::path& path =
        repeated_lines("### h\n", static_cast<std::size_t>(state.range(0)), ".md");
    open_book_loop(state, path);
}

constexpr std::size_t kLargeDocumentPart = 100'000'000;

// A .docx whose document part holds about `kLargeDocumentPart` bytes: paragraphs of prose in two
// runs each, a heading every 60 paragraphs (state.range(0) 0); or paragraphs of twelve runs of
// one word each, with the run properties and revision marks Word writes (1).
const fs::path& large_docx(benchmark::State& state) {
    const bool words = state.range(0) == 1;
    return large_input(words ? "words.docx" : "prose.docx", [&](const fs::path& path) {
        static const char* kWords[] = {"the",   "quiet",  "harbour", "lamp",   "river",
                                       "stone", "letter", "garden",  "window", "bright"};
        std::string body;
        body.reserve(kLargeDocumentPart + 4096);
        for (int k = 0; body.size() < kLargeDocumentPart; ++k) {
            if (words) {
                body +=
                    "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00A1B2C3\"><w:pPr><w:spacing "
                    "w:after=\"120\"/></w:pPr>";
                for (int w = 0; w < 12; ++w)
                    body += std::string(
                                "<w:r w:rsidRPr=\"00D4E5F6\"><w:rPr><w:rFonts "
                                "w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/><w:sz "
                                "w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">") +
                            kWords[(k * 12 + w) % 10] + " </w:t></w:r>";
                body += "</w:p>";
                continue;
            }
            if (k % 60 == 0)
                body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter " +
                        std::to_string(k / 60 + 1) + "</w:t></w:r></w:p>";
            std::string text;
            for (int s = 0; s < 4; ++s) text += bench::word_sentence(k * 5 + s);
            body += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" +
                    text.substr(0, 40) + "</w:t></w:r><w:r><w:t xml:space=\"preserve\">" +
                    text.substr(40) + "</w:t></w:r></w:p>";
        }
        write_docx(path, body);
    });
}

void BM_DocxLargeText(benchmark::State& state) {
    const fs::path& path = large_docx(state);
    read_with_ours(state, [&] { return extract_text(path); });
    report_peak_memory(state);
}

void BM_DocxLargeBook(benchmark::State& state) {
    const fs::path& path = large_docx(state);
    open_book_loop(state, path);
}

BENCHMARK(BM_DocxGrowth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocGrowth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocxProcesses)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocProcesses)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkdownHeadingsText)
    ->Arg(4'500'000)
    ->Arg(45'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MarkdownLinksText)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkdownHeadingsBook)
    ->Arg(4'500'000)
    ->Arg(45'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DocxLargeText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocxLargeBook)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
