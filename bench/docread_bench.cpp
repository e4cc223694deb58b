// Text extraction from the same multi-page .docx and .doc files by our readers and by the
// reference tools (pandoc -t plain for .docx, catdoc for .doc), one run of the tool per iteration.
// bench/docread_compare.sh turns the timings into ratios.
//
// Then our readers alone on large inputs, a pair of sizes ten times apart so that the times show
// how the cost grows: Markdown made of headings only. Each reports `max_rss_mb`, the process's
// peak resident memory so far, which is the case's own peak when it runs alone
// (bench/docread_memory.sh runs each so).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/reader_bench.h"
#include "docread/doc.h"
#include "docread/docx.h"
#include "docread/lib.h"
#include "docread/normalize.h"
#include "docread/tests/fixtures.h"

namespace {

using namespace quenlo;
using namespace quenlo::testing_fixtures;
namespace fs = std::filesystem;

constexpr int kPages = 200;
constexpr int kParagraphsPerPage = 6;

std::string sentence(int k) {
    static const char* words[] = {"the",    "quiet",   "harbour", "lamp",   "river",
                                  "stone",  "evening", "letter",  "garden", "window",
                                  "across", "slowly",  "bright"};
    std::string s;
    for (int w = 0; w < 14; ++w) s += std::string(w ? " " : "") + words[(k * 7 + w * 3) % 13];
    return s + ". ";
}

struct Files {
    TempDir dir;
    fs::path docx = dir.file("book.docx");
    fs::path doc = dir.file("book.doc");

    Files() {
        const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
        std::string body;
        std::u16string doc_text;
        for (int page = 0; page < kPages; ++page) {
            if (page % 10 == 0) {
                std::string h = "Chapter " + std::to_string(page / 10 + 1);
                body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>" + h +
                        "</w:t></w:r></w:p>";
                doc_text += std::u16string(h.begin(), h.end()) + u"\r";
            }
            for (int p = 0; p < kParagraphsPerPage; ++p) {
                std::string text;
                for (int s = 0; s < 4; ++s) text += sentence(page * 31 + p * 5 + s);
                body += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" +
                        text.substr(0, 40) + "</w:t></w:r><w:r><w:t xml:space=\"preserve\">" +
                        text.substr(40) + "</w:t></w:r></w:p>";
                doc_text += std::u16string(text.begin(), text.end()) + u"\r";
            }
        }
        write_zip(docx,
                  {
                      {"[Content_Types].xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                       "<Default Extension=\"rels\" "
                       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                       "<Override PartName=\"/word/document.xml\" "
                       "ContentType=\"application/"
                       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                       "</Types>"},
                      {"_rels/.rels",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                       "officeDocument\" Target=\"word/document.xml\"/>"
                       "</Relationships>"},
                      {"word/document.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"" + w +
                           "\"><w:body>" + body + "</w:body></w:document>"},
                  });
        WordDoc d;
        d.pieces = {{doc_text, true}};
        write_bytes(doc, make_word_document(d));
    }
};

const Files& files() {
    static Files f;
    return f;
}

using bench::read_with_ours;
using bench::read_with_tool;

void BM_DocxOurs(benchmark::State& state) {
    read_with_ours(state, [] {
        ReadBudget budget;
        auto parts = read_docx_parts(files().docx, false, budget);
        auto paragraphs = docx_paragraphs(parts.value().document, {}, budget);
        return normalize_document_text(docx_flat_text(paragraphs.value()));
    });
}

void BM_DocxPandoc(benchmark::State& state) {
    read_with_tool(state, {"pandoc", "-f", "docx", "-t", "plain", files().docx.string()});
}

void BM_DocOurs(benchmark::State& state) {
    read_with_ours(state,
                   [] { return normalize_document_text(read_doc_text(files().doc).value()); });
}

void BM_DocCatdoc(benchmark::State& state) {
    read_with_tool(state, {"catdoc", "-w", files().doc.string()});
}

void report_peak_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["max_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A file of `bytes` bytes made of one line repeated, written once per size.
const fs::path& repeated_lines(const std::string& line, std::size_t bytes, const char* ext) {
    static TempDir dir;
    static std::map<std::string, fs::path> made;
    const std::string name = std::to_string(bytes) + "-" + std::to_string(line.size()) + ext;
    auto [it, fresh] = made.try_emplace(name, dir.file(name));
    if (fresh) {
        std::string text;
        text.reserve(bytes);
        while (text.size() + line.size() <= bytes) text += line;
        write_bytes(it->second, text);
    }
    return it->second;
}

// Level-1 headings: the flat text of extract_text.
void BM_MarkdownHeadingsText(benchmark::State& state) {
    const fs::path& path = repeated_lines("# h\n", static_cast<std::size_t>(state.range(0)), ".md");
    read_with_ours(state, [&] { return extract_text(path); });
    report_peak_memory(state);
}

// Level-3 headings do not cut the book, so its flat text goes through chapter detection.
void BM_MarkdownHeadingsBook(benchmark::State& state) {
    const fs::path& path =
        repeated_lines("### h\n", static_cast<std::size_t>(state.range(0)), ".md");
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

BENCHMARK(BM_DocxOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocxPandoc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocCatdoc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkdownHeadingsText)
    ->Arg(4'500'000)
    ->Arg(45'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MarkdownHeadingsBook)
    ->Arg(4'500'000)
    ->Arg(45'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
