// Writes a few small valid inputs for each reader's fuzz target into <folder>/fuzz_<reader>/, the
// folder given as argument.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../tests/fixtures.h"

int main(int argc, char** argv) {
    using namespace quenlo::testing_fixtures;
    if (argc != 2) return 2;
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    for (const char* name : {"fuzz_docx", "fuzz_doc", "fuzz_markdown", "fuzz_book"})
        fs::create_directories(root / name);

    const std::string body =
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/></w:r><w:del><w:r><w:t>x</w:t></w:r></w:del></w:p>";
    write_bytes(root / "fuzz_docx/xml", std::string(1, '\0') + docx_document_xml(body));
    write_docx(root / "docx.tmp", body,
               "<w:style w:styleId=\"H\"><w:name w:val=\"heading 1\"/></w:style>");
    std::ifstream in(root / "docx.tmp", std::ios::binary);
    write_bytes(root / "fuzz_docx/zip", "\1" + std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove(root / "docx.tmp");

    WordDoc doc;
    doc.pieces = {{u"Hello \x13 PAGE \x14"
                   u"1\x15 world\r",
                   true},
                  {u"\u00FCber\r", false}};
    write_bytes(root / "fuzz_doc/small", make_word_document(doc));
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
    return 0;
}
