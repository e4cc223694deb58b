// Our side of the whole-process document comparisons (catdoc, pandoc, pdftotext):
//   quenlo_text FILE
// writes the document's text from `extract_text` to standard output. Linked with the document
// reader alone; PDFs go through its quenlo-pdftext helper, placed beside this program.
#include <cstdio>
#include <string_view>

#include "docread/lib.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "noop") return 0;
    if (argc != 2) {
        std::fprintf(stderr, "usage: quenlo_text FILE | noop\n");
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
