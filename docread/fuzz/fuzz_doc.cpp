// Word 97-2003 reader and its compound-file reader, from the bytes of a file.
#include <cstdint>
#include <string>

#include "docread/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quenlo::ReadBudget budget(quenlo::ReadLimits{8 << 20, 16 << 20});
    auto text =
        quenlo::doc_text_from_bytes(std::string(reinterpret_cast<const char*>(data), size), budget);
    (void)text;
    return 0;
}
