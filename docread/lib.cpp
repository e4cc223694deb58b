/*
 * Turns a document on disk into a book of chapters or into one flat text, choosing the reader by
 * the file name's extension. `open_book` sends Markdown, .docx, EPUB and PDF files to builders
 * that gather a title and raw chapters and end in `finish_book`, which tidies them and rejects a
 * book without text. Other extensions go through `extract_text`, whose flat result is then cut
 * into chapters; for EPUB, `extract_text` calls `open_book` instead and joins the chapters. The
 * file size is checked by path first and again while raw bytes are read, and a `ReadBudget` made
 * from the caller's limits is passed to the .docx, .doc, EPUB and PDF readers. While a PDF is
 * being read, `PdfTextPreview` can already hand out finished paragraphs.
 */
#include "docread/lib.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/utf.h"
#include "docread/doc.h"
#include "docread/docx.h"
#include "docread/epub.h"
#include "docread/html.h"
#include "docread/limits.h"
#include "docread/markdown.h"
#include "docread/normalize.h"
#include "docread/pdf.h"
#include "docread/zip.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsupported =
    "Tallowby can open .txt, .md, .docx, .doc, .pdf and .epub files.";
constexpr std::string_view kNoText = "That file has no text to read.";
constexpr std::string_view kNoPdfText =
    "This PDF has no text to read. It's probably scanned pages (images).";
// Markdown with invalid bytes is refused with this message, while plain text and PDF text have
// such bytes replaced.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The last "." of the file name, when it is not the name's first character.
std::optional<std::size_t> extension_dot(std::string_view name) {
    // "a.tar.gz" gives 5, so only "gz" counts as the extension; ".txt" gives nothing, as its dot
    // is the first character.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

// The whole file, read from one descriptor. The size check comes first, but a file can grow after
// it, so the read itself stops past the limit. Only a regular file is read; the open never blocks,
// so a named pipe given a document's name cannot hold the reader up.
Result<std::string> read_document_bytes(const fs::path& path) {
    ASSIGN_OR_RETURN(auto file, File::open_read(path));
    ASSIGN_OR_RETURN(auto info, file.info());
    if (!info.regular) return std::unexpected(not_regular_file_error());
    std::string out;
    // The reported size is only a hint for the allocation; capping it keeps a huge value from
    // reserving more than could ever be accepted.
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kMaxDocumentFileBytes)));
    char buf[1 << 16];
    for (;;) {
        ASSIGN_OR_RETURN(auto n, file.read(buf));
        if (n == 0) break;
        // Tested before the append, so `out` never grows past the limit; a file of exactly the
        // limit is accepted.
        if (out.size() + n > kMaxDocumentFileBytes)
            return std::unexpected(too_large_error(out.size() + n));
        out.append(buf, n);
    }
    return out;
}

// The "too large" error of an overrun budget or entry cap; any other read failure is not one.
bool is_too_large(const Error& e) { return e.kind() == ErrorKind::too_large; }

// The lines are views into `text`, which must outlive them. A final newline adds no empty last
// line, and a '\r' is dropped only before a '\n': "a\r\n\nb\r" gives "a", "" and "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nl = text.find('\n', i);
        std::string_view line = text.substr(i, nl == std::string_view::npos ? nl : nl - i);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        i = nl + 1;
    }
    return lines;
}

// Joins the half-open range from `from` up to, not including, `to`, which must not exceed the
// number of lines. An empty range gives an empty string.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from) out += '\n';
        out += lines[k];
    }
    return out;
}

