// Writes the Unicode character tables of base/utf.cpp from the ICU it is built against, so that
// the character properties answer without ICU at run time (a small program such as the console
// companion then loads no ICU library at all).
//
// Per code point one byte of flags: the Alphabetic property, a numeric general category (Nd, Nl,
// No), White_Space and Uppercase. The 0x110000 bytes are cut into blocks of 256 code points, and
// each distinct block is stored once (about 130 of the 4,352). Beside them the simple lower-case
// mapping, as sorted pairs of the code points that have one.
//
// Usage: make_unicode_tables OUT.inc
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kCodePoints = 0x110000;
constexpr std::uint32_t kBlockSize = 256;

std::uint8_t flags_of(UChar32 c) {
    std::uint8_t f = 0;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) f |= 1;
    const auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) f |= 2;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) f |= 4;
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) f |= 8;
    return f;
}

// What goes before item i of a list written `per_line` items a line.
const char* separator(std::size_t i, std::size_t per_line) {
    if (i == 0) return "\n";
    return i % per_line == 0 ? ",\n" : ",";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_unicode_tables OUT.inc\n");
        return 2;
    }
    using Block = std::array<std::uint8_t, kBlockSize>;
    std::map<Block, std::size_t> numbers;
    std::vector<const Block*> blocks;
    std::vector<std::size_t> block_of;
    for (std::uint32_t start = 0; start < kCodePoints; start += kBlockSize) {
        Block block{};
        for (std::uint32_t i = 0; i < kBlockSize; ++i)
            block[i] = flags_of(static_cast<UChar32>(start + i));
        const auto [at, added] = numbers.emplace(block, blocks.size());
        if (added) blocks.push_back(&at->first);
        block_of.push_back(at->second);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lower;
    for (std::uint32_t c = 0; c < kCodePoints; ++c) {
        const auto l = static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(c)));
        if (l != c) lower.emplace_back(c, l);
    }

    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Written by tools/make_unicode_tables from ICU %s (Unicode %s).\n",
                 U_ICU_VERSION, U_UNICODE_VERSION);
    std::fprintf(out,
                 "constexpr std::uint8_t kAlphabeticFlag = 1, kNumericFlag = 2, "
                 "kWhiteSpaceFlag = 4, kUppercaseFlag = 8;\n");
    std::fprintf(out, "constexpr char32_t kCodePointEnd = 0x%X;\n", kCodePoints);
    std::fprintf(out, "constexpr std::uint32_t kFlagBlockSize = %u;\n", kBlockSize);
    std::fprintf(out, "constexpr std::uint%d_t kFlagBlockOf[%zu] = {",
                 blocks.size() <= 256 ? 8 : 16, block_of.size());
    for (std::size_t i = 0; i < block_of.size(); ++i)
        std::fprintf(out, "%s%zu", separator(i, 24), block_of[i]);
    std::fprintf(out, "};\n");
    std::fprintf(out, "constexpr std::uint8_t kFlagBlocks[%zu][%u] = {\n", blocks.size(),
                 kBlockSize);
    for (const Block* block : blocks) {
        std::fprintf(out, "{");
        for (std::uint32_t i = 0; i < kBlockSize; ++i)
            std::fprintf(out, "%s%u", i == 0 ? "" : ",", (*block)[i]);
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n");
    std::fprintf(out, "constexpr std::uint32_t kSimpleLower[%zu][2] = {", lower.size());
    for (std::size_t i = 0; i < lower.size(); ++i)
        std::fprintf(out, "%s{%u,%u}", separator(i, 8), lower[i].first, lower[i].second);
    std::fprintf(out, "};\n");
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
