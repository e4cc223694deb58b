/*
 * Walks, checks, counts, repairs and converts UTF-8 text, and answers questions about single
 * characters. The walks that need code points go through next_char, which hands everything beyond
 * ASCII to decode, so a damaged byte counts as one U+FFFD in all of them. valid_utf8 uses the same
 * decode, while replace_invalid_utf8 does its own range checks because it must know how far a
 * broken sequence got. Character properties are answered by comparison for ASCII and from the
 * included tables otherwise. No function keeps state between calls; a walk's progress lives in the
 * caller's index.
 */
#include "base/utf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace quenlo {

namespace {

// Length of the sequence starting with lead byte b, or 0 if b cannot start one.
int sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    // C0 and C1 are refused because they could only start overlong ASCII: C1 81 would give 0x41,
    // which is 'A'.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    // F5 and above would start beyond U+10FFFF: 5 << 18 is already 0x140000.
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Decodes one well-formed sequence at s[i], or returns false.
bool decode(std::string_view s, std::size_t i, char32_t& c, int& len) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    len = sequence_length(b0);
    // The size test must come before any continuation byte is read, as a sequence may be cut off
    // by the end of the text.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
    if (len == 1) {
        c = b0;
        return true;
    }
    auto cont = [&](int k) { return static_cast<unsigned char>(s[i + k]); };
    for (int k = 1; k < len; ++k)
        if ((cont(k) & 0xC0) != 0x80) return false;
    if (len == 2) {
        // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        c = (char32_t(b0 & 0x1F) << 6) | (cont(1) & 0x3F);
        return true;
    }
    if (len == 3) {
        // E0 9F BF would give 0x7FF, which fits in two bytes.
        if (b0 == 0xE0 && cont(1) < 0xA0) return false;  // overlong
        // ED A0 80 would give 0xD800, the first surrogate.
        if (b0 == 0xED && cont(1) > 0x9F) return false;  // surrogate
        c = (char32_t(b0 & 0x0F) << 12) | (char32_t(cont(1) & 0x3F) << 6) | (cont(2) & 0x3F);
        return true;
    }
    if (b0 == 0xF0 && cont(1) < 0x90) return false;  // overlong
    // F4 90 80 80 would give 0x110000.
    if (b0 == 0xF4 && cont(1) > 0x8F) return false;  // above U+10FFFF
    c = (char32_t(b0 & 0x07) << 18) | (char32_t(cont(1) & 0x3F) << 12) |
        (char32_t(cont(2) & 0x3F) << 6) | (cont(3) & 0x3F);
    return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII eight bytes at a time.
        for (std::uint64_t word; s.size() - i >= 8; i += 8) {
            // Copied rather than read through a cast pointer, since the text may start at any
            // alignment.
            std::memcpy(&word, s.data() + i, sizeof word);
            // A set top bit in any of the eight bytes means non-ASCII. The mask is the same for
            // every byte, so byte order does not matter; the loop below then steps to the exact
            // byte.
            if (word & 0x8080808080808080ull) break;
        }
        // The word loop can end exactly at the end of the text, as with 16 ASCII bytes, and s[i]
        // must not be read then.
        if (i >= s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        int len;
        if (!decode(s, i, c, len)) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Needs i < s.size(), as the first byte is read unchecked.
char32_t next_char(std::string_view s, std::size_t& i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    char32_t c;
    int len;
    if (!decode(s, i, c, len)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // Each step consumes at least one byte, so the byte count is enough room for the result.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out += next_char(s, i);
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes. Stray continuation bytes add nothing here,
    // though next_char would give a U+FFFD for each.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
    // Both ends of the text are boundaries, an index past the end is not, and neither case reads
    // s[i].
    if (i == 0 || i >= s.size()) return i <= s.size();
    return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    while (i > 0 && !is_char_boundary(s, i)) --i;
    return i;
}

std::uint64_t utf16_offset(std::string_view s, std::size_t byte_offset) {
    std::uint64_t units = 0;
    std::size_t end = std::min(byte_offset, s.size());
    // An offset inside a character counts that whole character: for a two-byte character, offset 1
    // gives 1 unit.
    for (std::size_t i = 0; i < end;) units += next_char(s, i) >= 0x10000 ? 2 : 1;
    return units;
}

std::vector<std::uint64_t> utf16_offsets(std::string_view s,
                                         const std::vector<std::uint64_t>& byte_offsets) {
    std::vector<std::uint64_t> out;
    out.reserve(byte_offsets.size());
    // Both carry over from one target to the next, which is why the offsets must not decrease. For
    // a one-byte, a four-byte and a one-byte character, offsets 1, 5, 6 give 1, 3, 4; a repeated
    // offset repeats its count.
    std::size_t i = 0;
    std::uint64_t units = 0;
    for (std::uint64_t target : byte_offsets) {
        std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(target, s.size()));
        while (i < end) units += next_char(s, i) >= 0x10000 ? 2 : 1;
        out.push_back(units);
    }
    return out;
}

std::size_t utf16_length(std::string_view s) { return utf16_offset(s, s.size()); }

namespace {

#include "unicode_tables.inc"

std::uint8_t flags(char32_t c) {
    // Keeps the block lookup below inside its table.
    if (c >= kCodePointEnd) return 0;
    // Two steps: the block number picks a row, and the remainder picks the character's flags
    // within it.
    return kFlagBlocks[kFlagBlockOf[c / kFlagBlockSize]][c % kFlagBlockSize];
}

}  // namespace

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 folds capitals onto small letters. The neighbours stay out: '@' becomes
    // 0x60 and '[' becomes 0x7B, just outside 'a' to 'z'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return (flags(c) & kAlphabeticFlag) != 0;
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return (flags(c) & kNumericFlag) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return (flags(c) & kWhiteSpaceFlag) != 0;
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return (flags(c) & kUppercaseFlag) != 0;
}

std::string to_lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char b : s) ascii &= b < 0x80;
    // ASCII letters lower-case without regard to context, so the trip through UTF-16 is spared.
    if (ascii) {
        std::string out(s);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return out;
    }
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string lower_char(char32_t c) {
    // This form is two code points, while a table row holds only one.
    if (c == 0x130) return "i\xCC\x87";
    const auto* end = std::end(kSimpleLower);
    // The binary search relies on the rows being sorted by their first element.
    const auto* at = std::lower_bound(std::begin(kSimpleLower), end, c,
                                      [](const auto& pair, char32_t x) { return pair[0] < x; });
    std::string out;
    // A character without a row is its own lower case.
    append_utf8(out, at != end && at[0][0] == c ? at[0][1] : c);
    return out;
}