std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// The common last step of every path. Chapter texts already `normalized` (the paragraphs of a
// normalised text) are not normalised again: the normalisation would leave them as they are.
Result<Book> finish_book(std::string title, std::string author, std::vector<Chapter> chapters,
                         const std::string& stem, bool normalized = false) {
    // The file's stem stands in for a blank title, so formats that pass no title still get a named
    // book.
    if (trim(title).empty()) title = stem;
    Book book;
    book.title = collapse_whitespace(title);
    book.author = collapse_whitespace(author);
    for (Chapter& c : chapters) {
        c.title = collapse_whitespace(c.title);
        if (!normalized) c.text = normalize_document_text(c.text);
    }
    // Runs after the normalisation, so a chapter that became blank goes too, and its title with
    // it.
    std::erase_if(chapters, [](const Chapter& c) { return trim(c.text).empty(); });
    // A single chapter without a title means no structure was found, so it is cut by size; a
    // single titled chapter stays whole. The new list is complete before it replaces the one its
    // text came from.
    if (chapters.size() == 1 && chapters[0].title.empty())
        chapters = split_by_size(chapters[0].text);
    if (chapters.empty()) return fail(std::string(kNoText));
    book.chapters = std::move(chapters);
    return book;
}

// `line` is a zero-based index into the lines given to `markdown_headings`, `level` is the number
// of '#' from 1 to 6, and `title` is plain text without trailing dots.
struct MarkdownHeading {
    std::size_t line;
    int level;
    std::string title;
};

std::vector<MarkdownHeading> markdown_headings(const std::vector<std::string_view>& lines) {
    std::vector<MarkdownHeading> out;
    bool fenced = false;
    bool comment = false;  // a "#" line inside an HTML comment is no heading
    std::string uncommented;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string_view t = trim_start(lines[k]);
        // A fence marker inside an open HTML comment is ignored, so it cannot hide the headings
        // after the comment.
        if (!comment && (t.starts_with("```") || t.starts_with("~~~"))) {
            fenced = !fenced;
            continue;
        }
        // Fenced lines are skipped before the comment test, so a "<!--" in a code sample does not
        // open a comment.
        if (t.empty() || fenced) continue;
        // `comment` carries over from line to line, so a line within an open comment passes
        // through here even when it has no "<!--" of its own.
        if (comment || t.find("<!--") != std::string_view::npos)
            t = trim_start(strip_markdown_comments(t, comment, uncommented));
        if (t.empty()) continue;
        std::size_t n = 0;
        while (n < t.size() && t[n] == '#') ++n;
        // A heading needs one to six '#' and then a space: "#tag", a bare "##" and seven '#' are
        // ordinary text.
        if (n < 1 || n > 6 || t.size() <= n || t[n] != ' ') continue;
        // Closing '#' signs are decoration: "## Intro ##" has n = 2 and leaves "Intro" once
        // trimmed again.
        std::string_view title = trim(t.substr(n));
        while (!title.empty() && title.back() == '#') title.remove_suffix(1);
        // Uses the same conversion as the page text, so that `markdown_book` can compare the title
        // with the converted intro.
        std::string converted = markdown_to_text(trim(title));
        out.push_back({k, static_cast<int>(n), std::string(strip_trailing_dots(converted))});
    }
    return out;
}

