/*
 * Makes large sample books for the benchmarks from fixed word lists, so a given page count gives
 * the same text on each run. One writer makes a .docx and a .doc from the same paragraphs as it
 * goes. The other first builds chapters in memory, then lays them out as PDF lines and as EPUB
 * documents, so both of its files hold the same words. No text is XML-escaped, which works because
 * the word lists and titles are plain ASCII letters, digits and spaces.
 */
#include "bench/bench_books.h"

#include <string>
#include <vector>

#include "docread/tests/book_fixtures.h"
#include "docread/tests/fixtures.h"

namespace quenlo::bench {
namespace {

using namespace quenlo::testing_fixtures;
namespace fs = std::filesystem;

// A nominal page: the Word writer puts in no page breaks, so where pages fall is up to the reader.
constexpr int kParagraphsPerPage = 6;

constexpr int kPagesPerChapter = 10;
// Worked through: 75 paragraphs of 6 lines are 450, and the title with its blank makes 452. At 46
// lines a page that is nine full pages and 38 lines on the tenth. A change to the word list, the
// line width or the sentences per paragraph can upset this.
constexpr int kParagraphsPerChapter = 75;  // ten pages of 46 lines
constexpr int kLinesPerPage = 46;
constexpr std::size_t kLineChars = 88;

// Steps through the 13 words three at a time. Since 3 and 13 share no factor, the twelve words of
// a sentence all differ: k = 0 gives "Then the quietly stone people slowly ran ...". The text
// repeats every 39 values of k.
std::string sentence(int k) {
    static const char* words[] = {"the",    "river", "ran",     "quietly", "under",
                                  "old",    "stone", "bridges", "while",   "people",
                                  "walked", "home",  "slowly"};
    std::string s = k % 3 == 0 ? "Then" : "And";
    for (int w = 0; w < 12; ++w) s += std::string(" ") + words[(k * 7 + w * 3) % 13];
    return s + ".";
}

// The book as chapters of paragraphs, the same text in both files: ten pages a chapter.
struct Book {
    struct Chapter {
        std::string title;
        std::vector<std::string> paragraphs;
    };
    std::vector<Chapter> chapters;

    // The division drops a remainder: 25 pages give two chapters, and fewer than 10 give none. k
    // runs on across chapters.
    explicit Book(int pages) {
        int k = 0;
        for (int c = 0; c < pages / kPagesPerChapter; ++c) {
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

}  // namespace

// Ends in a space, so callers can append sentences directly. The fourteenth word repeats the
// first, as the step has by then gone round all 13.
std::string word_sentence(int k) {
    static const char* words[] = {"the",    "quiet",   "harbour", "lamp",   "river",
                                  "stone",  "evening", "letter",  "garden", "window",
                                  "across", "slowly",  "bright"};
    std::string s;
    for (int w = 0; w < 14; ++w) s += std::string(w ? " " : "") + words[(k * 7 + w * 3) % 13];
    return s + ". ";
}

// A heading opens each started group of ten, so 25 pages have three chapters here.
void write_word_books(const fs::path& docx, const fs::path& doc, int pages) {
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    std::string body;
    std::u16string doc_text;
    for (int page = 0; page < pages; ++page) {
        if (page % 10 == 0) {
            std::string h = "Chapter " + std::to_string(page / 10 + 1);
            body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>" + h +
                    "</w:t></w:r></w:p>";
            // Widening char by char is right only for ASCII. The carriage return ends a paragraph
            // in Word's binary text.
            doc_text += std::u16string(h.begin(), h.end()) + u"\r";
        }
        for (int p = 0; p < kParagraphsPerPage; ++p) {
            std::string text;
            for (int s = 0; s < 4; ++s) text += word_sentence(page * 31 + p * 5 + s);
            // Two runs, the first 40 characters bold, make a reader join text across runs. Without
            // xml:space, a space at the cut could be lost.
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

// Returns the number of PDF pages really laid out, which can differ from the request: 25 gives 20.
int write_pdf_epub_books(const fs::path& pdf, const fs::path& epub, int pages) {
    int pdf_pages = 0;
    Book book(pages);
    // PDF: lines wrapped at word boundaries, a blank line between paragraphs, each chapter
    // on a new page.
    std::vector<std::vector<std::string>> page_lines;
    for (const auto& ch : book.chapters) {
        std::vector<std::string> lines = {ch.title, ""};
        for (const std::string& p : ch.paragraphs) {
            std::string line;
            std::size_t i = 0;
            while (i < p.size()) {
                std::size_t next = p.find(' ', i);
                if (next == std::string::npos) next = p.size();
                std::string word = p.substr(i, next - i);
                // The 1 counts the joining space. The empty-line test keeps an overlong word from
                // pushing out a blank line first.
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
        // Lines are cut per chapter, so a short last page is never filled from the next chapter.
        for (std::size_t at = 0; at < lines.size(); at += kLinesPerPage)
            page_lines.emplace_back(lines.begin() + at,
                                    lines.begin() + std::min(lines.size(), at + kLinesPerPage));
    }
    pdf_pages = static_cast<int>(page_lines.size());
    write_pdf(pdf, page_lines, 10);

    // EPUB 3: one content document per chapter and a navigation document.
    EpubParts parts;
    std::string manifest, spine, nav;
    for (std::size_t c = 0; c < book.chapters.size(); ++c) {
        const auto& ch = book.chapters[c];
        // The same id names the file, manifest item, spine entry and link, which must agree.
        std::string id = "c" + std::to_string(c + 1);
        std::string body = "<h1>" + ch.title + "</h1>";
        for (const std::string& p : ch.paragraphs) body += "<p>" + p + "</p>";
        parts.files.push_back({"OEBPS/" + id + ".xhtml", xhtml_document(body, ch.title)});
        manifest +=
            "<item id='" + id + "' href='" + id + ".xhtml' media-type='application/xhtml+xml'/>";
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
    return pdf_pages;
}

}  // namespace quenlo::bench
