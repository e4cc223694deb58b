/*
 * Checks UTF-8 validation and repair, UTF-16 offsets, character boundaries, and the Unicode
 * properties, lower-casing and trimming. Chosen examples cover the edge cases, and two tests then
 * sweep the code point range: the properties are held against ICU, and lower_char against to_lower
 * on a text of one character. The sweeps report a few differences one by one and then fail on the
 * total.
 */
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdint>
#include <string>

#include "base/utf.h"

namespace quenlo {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // `\xC3` alone is a lead byte with nothing after it, `\x80` a continuation byte with no lead,
    // and `\xFF` occurs nowhere in UTF-8.
    const Case cases[] = {
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xC3", false},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DamagedTextDecodesAsReplacementCharacters) {
    // The literal is split because a hex escape takes in every hex digit that follows, and `b` is
    // one.
    EXPECT_EQ(to_u32("a\xFF"
                     "b\xC3"),
              (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD}));
}

// Each row: the bytes, then the text with one U+FFFD per maximal subpart, then with one per byte.
TEST(Utf8, ReplacementOfIllFormedSequences) {
    struct Case {
        std::string_view bytes;
        std::string_view maximal_subpart;
        std::string_view each_byte;
    };
    // The two repairs differ only for a cut-off sequence of two or more bytes. E2 82 could begin a
    // three-byte character, so it is one maximal subpart and gives one U+FFFD, but two when each
    // byte counts.
    const Case cases[] = {
        {"", "", ""},
        {"plain \xC3\xA9", "plain \xC3\xA9", "plain \xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\U0001F600", "\U0001F600"},
        // Truncated sequences: the start of one is a single subpart.
        {"\xC3\x28", "\uFFFD(", "\uFFFD("},
        {"\xE2\x82\x28", "\uFFFD(", "\uFFFD\uFFFD("},
        {"\xF0\x9F\x98", "\uFFFD", "\uFFFD\uFFFD\uFFFD"},
        {"a\xF0\x9F\x98z\xE2\x82", "a\uFFFDz\uFFFD", "a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD"},
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC", "\uFFFD\uFFFD\u20AC"},
        // Overlongs: their second byte is out of range, so every byte stands alone.
        {"\xC0\xAF", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        // A surrogate is no subpart of anything.
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
        {"\xED\x9F\xBF", "\uD7FF", "\uD7FF"},
        // Above U+10FFFF, and lead bytes that begin nothing.
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x8F\xBF\xBF", "\U0010FFFF", "\U0010FFFF"},
        {"\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xFF", "\uFFFD", "\uFFFD"},
        {"a\x80\x80z", "a\uFFFD\uFFFDz", "a\uFFFD\uFFFDz"},
    };
    for (const auto& c : cases) {
        const std::string in = testing::PrintToString(c.bytes);
        // With no mode given, the repair works by maximal subparts.
        EXPECT_EQ(replace_invalid_utf8(c.bytes), c.maximal_subpart) << in;
        EXPECT_EQ(replace_invalid_utf8(c.bytes, Utf8Repair::MaximalSubpart), c.maximal_subpart)
            << in;
        EXPECT_EQ(replace_invalid_utf8(c.bytes, Utf8Repair::EachByte), c.each_byte) << in;
        // One per byte is what decoding character by character gives.
        EXPECT_EQ(to_utf8(to_u32(c.bytes)), c.each_byte) << in;
        EXPECT_TRUE(valid_utf8(replace_invalid_utf8(c.bytes))) << in;
    }
}

TEST(Utf16, OffsetsCountSurrogatePairsAndCombiningMarks) {
    // "a", "é" (2 bytes), "😀" (4 bytes, 2 units), "e" + combining acute (1 + 2 bytes, 2 units).
    std::string s =
        "a\xC3\xA9\xF0\x9F\x98\x80"
        "e\xCC\x81";
    // Offsets go in as bytes and come out as UTF-16 units: byte 3 follows `a` and `é`, so 2 units;
    // byte 7 also follows the emoji's surrogate pair, so 4; the end, byte 10, is at 6.
    EXPECT_EQ(utf16_offset(s, 0), 0u);
    EXPECT_EQ(utf16_offset(s, 3), 2u);
    EXPECT_EQ(utf16_offset(s, 7), 4u);
    EXPECT_EQ(utf16_length(s), 6u);
    EXPECT_EQ(utf16_offsets(s, {0, 1, 3, 7, 10}), (std::vector<std::uint64_t>{0, 1, 2, 4, 6}));
}

TEST(Utf8, Boundaries) {
    std::string s = "a\xE2\x82\xAC";
    // The euro sign fills bytes 1 to 3, so offset 3 lies inside it and moves back to 1. Offset 4
    // is the end of the text and a boundary itself, and 99 is held to that end.
    EXPECT_EQ(floor_char_boundary(s, 3), 1u);
    EXPECT_EQ(floor_char_boundary(s, 4), 4u);
    EXPECT_EQ(floor_char_boundary(s, 99), 4u);
    EXPECT_FALSE(is_char_boundary(s, 2));
}

TEST(Unicode, Properties) {
    EXPECT_TRUE(is_alphanumeric(U'é'));
    EXPECT_TRUE(is_alphanumeric(U'Ж'));
    EXPECT_TRUE(is_alphanumeric(U'٣'));  // Arabic-Indic digit
    EXPECT_TRUE(is_alphanumeric(U'½'));  // No
    EXPECT_TRUE(is_alphanumeric(U'あ'));
    EXPECT_FALSE(is_alphanumeric(U'…'));
    EXPECT_FALSE(is_alphanumeric(U'_'));
    EXPECT_TRUE(is_whitespace(U'\u00A0'));
    EXPECT_TRUE(is_whitespace(U'\u3000'));
    // The zero width space lacks the White_Space property, whatever its name suggests.
    EXPECT_FALSE(is_whitespace(U'\u200B'));
    EXPECT_TRUE(is_uppercase(U'Ä'));
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(to_lower("HeLLo"), "hello");
    EXPECT_EQ(to_lower("ÀÉÎ"), "àéî");
    // Capital sigma becomes `ς` at the end of a word and `σ` elsewhere, so to_lower has to look at
    // the neighbouring characters.
    EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
    // U+0130 lowers to two characters, `i` and the combining dot U+0307; lower_first gives just
    // the first of them.
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(lower_first(U'\u0130'), U'i');
    EXPECT_EQ(lower_first(U'Ж'), U'ж');
}

TEST(Unicode, PropertiesMatchIcuForEveryCodePoint) {
    struct Case {
        const char* name;
        bool (*ours)(char32_t);
        bool (*icu)(UChar32);
    };
    const Case cases[] = {
        {"Alphabetic", is_alphabetic,
         [](UChar32 c) { return bool(u_hasBinaryProperty(c, UCHAR_ALPHABETIC)); }},
        {"White_Space", is_whitespace,
         [](UChar32 c) { return bool(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)); }},
        {"Uppercase", is_uppercase,
         [](UChar32 c) { return bool(u_hasBinaryProperty(c, UCHAR_UPPERCASE)); }},
        {"Nd, Nl or No", is_numeric,
         [](UChar32 c) {
             const auto type = u_charType(c);
             return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                    type == U_OTHER_NUMBER;
         }},
    };
    for (const auto& row : cases) {
        int differing = 0;
        // One past the last code point too, which has none of the properties.
        for (char32_t c = 0; c <= 0x110000; ++c) {
            // The count goes up only on a difference, and only the first three in a row are
            // printed, so a badly wrong property does not flood the output.
            if (row.ours(c) != row.icu(static_cast<UChar32>(c)) && ++differing <= 3)
                ADD_FAILURE() << row.name << " of U+" << std::hex << std::uppercase
                              << static_cast<std::uint32_t>(c);
        }
        EXPECT_EQ(differing, 0) << row.name;
    }
}

TEST(Unicode, LowerCharIsTheWholeTextLowerCasingOfOneCharacter) {
    EXPECT_EQ(lower_char(U'A'), "a");
    EXPECT_EQ(lower_char(U'\u0130'), "i\xCC\x87");
    // With no letter before it the sigma is not word-final, so it takes the plain form.
    EXPECT_EQ(lower_char(U'Σ'), "σ");
    int differing = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates have no UTF-8 form, so there is no text to compare with.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string one;
        append_utf8(one, c);
        if (lower_char(c) != to_lower(one) && ++differing <= 3)
            ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(differing, 0);
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
    // U+00A0 and U+3000 are trimmed like ASCII blanks, while the space between the letters stays.
    EXPECT_EQ(trim("\u00A0 \t x y \u3000\n"), "x y");
    EXPECT_EQ(trim(" \t "), "");
}

}  // namespace
}  // namespace quenlo