char32_t lower_first(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // A character above U+FFFF takes two units.
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = u_strToLower(dst, 8, src, n, "", &err);
    if (U_FAILURE(err) || len == 0) return c;
    UChar32 first;
    int32_t k = 0;
    // Joins a surrogate pair into one code point; whatever follows the first character is dropped.
    U16_NEXT(dst, k, len, first);
    return static_cast<char32_t>(first);
}

// The result is a view into the same bytes, so it lives no longer than they do.
std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // A trial index, so that i still points at the first character kept when the loop breaks.
        std::size_t j = i;
        if (!is_whitespace(next_char(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over continuation bytes to find where the last character starts. For E3 80
        // 80, start goes from 2 to 0, and all three bytes go as one blank.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t j = start;
        if (!is_whitespace(next_char(s, j))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_alphanumeric(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (is_alphanumeric(next_char(s, i))) return true;
    return false;
}

std::string replace_invalid_utf8(std::string_view s, Utf8Repair repair) {
    if (valid_utf8(s)) return std::string(s);
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = byte(i);
        // The length of the sequence b starts, and the range its second byte must lie in.
        std::size_t len = b < 0x80   ? 1
                          : b < 0xC2 ? 0
                          : b < 0xE0 ? 2
                          : b < 0xF0 ? 3
                          : b < 0xF5 ? 4
                                     : 0;
        // Narrowing the second byte rules out overlong forms, surrogates and values above
        // U+10FFFF, the same limits decode applies.
        unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        // s[i, k) is the maximal subpart: the whole sequence when k reaches i + len.
        std::size_t k = i + 1;
        if (len > 1 && k < s.size() && byte(k) >= lo && byte(k) <= hi) {
            ++k;
            while (k < i + len && k < s.size() && byte(k) >= 0x80 && byte(k) <= 0xBF) ++k;
        }
        // A lead byte cut off by the end of the text fails here too, as k stops at s.size().
        if (len > 0 && k == i + len) {
            out.append(s.substr(i, len));
        } else {
            append_utf8(out, 0xFFFD);
            // For E2 82 41, k stops at i + 2: MaximalSubpart writes one U+FFFD and goes on at 'A',
            // while EachByte goes back to 82, which gets a second one.
            if (repair == Utf8Repair::EachByte) k = i + 1;
        }
        i = k;
    }
    return out;
}

}  // namespace quenlo
