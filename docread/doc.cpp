#include "docread/doc.h"

#include <array>
#include <vector>

#include "docread/cfb.h"
#include "base/utf.h"

namespace quenlo {

namespace {

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kEncrypted = 0x0100;
constexpr std::uint16_t kWhichTable = 0x0200;
constexpr std::size_t kFcClx = 0x01A2;
constexpr std::size_t kLcbClx = 0x01A6;

constexpr std::string_view kDamagedFile =
    "This .doc file looks damaged (or it's not a Word document).";
constexpr std::string_view kDamagedPieceTable = "damaged .doc (piece table)";

std::uint32_t u16_at(std::string_view b, std::uint64_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32_at(std::string_view b, std::uint64_t at) {
    return u16_at(b, at) | (u16_at(b, at + 2) << 16);
}

void append_utf16le(std::string& out, std::string_view bytes) {
    const std::size_t units = bytes.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = u16_at(bytes, 2 * k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            char32_t low = u16_at(bytes, 2 * (k + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
}

Result<std::string> read_pieces(const CompoundFile& cf, ReadBudget& budget) {
    auto word_stream = cf.open_stream("/WordDocument");
    if (!word_stream)
        return std::unexpected(std::move(word_stream.error()).context("Not a Word document."));
    auto word = cf.read_stream(*word_stream);
    if (!word) return std::unexpected(std::move(word.error()));
    std::string_view w = *word;

    if (w.size() < 2 || u16_at(w, 0) != kWordIdent) return fail("Not a Word 97-2003 document.");
    if (w.size() <= 11) return fail("damaged");
    const std::uint32_t flags = u16_at(w, 0x0A);
    if (flags & kEncrypted) return fail("This .doc file is password-protected.");

    auto table_stream = cf.open_stream((flags & kWhichTable) ? "/1Table" : "/0Table");
    if (!table_stream)
        return std::unexpected(
            std::move(table_stream.error()).context("damaged .doc (no table stream)"));
    auto table = cf.read_stream(*table_stream);
    if (!table) return std::unexpected(std::move(table.error()));
    std::string_view t = *table;

    if (w.size() <= kLcbClx + 3) return fail("damaged");
    // Offsets and lengths from the file are added in 64 bits, so no sum can wrap.
    const std::uint64_t fc_clx = u32_at(w, kFcClx);
    const std::uint64_t lcb_clx = u32_at(w, kLcbClx);
    if (fc_clx + lcb_clx > t.size() || lcb_clx == 0) return fail(std::string(kDamagedPieceTable));
    std::string_view clx = t.substr(fc_clx, lcb_clx);

    std::uint64_t p = 0;
    std::string_view plc;
    for (;;) {
        unsigned char kind = static_cast<unsigned char>(clx[p]);
        if (kind == 0x01) {
            if (p + 3 > lcb_clx) return fail("damaged");
            p += 3 + u16_at(clx, p + 1);
            if (p >= lcb_clx) return fail(std::string(kDamagedPieceTable));
        } else if (kind == 0x02) {
            if (p + 5 > lcb_clx) return fail("damaged");
            const std::uint64_t lcb = u32_at(clx, p + 1);
            if (p + 5 + lcb > lcb_clx) return fail(std::string(kDamagedPieceTable));
            plc = clx.substr(p + 5, lcb);
            break;
        } else {
            return fail(std::string(kDamagedPieceTable));
        }
    }

    // n + 1 character positions and n descriptors of 8 bytes; a PlcPcd under 4 bytes has none.
    const std::uint64_t lcb = plc.size();
    const std::uint64_t n = lcb < 4 ? 0 : (lcb - 4) / 12;
    std::string raw;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t cp = u32_at(plc, 4 * i);
        const std::uint64_t next_cp = u32_at(plc, 4 * (i + 1));
        const std::uint64_t count = next_cp < cp ? 0 : next_cp - cp;
        const std::uint64_t pcd = 4 * (n + 1) + 8 * i;
        if (pcd + 6 > lcb) return fail("damaged");
        const std::uint32_t fc_compressed = u32_at(plc, pcd + 2);
        const std::uint64_t fc = fc_compressed & 0x3FFFFFFF;
        const bool compressed = (fc_compressed & 0x40000000) != 0;
        const std::uint64_t start = compressed ? fc / 2 : fc;
        const std::uint64_t bytes = compressed ? count : 2 * count;
        if (start + bytes > w.size()) return fail("damaged .doc (text)");
        // Pieces may overlap and repeat the same bytes; at least one byte per character is
        // counted before decoding, the rest of the UTF-8 length after it.
        if (auto charged = budget.charge(count); !charged) return std::unexpected(charged.error());
        const std::size_t before = raw.size();
        std::string_view piece = w.substr(start, bytes);
        if (compressed)
            raw += decode_windows_1252(piece);
        else
            append_utf16le(raw, piece);
        const std::uint64_t added = raw.size() - before;
        if (added > count)
            if (auto charged = budget.charge(added - count); !charged)
                return std::unexpected(charged.error());
    }
    return clean_word_text(raw);
}

}  // namespace

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out += static_cast<char>(b);
        else
            append_utf8(out, (b < 0xA0) ? kWindows1252High[b - 0x80] : char32_t{b});
    }
    return out;
}

std::string clean_word_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::vector<bool> in_instruction;   // one per open field, innermost last
    std::size_t open_instructions = 0;  // open fields still in their instruction part
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t start = i;
        char32_t c = next_char(raw, i);
        switch (c) {
            case 0x13:
                in_instruction.push_back(true);
                ++open_instructions;
                continue;
            case 0x14:
                if (!in_instruction.empty() && in_instruction.back()) {
                    in_instruction.back() = false;
                    --open_instructions;
                }
                continue;
            case 0x15:
                if (!in_instruction.empty()) {
                    if (in_instruction.back()) --open_instructions;
                    in_instruction.pop_back();
                }
                continue;
            default:
                break;
        }
        if (open_instructions > 0) continue;
        // Every line break of the result is doubled, so it is written as "\n\n" at once.
        switch (c) {
            case 0x07:
            case 0x0A:
            case 0x0B:
            case 0x0C:
            case 0x0D:
                out += "\n\n";
                break;
            case 0x1E:
                out += '-';
                break;
            case 0xA0:
                out += ' ';
                break;
            case 0x09:
                out += '\t';
                break;
            default:
                if (c >= 0x20) out.append(raw.substr(start, i - start));
        }
    }
    return out;
}

Result<std::string> doc_text_from_bytes(std::string bytes, ReadBudget& budget) {
    auto cf = CompoundFile::from_bytes(std::move(bytes));
    if (!cf) return std::unexpected(std::move(cf.error()).context(std::string(kDamagedFile)));
    return read_pieces(*cf, budget);
}

Result<std::string> read_doc_text(const std::filesystem::path& path, ReadBudget& budget) {
    std::error_code ec;
    if (std::uint64_t size = std::filesystem::file_size(path, ec);
        !ec && size > kMaxDocumentFileBytes)
        return std::unexpected(too_large_error(size));
    auto cf = CompoundFile::open(path, kMaxDocumentFileBytes);
    if (!cf) return std::unexpected(std::move(cf.error()).context(std::string(kDamagedFile)));
    return read_pieces(*cf, budget);
}

Result<std::string> read_doc_text(const std::filesystem::path& path) {
    ReadBudget budget;
    return read_doc_text(path, budget);
}

}  // namespace quenlo
