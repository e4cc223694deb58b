#include "docread/doc.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf.h"
#include "docread/cfb.h"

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

// Calls `put` with each character of UTF-16LE bytes; an unpaired surrogate is U+FFFD.
template <class Put>
void each_utf16le(std::string_view bytes, Put put) {
    const std::size_t units = bytes.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = u16_at(bytes, 2 * k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            char32_t low = u16_at(bytes, 2 * (k + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        put((u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
}

// Calls `put` with each character of Windows-1252 bytes.
template <class Put>
void each_windows_1252(std::string_view bytes, Put put) {
    for (unsigned char b : bytes)
        put(b < 0x80 ? char32_t{b} : b < 0xA0 ? char32_t{kWindows1252High[b - 0x80]} : char32_t{b});
}

std::uint64_t utf8_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Word's raw text cleaned as it goes by, one character at a time: what clean_word_text does to a
// whole text, kept across pieces (a field may open in one piece and end in another).
class WordTextCleaner {
  public:
    explicit WordTextCleaner(std::string& out) : out_(out) {}

    // `written`: the character as the text spells it in UTF-8; empty, to encode `c`.
    void put(char32_t c, std::string_view written = {}) {
        switch (c) {
            case 0x13:
                in_instruction_.push_back(true);
                ++open_instructions_;
                return;
            case 0x14:
                if (!in_instruction_.empty() && in_instruction_.back()) {
                    in_instruction_.back() = false;
                    --open_instructions_;
                }
                return;
            case 0x15:
                if (!in_instruction_.empty()) {
                    if (in_instruction_.back()) --open_instructions_;
                    in_instruction_.pop_back();
                }
                return;
            default:
                break;
        }
        if (open_instructions_ > 0) return;
        // Every line break of the result is doubled, so it is written as "\n\n" at once.
        switch (c) {
            case 0x07:
            case 0x0A:
            case 0x0B:
            case 0x0C:
            case 0x0D:
                out_ += "\n\n";
                break;
            case 0x1E:
                out_ += '-';
                break;
            case 0xA0:
                out_ += ' ';
                break;
            case 0x09:
                out_ += '\t';
                break;
            default:
                if (c < 0x20) break;
                if (written.empty())
                    append_utf8(out_, c);
                else
                    out_.append(written);
        }
    }

  private:
    std::string& out_;
    std::vector<bool> in_instruction_;   // one per open field, innermost last
    std::size_t open_instructions_ = 0;  // open fields still in their instruction part
};

Result<std::string> read_pieces(const CompoundFile& cf, ReadBudget& budget) {
    ASSIGN_OR_RETURN(auto word_stream, cf.open_stream("/WordDocument"), "Not a Word document.");
    std::string word_copy;
    ASSIGN_OR_RETURN(auto word, cf.stream_view(word_stream, word_copy));
    const std::string_view w = word;

    if (w.size() < 2 || u16_at(w, 0) != kWordIdent) return fail("Not a Word 97-2003 document.");
    if (w.size() <= 11) return fail("damaged");
    const std::uint32_t flags = u16_at(w, 0x0A);
    if (flags & kEncrypted) return fail("This .doc file is password-protected.");

    ASSIGN_OR_RETURN(auto table_stream,
                     cf.open_stream((flags & kWhichTable) ? "/1Table" : "/0Table"),
                     "damaged .doc (no table stream)");
    std::string table_copy;
    ASSIGN_OR_RETURN(auto table, cf.stream_view(table_stream, table_copy));
    const std::string_view t = table;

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
    // The pieces are decoded and cleaned straight into the text, with no raw copy between.
    std::string text;
    WordTextCleaner cleaner(text);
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
        // Pieces may overlap and repeat the same bytes; the raw text's UTF-8 length is counted,
        // one byte per character first and the rest before the piece is decoded.
        RETURN_IF_ERROR(budget.charge(count));
        const std::string_view piece = w.substr(start, bytes);
        std::uint64_t raw_size = 0;
        auto measure = [&](char32_t c) { raw_size += utf8_size(c); };
        if (compressed)
            each_windows_1252(piece, measure);
        else
            each_utf16le(piece, measure);
        if (raw_size > count) RETURN_IF_ERROR(budget.charge(raw_size - count));
        // Grown by doubling: many small pieces must not reallocate the text once each.
        if (const std::size_t want = text.size() + static_cast<std::size_t>(raw_size);
            want > text.capacity())
            text.reserve(std::max(want, 2 * text.capacity()));
        auto clean = [&](char32_t c) { cleaner.put(c); };
        if (compressed)
            each_windows_1252(piece, clean);
        else
            each_utf16le(piece, clean);
    }
    return text;
}

}  // namespace

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    each_windows_1252(bytes, [&](char32_t c) { append_utf8(out, c); });
    return out;
}

std::string clean_word_text(std::string_view raw) {
    std::string out;
    // Only a line break grows, from one byte to two.
    out.reserve(raw.size() +
                static_cast<std::size_t>(std::count_if(raw.begin(), raw.end(), [](char c) {
                    return c == 0x07 || (c >= 0x0A && c <= 0x0D);
                })));
    WordTextCleaner cleaner(out);
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t start = i;
        const char32_t c = next_char(raw, i);
        cleaner.put(c, raw.substr(start, i - start));
    }
    return out;
}

namespace {

// A file that is no compound file at all (plain text, a .docx archive) is told so by the message
// alone, which says it already; a damaged compound file keeps what is wrong with it.
Error damaged_file(Error cause) {
    if (cause.messages().size() == 1 && cause.message() == kNotCompoundFile)
        return Error(std::string(kDamagedFile));
    return std::move(cause).context(std::string(kDamagedFile));
}

}  // namespace

Result<std::string> doc_text_from_bytes(std::string bytes, ReadBudget& budget) {
    auto cf = CompoundFile::from_bytes(std::move(bytes));
    if (!cf) return std::unexpected(damaged_file(std::move(cf.error())));
    return read_pieces(*cf, budget);
}

Result<std::string> read_doc_text(const std::filesystem::path& path, ReadBudget& budget) {
    std::error_code ec;
    if (std::uint64_t size = std::filesystem::file_size(path, ec);
        !ec && size > kMaxDocumentFileBytes)
        return std::unexpected(too_large_error(size));
    auto cf = CompoundFile::open(path, kMaxDocumentFileBytes);
    if (!cf) return std::unexpected(damaged_file(std::move(cf.error())));
    return read_pieces(*cf, budget);
}

Result<std::string> read_doc_text(const std::filesystem::path& path) {
    ReadBudget budget;
    return read_doc_text(path, budget);
}

}  // namespace quenlo
