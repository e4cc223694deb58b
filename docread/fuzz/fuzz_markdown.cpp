// Markdown to text, then the normal form; the normal form must be a fixed point.
#include <cstdint>
#include <string>

#include "docread/markdown.h"
#include "docread/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string normal = quenlo::normalize_document_text(quenlo::markdown_to_text(input));
    if (quenlo::normalize_document_text(normal) != normal) __builtin_trap();
    return 0;
}
