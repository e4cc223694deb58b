// Our side of the whole-process document comparisons (catdoc, pandoc, pdftotext):
//   quenlo_text FILE
// writes the document's text from `extract_text` to standard output;
//   quenlo_text --book FILE
// the text of `open_book`'s chapters joined, as the program stores a document it opens. Linked with
// the document reader alone; PDFs go through its quenlo-pdftext helper, placed beside this program.
#include <cstdio>
#include <string>
#include <string_view>

#include "docread/lib.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "noop") return 0;
    if (argc == 3 && std::string_view(argv[1]) == "--book") {
        // The document as the program opens it into its library: the book, its chapters joined.
        auto book = quenlo::open_book(argv[2]);
        if (!book) {
            std::fprintf(stderr, "%s\n", book.error().chain().c_str());
            return 1;
        }
        const std::string text = quenlo::join_chapters(*book).text;
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: quenlo_text [--book] FILE | noop\n");
        return 2;
    }
    auto t = quenlo::extract_text(argv[1]);
    if (!t) {
        std::fprintf(stderr, "%s\n", t.error().chain().c_str());
        return 1;
    }
    std::fwrite(t->data(), 1, t->size(), stdout);
    return 0;
}
