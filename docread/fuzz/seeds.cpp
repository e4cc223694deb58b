// Writes a few small valid inputs for each reader's fuzz target into <folder>/fuzz_<reader>/, the
// folder given as argument.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../tests/book_fixtures.h"
#include "../tests/fixtures.h"

// Builds documents with the test fixtures and byte strings by hand, after making one folder per
// target, and returns 2 unless exactly one argument is given. Each seed follows the input layout
// its target reads, such as the first byte by which the docx and PDF targets pick a part. A change
// of layout in a target therefore has to be matched here.
int main(int argc, char** argv) {
    using namespace quenlo::testing_fixtures;
    if (argc != 2) return 2;
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    for (const char* name : {"fuzz_docx", "fuzz_doc", "fuzz_markdown", "fuzz_book", "fuzz_html",
                             "fuzz_epub", "fuzz_pdf"})
        fs::create_directories(root / name);

    const std::string body =
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/></w:r><w:del><w:r><w:t>x</w:t></w:r></w:del></w:p>";
    // The even first byte makes the target read the rest as document XML. It is built with a count
    // because a "\0" literal would be taken as an empty string.
    write_bytes(root / "fuzz_docx/xml", std::string(1, '\0') + docx_document_xml(body));
    write_docx(root / "docx.tmp", body,
               "<w:style w:styleId=\"H\"><w:name w:val=\"heading 1\"/></w:style>");
    // write_docx writes to a path, so the archive goes to a temporary file and is read back to put
    // the odd selector byte in front of it.
    std::ifstream in(root / "docx.tmp", std::ios::binary);
    write_bytes(root / "fuzz_docx/zip", "\1" + std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove(root / "docx.tmp");

    // The first literal is split after \x14 because a hex escape takes in every hex digit that
    // follows; joined, the "1" would become part of the escape.
    WordDoc doc;
    doc.pieces = {{u"Hello \x13 PAGE \x14"
                   u"1\x15 world\r",
                   true},
                  {u"\u00FCber\r", false}};
    write_bytes(root / "fuzz_doc/small", make_word_document(doc));
    // At one byte or two each, 5000 characters exceed the 4096 bytes below which a compound file
    // normally keeps a stream in its mini stream.
    doc.pieces = {{std::u16string(5000, u'a'), true}};
    write_bytes(root / "fuzz_doc/regular", make_word_document(doc));

    write_bytes(root / "fuzz_markdown/a",
                "---\nt: x\n---\n# Title\n- [x] item\n  more\n[link](u) <b>b</b> *e* "
                "snake_case\n```\ncode\n```\n");
    write_bytes(root / "fuzz_markdown/links",
                "# Name [![v](https://b/v.svg)](https://p) [![c](i)][r]\n[a [b](c) d](e(f))\n"
                "See [the\nlong text](https://x\n) and > [q\n> r](s)\n- [i\n  j](k)\n");
    write_bytes(root / "fuzz_book/a", "Preface\n\nChapter 1\nThe Arrival\n\n" +
                                          std::string(300, 'a') + "\n\nCHAPTER II\n\n" +
                                          std::string(300, 'b') + "\n\nI.\nII.\nIII.\n");

    // Holds cases html_to_text treats specially: entities, skipped rt, sup and script elements, a
    // note link and its aside, CDATA, a comment and a line break.
    const std::string page = xhtml_document(
        "<h1>One &amp; <ruby>\u6F22<rt>kan</rt></ruby></h1><p>Text&#x27;s <sup>1</sup> "
        "<a epub:type='noteref' href='#n1'>1</a></p><aside epub:type='footnote' id='n1'>Note"
        "</aside><script>x</script><![CDATA[<kept>]]><!-- gone --><p>caf&eacute;<br/>end</p>",
        "Title");
    write_bytes(root / "fuzz_html/page", page);
    // The inner list puts the second link one level deeper. With a single link on each level,
    // parse_nav_doc returns only the first.
    const std::string nav =
        "<html><body><nav epub:type='toc'><ol><li><a href='c1.xhtml#top'>One</a><ol><li>"
        "<a href='c2.xhtml'>Two &lt;b&gt;</a></li></ol></li></ol></nav></body></html>";
    write_bytes(root / "fuzz_html/nav", nav);

    // The spine names c1 twice, so the same item is listed, and its entry read, more than once.
    EpubParts book;
    book.package = opf_document("<dc:title>T</dc:title><dc:creator>A</dc:creator>",
                                "<item id='n' href='nav.xhtml' media-type='application/xhtml+xml' "
                                "properties='nav'/><item id='c1' href='c1.xhtml' "
                                "media-type='application/xhtml+xml'/><item id='c2' "
                                "href='Text/c2.xhtml' media-type='application/xhtml+xml'/>",
                                "<itemref idref='c1'/><itemref idref='c2'/><itemref idref='c1'/>");
    book.files = {{"OEBPS/nav.xhtml", nav},
                  {"OEBPS/c1.xhtml", page},
                  {"OEBPS/Text/c2.xhtml", xhtml_document("<p>" + std::string(400, 'b') + "</p>")}};
    write_epub(root / "fuzz_epub/book", book);
    // The same variable is reused with its package and files replaced: now the spine names an NCX
    // and no item is a navigation document.
    book.package =
        opf_document("<dc:title>Old</dc:title>",
                     "<item id='ncx' href='toc.ncx' media-type='application/x-dtbncx+xml'/>"
                     "<item id='c1' href='c1.xhtml' media-type='application/xhtml+xml'/>",
                     "<itemref idref='c1'/>", "toc='ncx'", "2.0");
    book.files = {{"OEBPS/toc.ncx",
                   "<ncx><navMap><navPoint><navLabel><text>One</text></navLabel><content "
                   "src='c1.xhtml'/></navPoint></navMap></ncx>"},
                  {"OEBPS/c1.xhtml", page}};
    write_epub(root / "fuzz_epub/ncx", book);

    // The helper's output: pages ending in a form feed, an outline mark before its chapter.
    write_bytes(root / "fuzz_pdf/output",
                std::string(1, '\0') +
                    "Contents\nIntroduction . . . 3\n\f\x1e"
                    "1 Introduction\n1 Introduction\nThe first line of a para-\ngraph "
                    "goes on.\n\nNext\f\x1e"
                    "A\nText\n\f");
    // A page of words, each: flags, x and y (two bytes each), width, height, length, text; a
    // flags byte divisible by 8 is an outline mark: top, length, title.
    std::string words = "\1";
    // Reverses the reader in fuzz_pdf.cpp, which divides by 10 and subtracts 100: x = 72 is stored
    // as 1720, bytes B8 06, and read back as 72. The text must hold 1 to 24 bytes, as its length
    // is stored less one and read modulo 24 before one is added.
    auto word = [&](std::uint8_t flags, int x, int y, std::string_view text) {
        words += char(flags);
        for (int v : {x * 10 + 1000, y * 10 + 1000}) {
            words += char(v & 0xff);
            words += char(v >> 8);
        }
        words += char(text.size() * 6);
        words += char(12);
        words += char(text.size() - 1);
        words += text;
    };
    // Flags 5 give rotation 1 (5 % 4) and a space after the word (5 & 4); flags 1 give the same
    // rotation and no space.
    word(5, 72, 72, "Hello");
    word(1, 110, 72, "world.");
    word(5, 72, 300, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
    word(1, 110, 300, "12");
    // The mark's top of 200 is stored as 3000, low byte first, and the 7 is the length of
    // "Chapter", stored as it is and not less one as for a word.
    words += '\x08';
    words += char((200 * 10 + 1000) & 0xff);
    words += char((200 * 10 + 1000) >> 8);
    words += char(7);
    words += "Chapter";
    word(1, 300, 72, "column");
    write_bytes(root / "fuzz_pdf/words", words);
    return 0;
}
