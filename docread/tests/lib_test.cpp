/*
 * Drives the document reader end to end: each test writes small files into its own temporary
 * directory, then opens them through extract_text, which gives one flat string, or open_book,
 * which gives a title, an author and chapters. Small builders assemble the input as raw markup,
 * and epub_of joins its pieces into a package, a spine and an optional table of contents for
 * write_epub. message_of folds a result into one string, so that success and refusal are compared
 * in the same way. Expected texts are exact, so a change in spacing, full stops or message wording
 * shows up here. Files have to be written before the reader is called, and several tests reuse a
 * path, so a result belongs to the last write.
 */
#include "docread/lib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "book_fixtures.h"
#include "fixtures.h"

namespace quenlo {
namespace {

using namespace testing_fixtures;
namespace fs = std::filesystem;

// The "ok: " prefix keeps a document's text apart from an error message of the same words. Only
// the outermost message is given; tests that care about the cause compare chain() instead.
std::string message_of(const Result<std::string>& r) {
    return r ? "ok: " + *r : r.error().message();
}
// A book's content is dropped here, so "ok" says only that it opened; titles and chapters need
// their own checks.
std::string message_of(const Result<Book>& r) { return r ? "ok" : r.error().message(); }

// The text goes into the XML unescaped, so callers must pass none with "&" or "<". An empty style
// leaves the paragraph properties out altogether, which makes a plain body paragraph.
std::string para(const std::string& text, const std::string& style = "") {
    std::string ppr = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    return "<w:p>" + ppr + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// Gives at least the asked number of bytes, rounded up to whole 21-byte sentences: words(60) is 3
// sentences or 63 bytes, words(300) is 15 or 315. The result ends in a space, which matters to a
// test that compares whole texts, as the reader trims it.
std::string words(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "Words of a sentence. ";
    return out;
}

// Shared because extract_text and open_book must refuse an unknown extension in the same words.
constexpr std::string_view kUnsupported =
    "Tallowby can open .txt, .md, .docx, .doc, .pdf and .epub files.";

// The last dot divides the name, unless it is the first character, as in ".profile". Lowercasing
// touches ASCII letters only, so "ÄMD" becomes "Ämd". An invalid byte turns into U+FFFD in the
// stem, while an extension that holds one counts as no extension.
TEST(DocumentName, ExtensionAndStem) {
    // Each row holds the name, the expected extension and the expected stem, in that order.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Notes.TXT", "txt", "Notes"},
        {"archive.tar.gz", "gz", "archive.tar"},
        {"name.", "", "name"},
        {".profile", "", ".profile"},
        {"dir.d/README", "", "README"},
        {"BOOK.Epub", "epub", "BOOK"},
        {"bad\xFF.md", "md", "bad\uFFFD"},
        {"x.\xFF", "", "x"},
        {"Ärger.MD", "md", "Ärger"},
        {"x.ÄMD", "Ämd", "x"},
    };
    for (const auto& [name, ext, stem] : cases) {
        EXPECT_EQ(document_extension(name), ext) << name;
        EXPECT_EQ(document_stem(name), stem) << name;
    }
    // A path ending in a slash has no last component, so its stem is empty rather than "folder".
    EXPECT_EQ(document_stem("folder/"), "");
}

TEST(ExtractText, DispatchAndSizeLimit) {
    TempDir dir;
    // Covers the normalising too: runs of spaces shrink to one, line edges are trimmed, and the
    // two empty lines between the texts become a single blank line.
    write_bytes(dir.file("Notes.TXT"), "  First   line \n\n\n second\n");
    EXPECT_EQ(message_of(extract_text(dir.file("Notes.TXT"))), "ok: First line\n\nsecond");
    // The content is readable text in each case, so the refusal rests on the name alone: "gz" is
    // not a known extension and the other three names have none.
    for (const char* name : {"archive.tar.gz", "name.", ".profile", "README"}) {
        write_bytes(dir.file(name), "text");
        EXPECT_EQ(message_of(extract_text(dir.file(name))), kUnsupported) << name;
    }
    // The extension is unsupported as well, which pins the order: a file that is not there is
    // reported as such before its extension is judged.
    const fs::path missing = dir.file("missing.xyz");
    auto r = extract_text(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't open " + missing.string());
    // Two messages, because the path is context wrapped around the underlying cause; message()
    // gives the outer one alone.
    EXPECT_EQ(r.error().messages().size(), 2u);

    // Sparse files: the size is checked before any reader runs.
    const fs::path exact = dir.file("exact.pdf"), over = dir.file("over.xyz");
    // resize_file needs an existing file, hence the empty write first. The limit is inclusive: 50
    // * 1024 * 1024 = 52,428,800 bytes pass and one byte more is refused. The .xyz name shows that
    // the size is also judged before the extension.
    write_bytes(exact, "");
    fs::resize_file(exact, 52'428'800);
    EXPECT_TRUE(check_file_size(exact).has_value());
    write_bytes(over, "");
    fs::resize_file(over, 52'428'801);
    EXPECT_EQ(message_of(extract_text(over)), "That file is too large (50 MB).");
    EXPECT_EQ(message_of(open_book(over)), "That file is too large (50 MB).");

    // Devices and named pipes are refused before they are opened: one never ends, the other would
    // block the open until a writer came.
    fs::create_symlink("/dev/zero", dir.file("zero.txt"));
    // Fatal on failure, since without the pipe the loop below would meet a missing file and fail
    // with a misleading message.
    ASSERT_EQ(::mkfifo(dir.file("pipe.md").c_str(), 0600), 0);
    for (const char* name : {"zero.txt", "pipe.md"}) {
        const fs::path path = dir.file(name);
        const std::string want = "can't open " + path.string() + ": not a regular file";
        auto text = extract_text(path);
        ASSERT_FALSE(text) << name;
        // chain() joins the context and its cause with ": ", so this pins the reason for the
        // refusal as well as the path.
        EXPECT_EQ(text.error().chain(), want);
        auto book = open_book(path);
        ASSERT_FALSE(book) << name;
        EXPECT_EQ(book.error().chain(), want);
    }
}

TEST(ExtractText, PlainTextAndMarkdownEncodings) {
    TempDir dir;
    // 0xC3 announces a two-byte character but a space follows, and 0xE2 0x82 is a three-byte
    // character cut short. Each broken sequence gives one U+FFFD, so the last two bytes yield a
    // single mark.
    write_bytes(dir.file("bad.txt"), "caf\xC3 ok \xE2\x82");
    EXPECT_EQ(message_of(extract_text(dir.file("bad.txt"))), "ok: caf\uFFFD ok \uFFFD");
    // The same bytes are an error in Markdown: .txt is decoded with replacements, .md must be
    // valid UTF-8.
    write_bytes(dir.file("bad.md"), "caf\xC3 ok \xE2\x82");
    EXPECT_EQ(message_of(extract_text(dir.file("bad.md"))), "stream did not contain valid UTF-8");
    // A byte order mark is kept as U+FEFF at the head of the text, not stripped.
    write_bytes(dir.file("bom.txt"), "\xEF\xBB\xBFHello");
    EXPECT_EQ(message_of(extract_text(dir.file("bom.txt"))), "ok: \uFEFFHello");
    // The explicit length is needed because the string holds NUL bytes, at which a plain literal
    // would end. UTF-16 is not detected: the two mark bytes become one U+FFFD each and the NULs
    // stay. The expected 14 bytes are 4 for "ok: ", 3 for each U+FFFD and 4 for the rest.
    write_bytes(dir.file("utf16.txt"), std::string("\xFF\xFEH\0i\0", 6));
    EXPECT_EQ(message_of(extract_text(dir.file("utf16.txt"))),
              std::string("ok: \uFFFD\uFFFDH\0i\0", 14));
    // Text that normalises to nothing is an error, so callers do not get an empty success.
    write_bytes(dir.file("blank.txt"), "  \t\n\n  \r\n");
    EXPECT_EQ(message_of(extract_text(dir.file("blank.txt"))), "That file has no text to read.");
    write_bytes(dir.file("notes.markdown"), "# Title\n\nSome *emphasis* here.\n");
    EXPECT_EQ(message_of(extract_text(dir.file("notes.markdown"))),
              "ok: Title.\n\nSome emphasis here.");
    // A folder is reported with the system's own error, where pipes and devices get "not a regular
    // file". 21 is EISDIR on Linux, so the expected text is tied to that platform.
    fs::create_directory(dir.file("folder.txt"));
    auto folder = extract_text(dir.file("folder.txt"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().chain(),
              "can't open " + dir.file("folder.txt").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(read_text_file(dir.file("folder.txt")));
}

// read_text_file checks nothing by name: the descriptor it reads from is what must be a regular
// file, so whatever the name turns out to be at the open (a pipe, a device, a folder) is refused
// there, and a pipe without a writer does not read as an empty text.
TEST(ReadTextFile, OnlyARegularFileIsReadWhateverTheNameHolds) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir.file("null.txt"));
    fs::create_directory(dir.file("folder.txt"));
    for (const char* name : {"pipe.txt", "null.txt", "folder.txt"}) {
        auto text = read_text_file(dir.file(name));
        // Reading *text in the message is sound because the streamed part is evaluated only when
        // the assertion fails, that is, when text does hold a value. The many checks that stream
        // error() rely on the same rule the other way round.
        ASSERT_FALSE(text) << name << " read as \"" << *text << "\"";
        // No path appears here, as "can't open ..." is context found on the errors of extract_text
        // and open_book. The kind lets a caller recognise this case without comparing words.
        EXPECT_EQ(text.error().chain(), "not a regular file") << name;
        EXPECT_EQ(text.error().kind(), ErrorKind::not_regular) << name;
    }
    write_bytes(dir.file("plain.txt"), "caf\xC3 ok");
    EXPECT_EQ(message_of(read_text_file(dir.file("plain.txt"))), "ok: caf\uFFFD ok");
}

TEST(ExtractText, WordAndEpubDocuments) {
    TempDir dir;
    // The empty paragraph between the two adds no further blank line.
    write_docx(dir.file("a.docx"), para("A") + "<w:p/>" + para("B"));
    EXPECT_EQ(message_of(extract_text(dir.file("a.docx"))), "ok: A\n\nB");
    // Two failures are kept apart: a file that is no zip archive is damaged, while a sound archive
    // without the main document part has no body.
    write_bytes(dir.file("not.docx"), "plain");
    EXPECT_EQ(message_of(extract_text(dir.file("not.docx"))), "This .docx file looks damaged.");
    write_zip(dir.file("nobody.docx"), {{"x", "y"}});
    EXPECT_EQ(message_of(extract_text(dir.file("nobody.docx"))),
              "This .docx file has no document body.");

    WordDoc doc;
    // The "\r" is Word's paragraph mark; it ends the paragraph and must not reach the text.
    doc.pieces = {{u"Old Word text\r", true}};
    write_bytes(dir.file("old.doc"), make_word_document(doc));
    EXPECT_EQ(message_of(extract_text(dir.file("old.doc"))), "ok: Old Word text");

    EpubParts epub;
    // The itemref finds its file through the manifest id, and the href is relative to the package
    // document's folder, so "c1.xhtml" names OEBPS/c1.xhtml below.
    epub.package =
        opf_document("<dc:title>T</dc:title>",
                     "<item id='c1' href='c1.xhtml' media-type='application/xhtml+xml'/>",
                     "<itemref idref='c1'/>");
    epub.files = {{"OEBPS/c1.xhtml", xhtml_document("<h1>Start</h1><p>" + words(500) + "</p>")}};
    write_epub(dir.file("b.epub"), epub);
    auto text = extract_text(dir.file("b.epub"));
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_TRUE(text->starts_with("Start.\n\nWords of a sentence.")) << *text;
}

TEST(OpenBook, MarkdownHeadings) {
    TempDir dir;
    // Uses EXPECT, as ASSERT needs a function returning void. On failure an empty Book comes back,
    // so the chapter count asserted by the caller stops the test before a chapter is indexed.
    auto book_of = [&](const std::string& name, const std::string& source) {
        write_bytes(dir.file(name), source);
        auto b = open_book(dir.file(name));
        EXPECT_TRUE(b) << b.error().chain();
        return b ? *b : Book{};
    };
    const std::string body = words(300);
    Book two_h1 =
        book_of("Two Parts.MD", "Intro line.\n\n# One\n\n" + body + "\n\n# Two ##\n\n" + body);
    // With two level-1 headings both are chapters, so neither can name the book and the file's
    // stem does. Text before the first heading becomes a chapter without a title, and the closing
    // "##" is not part of "Two".
    EXPECT_EQ(two_h1.title, "Two Parts");
    ASSERT_EQ(two_h1.chapters.size(), 3u);
    EXPECT_EQ(two_h1.chapters[0], (Chapter{"", "Intro line."}));
    EXPECT_EQ(two_h1.chapters[1].title, "One");
    EXPECT_EQ(two_h1.chapters[2].title, "Two");

    Book sections = book_of("s.md", "# The Book.\n\n## First.\n\n" + body +
                                        "\n\n### Sub\n\nmore\n\n"
                                        "## Second ##\n\n" +
                                        body);
    // A single level-1 heading above several level-2 ones names the book, and the split falls on
    // level 2. Titles lose their full stop, while the deeper "Sub" stays in the chapter's text and
    // gains one.
    EXPECT_EQ(sections.title, "The Book");
    ASSERT_EQ(sections.chapters.size(), 2u);
    EXPECT_EQ(sections.chapters[0].title, "First");
    EXPECT_NE(sections.chapters[0].text.find("Sub.\n\nmore"), std::string::npos);
    EXPECT_EQ(sections.chapters[1].title, "Second");

    // One heading at each level gives nothing to split on, so the book stays whole and takes its
    // title from the file name, not from "Only".
    Book unsplit = book_of("plain.md", "# Only\n\n## One section\n\n" + body);
    EXPECT_EQ(unsplit.title, "plain");
    ASSERT_EQ(unsplit.chapters.size(), 1u);
    EXPECT_EQ(unsplit.chapters[0].title, "");

    // None of these lines is a heading, so nothing splits.
    Book none = book_of("none.md",
                        "```\n# Fenced\n```\n\n#Letter\n\n####### Seven\n\n###\n\n"
                        "# Real\n\n~~~\n# Fenced too\n~~~\n\n" +
                            body);
    // A lone heading does not split, so "# Real" leaves one chapter. Were "# Fenced" or "#Letter"
    // counted beside it, there would be two at level 1 and a split, as in "Two Parts.MD".
    ASSERT_EQ(none.chapters.size(), 1u);
    EXPECT_EQ(none.chapters[0].title, "");

    write_bytes(dir.file("bad.md"), "# A\xFF");
    EXPECT_EQ(message_of(open_book(dir.file("bad.md"))), "stream did not contain valid UTF-8");
    // A heading mark without words is no text either.
    write_bytes(dir.file("blank.md"), "# \n\n   \n");
    EXPECT_EQ(message_of(open_book(dir.file("blank.md"))), "That file has no text to read.");
}

// A notes part ("footnotes" or "endnotes") holding Word's separator note and the given notes.
std::string notes_xml(const std::string& kind, const std::vector<std::string>& notes) {
    // The separator note holds no text and must add nothing to what is read. It is written even
    // when notes is empty, which gives a part with a separator alone.
    std::string out =
        "<w:" + kind + "s xmlns:w=\"http://schemas.openxmlformats.org/" +
        "wordprocessingml/2006/main\"><w:" + kind +
        " w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:" + kind + ">";
    // Ids count from 1, so the first note matches the w:id="1" reference in the only-notes case.
    for (std::size_t k = 0; k < notes.size(); ++k)
        out += "<w:" + kind + " w:id=\"" + std::to_string(k + 1) + "\">" + para(notes[k]) +
               "</w:" + kind + ">";
    return out + "</w:" + kind + "s>";
}

// Footnotes come before endnotes, both behind the body. Notes alone are enough to make a document
// readable, but a part with nothing except the separator is not.
TEST(ExtractText, WordNotesAreReadAfterTheText) {
    TempDir dir;
    const struct {
        std::string name, body;
        // Further zip entries, as path and content, placed beside the main document.
        std::vector<std::pair<std::string, std::string>> parts;
        std::string text;
    } cases[] = {
        {"only-notes.docx",
         "<w:p><w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>",
         {{"word/footnotes.xml", notes_xml("footnote", {"The note's text."})}},
         "ok: The note's text."},
        {"both.docx",
         para("Body."),
         {{"word/footnotes.xml", notes_xml("footnote", {"First note.", "Second note."})},
          {"word/endnotes.xml", notes_xml("endnote", {"An endnote."})}},
         "ok: Body.\n\nFirst note.\n\nSecond note.\n\nAn endnote."},
        // A notes part that does not parse is passed over.
        {"broken-notes.docx", para("Body."), {{"word/footnotes.xml", "<w:footnotes"}}, "ok: Body."},
        {"no-text.docx",
         "<w:p/>",
         {{"word/footnotes.xml", notes_xml("footnote", {})}},
         "That file has no text to read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> entries = {
            {"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docx_document_xml(c.body)}};
        entries.insert(entries.end(), c.parts.begin(), c.parts.end());
        write_zip(dir.file(c.name), entries);
        EXPECT_EQ(message_of(extract_text(dir.file(c.name))), c.text);
        auto book = open_book(dir.file(c.name));
        // One expected string serves both calls: dropping the 4 bytes of "ok: " leaves the text of
        // the only chapter, and a string without that prefix is the error that both must give.
        if (c.text.starts_with("ok: ")) {
            ASSERT_TRUE(book) << book.error().chain();
            ASSERT_EQ(book->chapters.size(), 1u);
            EXPECT_EQ(book->chapters[0].text, c.text.substr(4));
        } else {
            EXPECT_EQ(message_of(book), c.text);
        }
    }
}

TEST(OpenBook, WordHeadings) {
    TempDir dir;
    const std::string body = words(300);
    // The Title paragraph names the book and is left out of the text, its double space reduced to
    // one. Three Heading1 paragraphs split the rest, and the two paragraphs before them form an
    // untitled opening: four chapters. "Inner" is a level below the split, so it stays in the text
    // of "Two".
    write_docx(dir.file("w.docx"),
               para("The  Title", "Title") + para("Opening body.") + para("More opening.") +
                   para("One", "Heading1") + para(body) + para("Two", "Heading1") + para(body) +
                   para("Inner", "Heading2") + para("Three", "Heading1") + para(body));
    auto book = open_book(dir.file("w.docx"));
    ASSERT_TRUE(book) << book.error().chain();
    EXPECT_EQ(book->title, "The Title");
    ASSERT_EQ(book->chapters.size(), 4u);
    EXPECT_EQ(book->chapters[0], (Chapter{"", "Opening body.\n\nMore opening."}));
    EXPECT_EQ(book->chapters[1].title, "One");
    EXPECT_EQ(book->chapters[2].title, "Two");
    EXPECT_NE(book->chapters[2].text.find("Inner"), std::string::npos);
    EXPECT_EQ(book->chapters[3].title, "Three");

    // Mapped through styles.xml, and without a split when one heading of each level stands.
    write_docx(dir.file("styled.docx"),
               para("Heading", "Big") + para(body) + para("Sub", "Heading2"),
               "<w:style w:type=\"paragraph\" w:styleId=\"Big\"><w:name w:val=\"heading 1\"/>"
               "</w:style>");
    auto styled = open_book(dir.file("styled.docx"));
    ASSERT_TRUE(styled) << styled.error().chain();
    EXPECT_EQ(styled->title, "styled");
    ASSERT_EQ(styled->chapters.size(), 1u);
    // A Word heading kept in the text gets no full stop, unlike a Markdown one.
    EXPECT_TRUE(styled->chapters[0].text.starts_with("Heading\n\nWords"))
        << styled->chapters[0].text;
}

// An EPUB of the given spine documents; `toc` is a nav (EPUB 3) or an NCX (EPUB 2) listing of
// (file, title) pairs, or nothing.
enum class Toc { none, nav, ncx };
// Documents are stored in the order given and ahead of the contents file, so files[k] is docs[k];
// a caller that replaces a document by index relies on this. Names, titles and bodies are pasted
// in unescaped. A caller may also replace the package afterwards, and must then repeat the "d0",
// "d1" ids or define its own.
EpubParts epub_of(const std::vector<std::pair<std::string, std::string>>& docs,
                  const std::vector<std::pair<std::string, std::string>>& toc, Toc kind,
                  const std::string& metadata =
                      "<dc:title>The Book</dc:title>"
                      "<dc:creator>A. Writer</dc:creator>") {
    EpubParts parts;
    std::string manifest, spine;
    for (std::size_t k = 0; k < docs.size(); ++k) {
        std::string id = "d" + std::to_string(k);
        manifest += "<item id='" + id + "' href='Text/" + docs[k].first +
                    "' media-type='application/xhtml+xml'/>";
        spine += "<itemref idref='" + id + "'/>";
        parts.files.push_back({"OEBPS/Text/" + docs[k].first, xhtml_document(docs[k].second)});
    }
    std::string spine_attributes;
    if (kind == Toc::nav) {
        std::string items;
        // The "#start" fragment names no element in the documents, so an entry has to be matched
        // by its file alone.
        for (const auto& [file, title] : toc)
            items += "<li><a href='Text/" + file + "#start'>" + title + "</a></li>";
        // The nav document is listed in the manifest but not in the spine, so it guides the split
        // without being read as a chapter. Its "nav" property is what marks it.
        manifest +=
            "<item id='nav' href='nav.xhtml' media-type='application/xhtml+xml' "
            "properties='nav'/>";
        parts.files.push_back({"OEBPS/nav.xhtml", xhtml_document("<nav epub:type='toc'><ol>" +
                                                                 items + "</ol></nav>")});
    } else if (kind == Toc::ncx) {
        std::string points;
        for (const auto& [file, title] : toc)
            points += "<navPoint><navLabel><text>" + title +
                      "</text></navLabel><content src='Text/" + file + "'/></navPoint>";
        manifest += "<item id='ncx' href='toc.ncx' media-type='application/x-dtbncx+xml'/>";
        // An EPUB 2 reader finds the NCX through this attribute, whose value is the manifest id
        // given above.
        spine_attributes = " toc='ncx'";
        parts.files.push_back(
            {"OEBPS/toc.ncx", "<?xml version='1.0'?><ncx><navMap>" + points + "</navMap></ncx>"});
    }
    parts.package =
        opf_document(metadata, manifest, spine, spine_attributes, kind == Toc::ncx ? "2.0" : "3.0");
    return parts;
}

TEST(OpenBook, EpubChaptersFollowTheTableOfContents) {
    TempDir dir;
    const std::string body = "<p>" + words(600) + "</p>";
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"c1.xhtml", "<h1>Heading One</h1>" + body},
        {"c2.xhtml", "<p>Second document.</p>"},
        {"c3.xhtml", "<h2>Heading Three</h2>" + body},
    };
    for (Toc kind : {Toc::nav, Toc::ncx}) {
        // Both kinds of contents must yield the same book. The titles listed there win over the
        // documents' own headings, and the upper-case extension has to be recognised.
        write_epub(dir.file("book.EPUB"),
                   epub_of(docs, {{"c1.xhtml", "First"}, {"c3.xhtml", "Third"}}, kind));
        auto book = open_book(dir.file("book.EPUB"));
        ASSERT_TRUE(book) << book.error().chain();
        EXPECT_EQ(book->title, "The Book");
        EXPECT_EQ(book->author, "A. Writer");
        ASSERT_EQ(book->chapters.size(), 2u);
        EXPECT_EQ(book->chapters[0].title, "First");
        // c2.xhtml is in the spine but not in the contents, so its text joins the chapter before
        // it instead of being lost.
        EXPECT_TRUE(book->chapters[0].text.ends_with("\n\nSecond document."));
        EXPECT_EQ(book->chapters[1].title, "Third");
    }

    // Without contents, each document is a chapter titled by its first heading.
    write_epub(dir.file("bare.epub"), epub_of(docs, {}, Toc::none, "<dc:title>  </dc:title>"));
    auto bare = open_book(dir.file("bare.epub"));
    ASSERT_TRUE(bare) << bare.error().chain();
    // A title of spaces counts as none, so the file's stem stands in; a missing creator leaves the
    // author empty.
    EXPECT_EQ(bare->title, "bare");
    EXPECT_EQ(bare->author, "");
    ASSERT_EQ(bare->chapters.size(), 3u);
    EXPECT_EQ(bare->chapters[0].title, "Heading One");
    EXPECT_EQ(bare->chapters[1].title, "");
    EXPECT_EQ(bare->chapters[2].title, "Heading Three");
}

TEST(OpenBook, EpubCoversAndTitles) {
    TempDir dir;
    const std::string body = "<p>" + words(600) + "</p>";
    // A short first document without a heading is merged into the next chapter: its text goes in
    // front, and the title "One" is kept.
    write_epub(
        dir.file("cover.epub"),
        epub_of({{"cover.xhtml", "<p>A short cover</p>"}, {"c1.xhtml", "<h1>One</h1>" + body}}, {},
                Toc::none, "<dc:title>Runs   of\n spaces</dc:title>"));
    auto merged = open_book(dir.file("cover.epub"));
    ASSERT_TRUE(merged) << merged.error().chain();
    EXPECT_EQ(merged->title, "Runs of spaces");
    ASSERT_EQ(merged->chapters.size(), 1u);
    EXPECT_EQ(merged->chapters[0].title, "One");
    EXPECT_TRUE(merged->chapters[0].text.starts_with("A short cover\n\nOne.\n\nWords"));

    // The same short document with a heading stays a chapter of its own. The heading also remains
    // in the text, with a full stop, while the title goes without.
    write_epub(dir.file("titled.epub"),
               epub_of({{"cover.xhtml", "<h1>Cover</h1>"}, {"c1.xhtml", "<h1>One</h1>" + body}}, {},
                       Toc::none));
    auto kept = open_book(dir.file("titled.epub"));
    ASSERT_TRUE(kept) << kept.error().chain();
    ASSERT_EQ(kept->chapters.size(), 2u);
    EXPECT_EQ(kept->chapters[0], (Chapter{"Cover", "Cover."}));

    // One long untitled chapter is cut by size.
    std::string paragraphs;
    // Each paragraph is 48 sentences or 1,008 bytes, so the chapter comes to about 60 KB. The
    // check below asks only for more than one piece, leaving the size of a piece open.
    for (int k = 0; k < 60; ++k) paragraphs += "<p>" + words(1000) + "</p>";
    write_epub(dir.file("long.epub"), epub_of({{"all.xhtml", paragraphs}}, {}, Toc::none));
    auto cut = open_book(dir.file("long.epub"));
    ASSERT_TRUE(cut) << cut.error().chain();
    EXPECT_GT(cut->chapters.size(), 1u);
    for (const Chapter& c : cut->chapters) EXPECT_EQ(c.title, "");
}

TEST(OpenBook, EpubFailures) {
    TempDir dir;
    // Writes to the same path each time, so every call must open what it has just written.
    auto message = [&](const EpubParts& parts) {
        write_epub(dir.file("f.epub"), parts);
        return message_of(open_book(dir.file("f.epub")));
    };
    EpubParts no_spine = epub_of({{"c1.xhtml", "<p>x</p>"}}, {}, Toc::none);
    no_spine.package = opf_document("", "<item id='c1' href='Text/c1.xhtml'/>", "");
    EXPECT_EQ(message(no_spine), "This .epub file has no chapters to read.");
    EpubParts no_package = no_spine;
    // Starts from no_spine so that only the package differs. The first 40 characters leave the XML
    // unclosed, which counts as damage and not as an empty book.
    no_package.package = opf_document("", "", "").substr(0, 40);
    EXPECT_EQ(message(no_package), "This .epub file looks damaged.");
    // Here the spine does name documents, but they hold no words, so the message is about text and
    // not about chapters.
    EXPECT_EQ(message(epub_of({{"c1.xhtml", "<p> </p>"}, {"c2.xhtml", ""}}, {}, Toc::none)),
              "That file has no text to read.");
    EpubParts missing = epub_of({{"c1.xhtml", "<p>Kept</p>"}}, {}, Toc::none);
    // Item x points at a file the archive does not hold. The items carry no media-type either, and
    // c1 is read all the same.
    missing.package = opf_document("",
                                   "<item id='x' href='gone.xhtml'/><item id='c1' "
                                   "href='Text/c1.xhtml'/>",
                                   "<itemref idref='x'/><itemref idref='c1'/>");
    EXPECT_EQ(message(missing), "ok");  // the missing item is skipped

    write_bytes(dir.file("plain.epub"), "not a zip");
    EXPECT_EQ(message_of(open_book(dir.file("plain.epub"))), "This .epub file looks damaged.");
    EXPECT_EQ(message_of(open_book(dir.file("gone.epub"))),
              "can't open " + dir.file("gone.epub").string());
}

TEST(OpenBook, EpubContentDocumentsAreReadOnceWhateverPointsIntoThem) {
    // A documentation builder's book: one manifest item per fragment of a page, every one in the
    // spine, and contents entries that point at fragments.
    TempDir dir;
    // The closing sentences keep the strings free of the trailing space that words() leaves, so
    // they can equal the normalised text exactly.
    const std::string about = "This manual explains. " + words(60) + "The end.";
    const std::string guide = "How to begin. " + words(60) + "Then go on.";
    EpubParts parts;
    parts.files = {
        {"OEBPS/about-manual.xhtml",
         xhtml_document("<p id='o1'>" + about + "</p><p id='o8'>Options too.</p>")},
        {"OEBPS/guide.xhtml", xhtml_document("<p id='g1'>" + guide + "</p>")},
        {"OEBPS/nav.xhtml",
         xhtml_document("<nav epub:type='toc'><ol><li><a href='about-manual.xhtml'>About</a></li>"
                        "<li><a href='about-manual.xhtml#o8'>Options</a></li>"
                        "<li><a href='guide.xhtml#g1'>Guide</a></li></ol></nav>")},
    };
    std::string manifest =
        "<item id='nav' href='nav.xhtml' media-type='application/xhtml+xml' properties='nav'/>";
    std::string spine;
    const std::pair<std::string, std::string> items[] = {{"a0", "about-manual.xhtml"},
                                                         {"a1", "about-manual.xhtml#o1"},
                                                         {"a8", "about-manual.xhtml#o8"},
                                                         {"g0", "guide.xhtml"},
                                                         {"g1", "guide.xhtml#g1"}};
    for (const auto& [id, href] : items) {
        manifest +=
            "<item id='" + id + "' href='" + href + "' media-type='application/xhtml+xml'/>";
        spine += "<itemref idref='" + id + "'/>";
    }
    spine += "<itemref idref='a0'/>";  // and one item named twice
    parts.package = opf_document("<dc:title>Manual</dc:title>", manifest, spine);
    write_epub(dir.file("manual.epub"), parts);

    auto book = open_book(dir.file("manual.epub"));
    ASSERT_TRUE(book) << book.error().chain();
    // Six spine entries and three contents entries come down to two chapters, one for each file.
    // "Options" points into the file that "About" has already opened, so it starts no chapter and
    // its paragraph stays where it is.
    ASSERT_EQ(book->chapters.size(), 2u);
    EXPECT_EQ(book->chapters[0].title, "About");
    EXPECT_EQ(book->chapters[0].text, about + "\n\nOptions too.");
    EXPECT_EQ(book->chapters[1].title, "Guide");
    EXPECT_EQ(book->chapters[1].text, guide);

    auto flat = extract_text(dir.file("manual.epub"));
    ASSERT_TRUE(flat) << flat.error().chain();
    // The documents have no headings, so the contents titles are written in front as "About." and
    // "Guide."; in the book they are held in title only.
    EXPECT_EQ(*flat, "About.\n\n" + about + "\n\nOptions too.\n\nGuide.\n\n" + guide);
    // The first and last places found are the same, so the passage occurs once.
    EXPECT_EQ(flat->find(about), flat->rfind(about));
}

TEST(OpenBook, EpubSpineNamingOneItemOverAndOverStaysWithinTheBudget) {
    TempDir dir;
    EpubParts parts = epub_of({{"c1.xhtml", "<p>" + words(10'000) + "</p>"}}, {}, Toc::none);
    std::string spine;
    // The document is 477 sentences or 10,017 bytes; 200 readings would come to about 2 MB against
    // a budget of 1,048,576 bytes.
    for (int k = 0; k < 200; ++k) spine += "<itemref idref='d0'/>";
    parts.package = opf_document("", "<item id='d0' href='Text/c1.xhtml'/>", spine);
    write_epub(dir.file("repeat.epub"), parts);
    // Read 200 times, the text would be far past the budget; read once, it fits.
    const ReadLimits limits{.entry_cap = 1 << 20, .document_budget = 1 << 20};
    auto r = open_book(dir.file("repeat.epub"), limits);
    ASSERT_TRUE(r) << r.error().chain();
    std::size_t text_bytes = 0;
    for (const Chapter& c : r->chapters) text_bytes += c.text.size();
    // Less than two copies means that the document was read once, without pinning the exact size
    // after normalising.
    EXPECT_LT(text_bytes, 2 * words(10'000).size());
    ASSERT_TRUE(extract_text(dir.file("repeat.epub"), limits));

    // Distinct documents past the budget are still refused.
    std::vector<std::pair<std::string, std::string>> docs;
    // These documents have equal text but different names, so each counts against the budget:
    // repeats are told by file, not by content.
    for (int k = 0; k < 200; ++k)
        docs.push_back({"c" + std::to_string(k) + ".xhtml", "<p>" + words(10'000) + "</p>"});
    write_epub(dir.file("many.epub"), epub_of(docs, {}, Toc::none));
    // The figure follows the limits passed in: 1 << 20 bytes is reported as 1 MB, where the
    // default gives 50 MB.
    EXPECT_EQ(message_of(open_book(dir.file("many.epub"), limits)),
              "That file is too large (1 MB).");
}

TEST(OpenBook, EntitiesAndDeclarationsAreNeverExpanded) {
    TempDir dir;
    const std::string secret = dir.file("secret.txt").string();
    write_bytes(secret, "SECRET");
    // The entity points at a real, readable file, so expanding it would put "SECRET" into the
    // text. The first ">" is the one closing the ENTITY declaration, which is why "]>" is left
    // over as a paragraph.
    const std::string doctype = "<!DOCTYPE p [<!ENTITY x SYSTEM 'file://" + secret + "'>]>";
    EpubParts parts = epub_of({{"c1.xhtml", "<p>before &x; after</p>"}}, {}, Toc::none);
    // The whole document is replaced, since the declaration has to stand before the html element.
    parts.files[0].second = doctype + "<html><body><p>before &x; after</p></body></html>";
    write_epub(dir.file("x.epub"), parts);
    auto book = open_book(dir.file("x.epub"));
    ASSERT_TRUE(book) << book.error().chain();
    // The scanner drops the declaration up to its first '>' and reads the rest as text.
    EXPECT_EQ(book->chapters[0].text, "]>\n\nbefore &x; after");

    // Whatever precedes "<package" is cut so that the declaration comes first. The package is held
    // to a stricter rule than a chapter: a document type there makes the whole book count as
    // damaged.
    parts.package = doctype + parts.package.substr(parts.package.find("<package"));
    write_epub(dir.file("opf.epub"), parts);
    EXPECT_EQ(message_of(open_book(dir.file("opf.epub"))), "This .epub file looks damaged.");
}

TEST(OpenBook, FlatFormatsGoThroughChapterDetection) {
    TempDir dir;
    const std::string body = words(400);
    // Plain text has no heading marks, so the chapters are found from lines such as "Chapter 1"
    // standing alone between blank lines.
    write_bytes(dir.file("story.txt"), "Chapter 1\n\n" + body + "\n\nChapter 2\n\n" + body + "\n");
    auto book = open_book(dir.file("story.txt"));
    ASSERT_TRUE(book) << book.error().chain();
    EXPECT_EQ(book->title, "story");
    ASSERT_EQ(book->chapters.size(), 2u);
    EXPECT_EQ(book->chapters[0].title, "Chapter 1");

    write_bytes(dir.file("noext"), body);
    EXPECT_EQ(message_of(open_book(dir.file("noext"))), kUnsupported);

    // The lines are cut to 60 characters plus a full stop, and the empty strings stand for blank
    // lines around the headings.
    write_pdf(dir.file("doc.pdf"), {{"Chapter 1", "", body.substr(0, 60) + ".", "", "Chapter 2", "",
                                     body.substr(0, 60) + "."}});
    auto pdf = open_book(dir.file("doc.pdf"));
    ASSERT_TRUE(pdf) << pdf.error().chain();
    EXPECT_EQ(pdf->title, "doc");
    // Asks only that some chapter comes out; where the PDF's text splits is left open.
    EXPECT_FALSE(pdf->chapters.empty());
}

}  // namespace
}  // namespace quenlo
