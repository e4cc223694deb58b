// The EPUB reader on a whole archive: every input opens as a book with chapters or gives an
// error, within the document's budget.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fuzz/check.h"
#include "base/utf.h"
#include "docread/lib.h"

namespace {

// The book file, in a folder of this process's own that goes when it ends.
const std::filesystem::path& book_path() {
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "fuzz_epub.XXXXXX").string();
        if (!mkdtemp(folder.data())) std::abort();
        static const std::filesystem::path kept = folder;
        std::atexit([] { std::filesystem::remove_all(kept); });
        return kept / "book.epub";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    using quenlo::fuzz::require;
    {
        std::ofstream out(book_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return 0;
    }
    auto book = open_book(book_path(), ReadLimits{4 << 20, 16 << 20});
    if (!book) return 0;
    require(!book->chapters.empty(), "a book has chapters");
    require(valid_utf8(book->title), "the title is UTF-8");
    for (const Chapter& c : book->chapters)
        require(valid_utf8(c.title) && valid_utf8(c.text), "a chapter is UTF-8");
    return 0;
}
