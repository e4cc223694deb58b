// Word 2007 reader: the input as document.xml (first byte even) or as a whole .docx archive.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "docread/docx.h"

// Runs the docx functions in the order they depend on each other, heading styles, paragraphs, then
// flat text, either on the bytes directly or after unpacking them, with one budget for the whole
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    if (size == 0) return 0;
    ReadBudget budget(ReadLimits{8 << 20, 16 << 20});
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        DocxHeadingStyles styles = docx_heading_styles(input);
        auto paragraphs = docx_paragraphs(input, styles, budget);
        if (paragraphs) docx_flat_text(*paragraphs);
        return 0;
    }
    // Static, so all runs share one in-memory file; it is cut to zero first, or the tail of a
    // longer earlier input would remain.
    static int fd = memfd_create("docx", 0);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()))
        return 0;
    auto parts = read_docx_parts("/proc/self/fd/" + std::to_string(fd), true, budget);
    if (parts) {
        auto paragraphs =
            docx_paragraphs(parts->document, docx_heading_styles(parts->styles), budget);
        if (paragraphs) docx_flat_text(*paragraphs);
    }
    return 0;
}
