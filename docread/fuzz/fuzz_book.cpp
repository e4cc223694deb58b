// Chapter detection and joining: one start per chapter, in order, on character boundaries.
#include <cstdint>
#include <string>

#include "docread/book.h"
#include "base/utf.h"

// Builds a book from UTF-8 input, joins its chapters and traps as soon as a rule of the result is
// broken; input that is not UTF-8 is passed over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!valid_utf8(input)) return 0;
    Book book = book_from_text("t", input);
    if (book.chapters.empty()) __builtin_trap();
    BookText joined = join_chapters(book);
    // The size test goes first: with the book known to have chapters, it ensures that starts[0]
    // exists before it is read.
    if (joined.starts.size() != book.chapters.size() || joined.starts[0] != 0) __builtin_trap();
    for (std::size_t k = 0; k < joined.starts.size(); ++k) {
        if (!is_char_boundary(joined.text, joined.starts[k])) __builtin_trap();
        if (k > 0 && joined.starts[k] < joined.starts[k - 1]) __builtin_trap();
    }
    return 0;
}