// Splits at level 1 when there are several such headings, else at level 2 when there are several
// of those. With neither, the whole converted text goes to `split_into_chapters`.
Result<Book> markdown_book(const fs::path& path, const std::string& stem) {
    ASSIGN_OR_RETURN(auto bytes, read_document_bytes(path));
    if (!valid_utf8(bytes)) return fail(std::string(kNotUtf8));
    // The lines point into `bytes`, which must stay alive and unchanged until the last chapter is
    // joined.
    const std::vector<std::string_view> lines = split_lines(bytes);
    const std::vector<MarkdownHeading> headings = markdown_headings(lines);

    auto count = [&](int level) {
        return std::count_if(headings.begin(), headings.end(),
                             [&](const MarkdownHeading& h) { return h.level == level; });
    };
    int split_level = 0;
    std::optional<std::string> book_title;
    // One "#" with five "##" splits into five chapters under the "#" title; two "#" split at level
    // 1 and leave the book title to the file stem.
    if (count(1) > 1) {
        split_level = 1;
    } else if (count(2) > 1) {
        split_level = 2;
        if (count(1) == 1)
            book_title = std::find_if(headings.begin(), headings.end(), [](const auto& h) {
                             return h.level == 1;
                         })->title;
    }
    if (split_level == 0)
        return finish_book({}, {}, split_into_chapters(markdown_to_text(bytes)), stem);

    // Pointers into `headings`, which is const from here on. A split level is chosen only for a
    // count above one, so `splits[0]` exists.
    std::vector<const MarkdownHeading*> splits;
    for (const MarkdownHeading& h : headings)
        if (h.level == split_level) splits.push_back(&h);
    std::vector<Chapter> chapters;
    std::string intro = markdown_to_text(join_lines(lines, 0, splits[0]->line));
    std::string_view intro_trimmed = trim(intro);
    // When splitting at level 2, the intro contains the level 1 heading line. If it holds nothing
    // else it would only repeat the book title, so it is dropped; both sides are compared without
    // trailing dots.
    if (!intro_trimmed.empty() &&
        !(book_title && strip_trailing_dots(intro_trimmed) == *book_title))
        chapters.push_back(Chapter{"", std::move(intro)});
    for (std::size_t k = 0; k < splits.size(); ++k) {
        std::size_t end = k + 1 < splits.size() ? splits[k + 1]->line : lines.size();
        chapters.push_back(Chapter{splits[k]->title,
                                   markdown_to_text(join_lines(lines, splits[k]->line + 1, end))});
    }
    return finish_book(book_title.value_or(""), {}, std::move(chapters), stem);
}

Result<Book> docx_book(const fs::path& path, const std::string& stem, const ReadLimits& limits) {
    // One budget serves the unpacking, the body and the notes, so together they are held to the
    // same limits.
    ReadBudget budget(limits);
    ASSIGN_OR_RETURN(auto parts, read_docx_parts(path, true, budget));
    DocxHeadingStyles styles = docx_heading_styles(parts.styles);
    ASSIGN_OR_RETURN(auto paragraphs, docx_paragraphs(parts.document, styles, budget));
    parts.document = {};
    ASSIGN_OR_RETURN(auto notes, docx_note_paragraphs(parts, budget));
    // Notes follow the whole body, so in a split book they land in the last chapter unless one is
    // itself a split heading.
    std::move(notes.begin(), notes.end(), std::back_inserter(paragraphs));
    parts.notes = {};

    std::string title;
    for (const DocxParagraph& p : paragraphs) {
        // Level 0 marks the document title; the first one in reading order names the book.
        if (p.heading && p.level == 0) {
            title = p.text;
            break;
        }
    }
    auto count = [&](int level) {
        return std::count_if(paragraphs.begin(), paragraphs.end(),
                             [&](const DocxParagraph& p) { return p.heading && p.level == level; });
    };
    int split_level = count(1) > 1 ? 1 : count(2) > 1 ? 2 : 0;

    std::vector<Chapter> chapters;
    if (split_level == 0) {
        std::string all;
        for (std::size_t k = 0; k < paragraphs.size(); ++k) {
            if (k > 0) all += "\n\n";
            all += paragraphs[k].text;
        }
        chapters = split_into_chapters(all);
    } else {
        // The chapter being filled. It is moved to `chapters` at the next split heading, and the
        // last one after the loop; text before the first split heading opens an untitled one.
        std::optional<Chapter> open;
        for (DocxParagraph& p : paragraphs) {
            if (p.heading && p.level == split_level) {
                if (open) chapters.push_back(std::move(*open));
                open = Chapter{std::move(p.text), ""};
                continue;
            }
            // A title ahead of any other text already names the book, so it is not read out again;
            // a level 0 heading met later stays in the text.
            if (p.heading && p.level == 0 && !open) continue;
            if (!open) open = Chapter{};
            if (!open->text.empty()) open->text += "\n\n";
            open->text += p.text;
        }
        if (open) chapters.push_back(std::move(*open));
    }
    return finish_book(std::move(title), {}, std::move(chapters), stem);
}

