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
#include "bench/reader_bench.h"

namespace {

using namespace quenlo;
using namespace quenlo::testing_fixtures;
namespace fs = std::filesystem;

constexpr int kPages = 200;
constexpr int kPagesPerChapter = 10;
constexpr int kParagraphsPerChapter = 75;  // ten pages of 46 lines
constexpr int kLinesPerPage = 46;
constexpr std::size_t kLineChars = 88;

std::string sentence(int k) {
    static const char* words[] = {"the",    "river", "ran",     "quietly", "under",
                                  "old",    "stone", "bridges", "while",   "people",
                                  "walked", "home",  "slowly"};
    std::string s = k % 3 == 0 ? "Then" : "And";
    for (int w = 0; w < 12; ++w) s += std::string(" ") + words[(k * 7 + w * 3) % 13];
    return s + ".";
}

// The book as chapters of paragraphs, the same text in both files.
struct Book200 {
    struct Chapter {
        std::string title;
        std::vector<std::string> paragraphs;
    };
    std::vector<Chapter> chapters;

    Book200() {
        int k = 0;
        for (int c = 0; c < kPages / kPagesPerChapter; ++c) {
            Chapter ch{"Chapter " + std::to_string(c + 1), {}};
            // Paragraphs of five sentences: six lines each with the blank after it.
            for (int p = 0; p < kParagraphsPerChapter; ++p) {
                std::string text;
                for (int s = 0; s < 5; ++s) text += (s ? " " : "") + sentence(k++);
                ch.paragraphs.push_back(text);
            }
            chapters.push_back(std::move(ch));
        }
    }
};

struct Files {
    TempDir dir;
    fs::path pdf = dir.file("book.pdf");
    fs::path epub = dir.file("book.epub");
    int pdf_pages = 0;

    Files() {
        Book200 book;
        // PDF: lines wrapped at word boundaries, a blank line between paragraphs, each chapter
        // on a new page.
        std::vector<std::vector<std::string>> pages;
        for (const auto& ch : book.chapters) {
            std::vector<std::string> lines = {ch.title, ""};
            for (const std::string& p : ch.paragraphs) {
                std::string line;
                std::size_t i = 0;
                while (i < p.size()) {
                    std::size_t next = p.find(' ', i);
                    if (next == std::string::npos) next = p.size();
                    std::string word = p.substr(i, next - i);
                    if (!line.empty() && line.size() + 1 + word.size() > kLineChars) {
                        lines.push_back(line);
                        line.clear();
                    }
                    line += (line.empty() ? "" : " ") + word;
                    i = next + 1;
                }
                lines.push_back(line);
                lines.push_back("");
            }
            for (std::size_t at = 0; at < lines.size(); at += kLinesPerPage)
                pages.emplace_back(lines.begin() + at,
                                   lines.begin() + std::min(lines.size(), at + kLinesPerPage));
        }
        pdf_pages = static_cast<int>(pages.size());
        write_pdf(pdf, pages, 10);

        // EPUB 3: one content document per chapter and a navigation document.
        EpubParts parts;
        std::string manifest, spine, nav;
        for (std::size_t c = 0; c < book.chapters.size(); ++c) {
            const auto& ch = book.chapters[c];
            std::string id = "c" + std::to_string(c + 1);
            std::string body = "<h1>" + ch.title + "</h1>";
            for (const std::string& p : ch.paragraphs) body += "<p>" + p + "</p>";
            parts.files.push_back({"OEBPS/" + id + ".xhtml", xhtml_document(body, ch.title)});
            manifest += "<item id='" + id + "' href='" + id +
                        ".xhtml' media-type='application/xhtml+xml'/>";
            spine += "<itemref idref='" + id + "'/>";
            nav += "<li><a href='" + id + ".xhtml'>" + ch.title + "</a></li>";
        }
        manifest +=
            "<item id='nav' href='nav.xhtml' media-type='application/xhtml+xml' properties='nav'/>";
        parts.files.push_back(
            {"OEBPS/nav.xhtml",
             xhtml_document("<nav epub:type='toc'><ol>" + nav + "</ol></nav>", "Contents")});
        parts.package = opf_document(
            "<dc:identifier id='id'>bench</dc:identifier><dc:title>A Long River</dc:title>"
            "<dc:creator>A. Writer</dc:creator><dc:language>en</dc:language>",
            manifest, spine);
        write_epub(epub, parts);
    }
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