Result<Book> epub_book(const fs::path& path, const std::string& stem, const ReadLimits& limits) {
    ASSIGN_OR_RETURN(auto archive, ZipArchive::open(path, "This .epub file looks damaged."));
    ReadBudget budget(limits);
    ASSIGN_OR_RETURN(auto package, locate_package(archive, budget));
    const pugi::xml_document& opf = *package.document;
    std::string title = opf_metadata_text(opf, "title");
    std::string author = opf_metadata_text(opf, "creator");
    const std::vector<ManifestItem> manifest = manifest_items(opf, package.folder);
    // The spine points into `manifest`, which must therefore stay alive and unchanged while the
    // spine is in use.
    const std::vector<const ManifestItem*> spine = spine_items(opf, manifest);
    if (spine.empty()) return fail("This .epub file has no chapters to read.");
    const std::vector<TocEntry> toc = table_of_contents(archive, opf, manifest, budget);
    // The keys are views into `toc`. `emplace` keeps the first entry for a path, so when several
    // links lead into one document the first link's title names the chapter.
    std::unordered_map<std::string_view, const TocEntry*> toc_by_path;
    for (const TocEntry& e : toc) toc_by_path.emplace(e.path, &e);

    std::vector<Chapter> chapters;
    // Several spine items may point into one content document (one manifest item per fragment,
    // or one item named twice): the document is read once, where the spine first reaches it.
    std::unordered_set<std::string_view> read_paths;
    for (const ManifestItem* item : spine) {
        if (!read_paths.insert(item->href).second) continue;
        // Every read and every text made counts against the budget.
        auto source = read_zip_entry(archive, item->href, budget);
        if (!source) {
            if (is_too_large(source.error())) {
                // With less left than one entry may take, the budget is what stopped the read:
                // the book unpacks past it.
                if (budget.remaining() < limits.entry_cap)
                    return std::unexpected(too_large_error(limits.document_budget + 1));
                // Enough budget was left for a full entry, so this entry broke its own cap, and
                // its own error is passed on.
                return std::unexpected(std::move(source.error()));
            }
            // Any other read failure costs only this document; the rest of the book is still read.
            continue;
        }
        HtmlText h = html_to_text(*source);
        // `h` owns its strings, so the page source can go before the next one is read. `clear`
        // alone would keep the buffer.
        source->clear();
        source->shrink_to_fit();
        // Adding the size of a `Chapter` makes even empty pages cost something, so a very long
        // spine of them is also bounded.
        RETURN_IF_ERROR(budget.charge(h.text.size() + sizeof(Chapter)));
        // With a table of contents, a listed document starts a chapter and an unlisted one
        // continues the chapter before it. For spine a, b, c, d with b and d listed, the chapters
        // are a, b + c, and d; a has nothing to join, so it falls through and takes its own
        // heading as title.
        if (!toc.empty()) {
            if (auto found = toc_by_path.find(item->href); found != toc_by_path.end()) {
                chapters.push_back(Chapter{found->second->title, std::move(h.text)});
                continue;
            }
            if (!chapters.empty()) {
                chapters.back().text += "\n\n";
                chapters.back().text += h.text;
                continue;
            }
        }
        chapters.push_back(Chapter{h.heading.value_or(""), std::move(h.text)});
    }

    // A short untitled opening (a cover, a title page) goes before the next chapter's text.
    std::size_t first = 0;
    // The size is in bytes and counts text already merged in: two untitled openings of 300 bytes
    // become one of 602, which stays a chapter. At least one chapter always remains.
    while (chapters.size() - first >= 2 && chapters[first].title.empty() &&
           trim(chapters[first].text).size() < 400) {
        Chapter removed = std::move(chapters[first]);
        ++first;
        if (!trim(removed.text).empty())
            chapters[first].text = removed.text + "\n\n" + chapters[first].text;
    }
    // The merged openings are only counted by `first` and erased once here, which avoids shifting
    // the whole list on each pass.
    chapters.erase(chapters.begin(), chapters.begin() + static_cast<std::ptrdiff_t>(first));
    return finish_book(std::move(title), std::move(author), std::move(chapters), stem);
}

// Lines of a PDF re-joined into normalised paragraphs.
std::string pdf_paragraphs(std::string_view lines) {
    if (valid_utf8(lines)) return normalize_document_text(rejoin_pdf_lines(lines));
    return normalize_document_text(rejoin_pdf_lines(replace_invalid_utf8(lines)));
}

// The chapters of a PDF without an outline, found by their headings. The pages of a table of
// contents or an index are re-joined apart from the pages around them, and none of their lines
// is taken for a heading.
std::vector<Chapter> pdf_detected_chapters(const PdfText& pdf) {
    std::vector<bool> listing;
    bool any_listing = false;
    // `page_ends` holds end offsets into `pdf.text`, each page beginning where the one before
    // ended: ends of 100 and 250 mean pages 0 to 100 and 100 to 250.
    for (std::size_t k = 0, begin = 0; k < pdf.page_ends.size(); begin = pdf.page_ends[k++]) {
        listing.push_back(
            is_listing_page(std::string_view(pdf.text).substr(begin, pdf.page_ends[k] - begin)));
        any_listing = any_listing || listing.back();
    }
    // Without a listing page the text is re-joined in one go, so a paragraph may run on across any
    // page break.
    if (!any_listing) return split_into_chapters(pdf_paragraphs(pdf.text));
    std::string text;
    std::vector<TextRange> plain;
    // Takes neighbouring pages of the same kind as one run: the flags no, no, yes, yes, no give
    // three runs, and paragraphs are re-joined only within a run.
    for (std::size_t k = 0, begin = 0; k < pdf.page_ends.size();) {
        std::size_t end = k;
        while (end < pdf.page_ends.size() && listing[end] == listing[k]) ++end;
        const std::size_t stop = pdf.page_ends[end - 1];
        std::string run = pdf_paragraphs(std::string_view(pdf.text).substr(begin, stop - begin));
        if (!trim(run).empty()) {
            if (!text.empty()) text += "\n\n";
            // The range refers to the joined `text`, not to the PDF's own, so it is taken after
            // the separator and before the run is added. With 502 bytes so far and a run of 80, it
            // is 502 to 582.
            if (listing[k]) plain.push_back({text.size(), text.size() + run.size()});
            text += run;
        }
        begin = stop;
        k = end;
    }
    return split_into_chapters(text, plain);
}

// A PDF's chapters: those of its outline where it has one of two or more chapters (its text
// before the first one an untitled opening), else those its headings give.
Result<Book> pdf_book(const fs::path& path, const std::string& stem, const ReadLimits& limits,
                      const TextPieces& pieces = {}) {
    ReadBudget budget(limits);
    PdfReadOptions options;
    std::optional<PdfTextPreview> preview;
    // The callback holds a reference to `preview`, which lives until this function returns and so
    // outlasts the read below.
    if (pieces) {
        preview.emplace(pieces);
        options.on_pages = [&preview](std::string_view output) { preview->pages(output); };
    }
    ASSIGN_OR_RETURN(auto pdf, read_pdf_document(path, budget, options));
    std::vector<Chapter> chapters;
    if (pdf.chapters.size() >= 2) {
        const std::string_view text = pdf.text;
        // A blank opening needs no test here, since `finish_book` removes it.
        chapters.push_back({"", pdf_paragraphs(text.substr(0, pdf.chapters[0].begin))});
        for (std::size_t k = 0; k < pdf.chapters.size(); ++k) {
            // The chapter offsets must ascend, as each length is the next chapter's begin less its
            // own.
            const std::size_t begin = pdf.chapters[k].begin;
            const std::size_t end =
                k + 1 < pdf.chapters.size() ? pdf.chapters[k + 1].begin : text.size();
            chapters.push_back({replace_invalid_utf8(pdf.chapters[k].title),
                                pdf_paragraphs(text.substr(begin, end - begin))});
        }
    } else {
        chapters = pdf_detected_chapters(pdf);
    }
    // Tested here rather than left to `finish_book`, so that the reader is told about scanned
    // pages. It also holds for an empty list.
    if (std::all_of(chapters.begin(), chapters.end(),
                    [](const Chapter& c) { return trim(c.text).empty(); }))
        return fail(std::string(kNoPdfText));
    // Every chapter holds paragraphs of a normalised text.
    return finish_book({}, {}, std::move(chapters), stem, true);
}

}  // namespace

// "Book.EPUB" gives "epub". No dot, a leading dot only, a final dot or invalid UTF-8 gives an
// empty string, which callers treat as an unsupported type. Only ASCII letters are lower-cased.
std::string document_extension(const fs::path& path) {
    std::string name = path.filename().string();
    std::optional<std::size_t> dot = extension_dot(name);
    if (!dot) return {};
    std::string ext = name.substr(*dot + 1);
    if (!valid_utf8(ext)) return {};
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

// "a.tar.gz" gives "a.tar" and ".txt" stays whole. Invalid bytes are replaced because the stem can
// become the book title.
std::string document_stem(const fs::path& path) {
    std::string name = path.filename().string();
    if (std::optional<std::size_t> dot = extension_dot(name)) name.resize(*dot);
    return replace_invalid_utf8(name);
}

namespace {

// Checks by path, before anything is opened. `read_document_bytes` checks again on the open
// descriptor, since the path may lead to another file by then.
Result<FileInfo> regular_file_info(const fs::path& path) {
    ASSIGN_OR_RETURN(auto info, file_info(path), fmt::format("can't open {}", path.string()));
    // Only a regular file is read: a named pipe would block the reader, a device never end.
    if (!info.regular)
        return std::unexpected((info.directory ? errno_error(EISDIR) : not_regular_file_error())
                                   .context(fmt::format("can't open {}", path.string())));
    return info;
}

}  // namespace

Status check_regular_file(const fs::path& path) {
    RETURN_IF_ERROR(regular_file_info(path));
    return {};
}

// Lets an oversized file fail before any reader starts on it; a size equal to the limit passes.
Status check_file_size(const fs::path& path) {
    ASSIGN_OR_RETURN(auto info, regular_file_info(path));
    if (info.size > kMaxDocumentFileBytes) return std::unexpected(too_large_error(info.size));
    return {};
}

// Invalid UTF-8 is repaired instead of refused, so only a failed read or an oversized file gives
// an error.
Result<std::string> read_text_file(const fs::path& path) {
    ASSIGN_OR_RETURN(auto bytes, read_document_bytes(path));
    if (valid_utf8(bytes)) return bytes;
    return replace_invalid_utf8(bytes);
}

Result<std::string> extract_text(const fs::path& path) { return extract_text(path, ReadLimits{}); }

Result<std::string> extract_text(const fs::path& path, const ReadLimits& limits) {
    const std::string ext = document_extension(path);
    // Comes before the choice by extension, so a missing or oversized file is reported as such
    // even when its type is unsupported.
    RETURN_IF_ERROR(check_file_size(path));
    ReadBudget budget(limits);
    std::string flat;
    if (ext == "txt") {
        // Valid UTF-8 is used as it is. Otherwise `read_text_file` reads the file again and either
        // repairs the bytes or returns the read error.
        auto bytes = read_document_bytes(path);
        if (bytes && valid_utf8(*bytes)) {
            flat = std::move(*bytes);
        } else {
            ASSIGN_OR_RETURN(auto text, read_text_file(path));
            flat = std::move(text);
        }
    } else if (ext == "md" || ext == "markdown") {
        ASSIGN_OR_RETURN(auto bytes, read_document_bytes(path));
        if (!valid_utf8(bytes)) return fail(std::string(kNotUtf8));
        flat = markdown_to_text(bytes);
    } else if (ext == "docx") {
        ASSIGN_OR_RETURN(auto parts, read_docx_parts(path, false, budget));
        ASSIGN_OR_RETURN(auto text, docx_flat_text(parts.document, budget));
        flat = std::move(text);
        // The notes go after the body, the same order as in `docx_book`.
        ASSIGN_OR_RETURN(auto notes, docx_note_paragraphs(parts, budget));
        flat += docx_flat_text(notes);
    } else if (ext == "doc") {
        ASSIGN_OR_RETURN(auto text, read_doc_text(path, budget));
        flat = std::move(text);
    } else if (ext == "pdf") {
        ASSIGN_OR_RETURN(auto text, read_pdf_text(path, budget));
        flat = rejoin_pdf_lines(valid_utf8(text) ? text : replace_invalid_utf8(text));
    } else if (ext == "epub") {
        // `open_book` has its own builder for EPUB and does not come back here, so the mutual call
        // ends. It makes its own budget from `limits`.
        ASSIGN_OR_RETURN(auto book, open_book(path, limits));
        flat = join_chapters(book).text;
    } else {
        return fail(std::string(kUnsupported));
    }
    std::string text = normalize_document_text(flat);
    if (trim(text).empty()) return fail(std::string(ext == "pdf" ? kNoPdfText : kNoText));
    return text;
}

Result<Book> open_book(const fs::path& path) { return open_book(path, ReadLimits{}); }

Result<Book> open_book(const fs::path& path, const ReadLimits& limits) {
    return open_book(path, limits, TextPieces{});
}

// The shorter overloads end up here with default limits or an empty callback. `pieces` matters
// only for PDF; the other formats ignore it.
Result<Book> open_book(const fs::path& path, const ReadLimits& limits, const TextPieces& pieces) {
    const std::string ext = document_extension(path);
    const std::string stem = document_stem(path);
    RETURN_IF_ERROR(check_file_size(path));
    if (ext == "md" || ext == "markdown") return markdown_book(path, stem);
    if (ext == "docx") return docx_book(path, stem, limits);
    if (ext == "epub") return epub_book(path, stem, limits);
    if (ext == "pdf") return pdf_book(path, stem, limits, pieces);
    // Plain text, .doc and unknown extensions arrive here; `extract_text` gives the error for the
    // unknown ones.
    ASSIGN_OR_RETURN(auto text, extract_text(path, limits));
    return finish_book({}, {}, split_into_chapters(text), stem);
}

// `output` is all the text so far, not just the new part, and `taken_` counts the bytes already
// dealt with. With `taken_` at 1000 and `batch_` at 500, nothing happens until it reaches 1500
// bytes.
void PdfTextPreview::pages(std::string_view output) {
    if (stopped_ || output.size() < taken_ + batch_) return;
    const std::string_view fresh = output.substr(taken_);
    // A chapter mark in the new text ends the preview for good, and the text before the mark in
    // this batch is not handed out either.
    if (fresh.find(kPdfChapterMark) != std::string_view::npos) {
        stopped_ = true;
        return;
    }
    // After the last blank line, which may hold the end of a page: the re-joining of the lines
    // before it does not depend on any line after it.
    std::size_t cut = 0;
    // The later of the two separators wins, and the cut falls just behind it: "ab\n\ncd" is cut at
    // 4, and "cd" waits for a later call.
    for (std::string_view blank : {std::string_view("\n\n"), std::string_view("\n\f\n")})
        if (std::size_t at = fresh.rfind(blank); at != std::string_view::npos)
            cut = std::max(cut, at + blank.size());
    // `taken_` is left alone, so the same text is looked at again once more has arrived.
    if (cut == 0) return;
    std::string lines;
    lines.reserve(cut);
    for (char c : fresh.substr(0, cut))
        if (c != kPdfPageEnd) lines += c;
    // Advances by `cut`, not by the length of `lines`, because it is an offset into `output`, page
    // ends included. It moves before the empty test so that blank text is not examined twice.
    taken_ += cut;
    std::string piece = pdf_paragraphs(lines);
    if (piece.empty()) return;
    // The separator leads every piece but the first, so the pieces put end to end keep their
    // paragraph breaks.
    if (told_) piece.insert(0, "\n\n");
    told_ = true;
    pieces_(piece);
}

}  // namespace quenlo
