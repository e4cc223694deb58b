/*
 * Checks the functions that turn clip text and book titles into file names: unwanted characters
 * become blanks, long names are cut, and a default name fills in when nothing is left. Limits are
 * counted in characters for the naming functions but in bytes for fit_file_name, which also
 * reserves room for a number and extension. unique_path then looks at the folder and counts up
 * until a name is free.
 */
#include "apps/studio/src/stores/file_names.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/studio/src/audio_files/tests/audiofiles_support.h"
#include "base/utf.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

TEST(ExportFileName, KeepsWordsOfLettersDigitsApostrophesAndHyphens) {
    // Characters are counted, not bytes. Five words of nine letters with their blanks fill 50, and
    // the last blank is dropped, leaving 49. In the accented row four words of ten with their
    // blanks take 44, so the fifth is cut to six letters.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Voice clip"},
        {"\u00ab?!\u00bb", "Voice clip"},
        {"   \t\n", "Voice clip"},
        {"Hello, world! It's a well-known fact.", "Hello world It's a well-known fact"},
        {"one two three four five six seven eight nine ten", "one two three four five six seven"},
        {"\u00c7a va tr\u00e8s bien", "\u00c7a va tr\u00e8s bien"},
        {"take.two_final", "take two final"},
        {"#1 & the 'best' \u2014 r\u00e9sum\u00e9 \u0663\u0664",
         "1 the 'best' r\u00e9sum\u00e9 \u0663\u0664"},
        // Seven words of 50+ characters: the first 50, without the blank the cut leaves at the end.
        {"abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi",
         "abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(export_file_name(in), want) << in;
}

TEST(TitleFileName, KeepsWhatWindowsAllows) {
    struct Case {
        std::string title;
        std::size_t max;
        std::string want;
    };
    // A forbidden character becomes a blank and runs of blanks shrink to one. Full stops go only
    // at the end. "Part one. Two" cut at 9 ends in the stop and at 10 in the blank after it, so
    // trimming has to follow the cut. The default name is not held to the limit, as the row with 0
    // shows.
    const Case cases[] = {
        {"Chapter 1: The End...", 80, "Chapter 1 The End"},
        {"...", 80, "Audiobook"},
        {"???", 80, "Audiobook"},
        {"", 80, "Audiobook"},
        {"Tom's Book, #2 & More", 80, "Tom's Book, #2 & More"},
        {".hidden and v1.2 stay", 80, ".hidden and v1.2 stay"},
        {"a/b\\c|d*e\"f<g>h\x01i\u0085j", 80, "a b c d e f g h i j"},
        {"The End . . .", 80, "The End"},
        // Cuts that end in a full stop or a blank.
        {"Part one. Two", 9, "Part one"},
        {"Part one. Two", 10, "Part one"},
        {"abc", 0, "Audiobook"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_file_name(c.title, c.max), c.want) << c.title;

    // A long title never exceeds the limit nor ends in a blank or a full stop.
    std::string long_title;
    // Twenty times six characters are 120, and six limits in a row make the cut fall once at every
    // place within "Word. ".
    for (int i = 0; i < 20; ++i) long_title += "Word. ";
    ASSERT_GE(char_count(long_title), 100u);
    for (std::size_t max : {80u, 79u, 78u, 77u, 76u, 75u}) {
        const std::string name = title_file_name(long_title, max);
        EXPECT_LE(char_count(name), max);
        EXPECT_NE(name.back(), ' ');
        EXPECT_NE(name.back(), '.');
    }
}

TEST(FileNameChars, OneCharacterForEachCharacter) {
    // Each replaced character leaves one blank and runs are not merged, so the counts agree. The
    // stem version also blanks the emoji, the underscore and the full stop, which the other keeps.
    const std::string text = "\u00c9t\u00e9 \U0001F600 a_b.c: \u65e5\u672c";
    EXPECT_EQ(char_count(file_stem_chars(text)), char_count(text));
    EXPECT_EQ(char_count(safe_file_name_chars(text)), char_count(text));
    EXPECT_EQ(file_stem_chars(text), "\u00c9t\u00e9   a b c  \u65e5\u672c");
    EXPECT_EQ(safe_file_name_chars(text), "\u00c9t\u00e9 \U0001F600 a_b.c  \u65e5\u672c");
    EXPECT_EQ(take_chars("\u00e9t\u00e9", 2), "\u00e9t");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    EXPECT_EQ(take_chars("ab", 0), "");
}

TEST(FitFileName, CutsBytesAtACharacterBoundaryAndLeavesRoomForTheTail) {
    const std::string clef = "\U0001D11E";  // four bytes
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += clef;
    // The tail is taken off the limit first: 255 - 4 leaves 251 bytes, room for 62 whole clefs or
    // 248 bytes. With "abcd" in front 247 remain, so only 61 fit.
    const struct {
        std::string name, tail;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"Short", ".m4b", 255, "Short"},
        {eighty, ".m4b", 255, eighty.substr(0, 248)},      // 62 whole characters
        {eighty, " (2).m4b", 255, eighty.substr(0, 244)},  // 61
        {"ab" + eighty, ".m4b", 255, "ab" + eighty.substr(0, 248)},
        {"abc" + eighty, ".m4b", 255, "abc" + eighty.substr(0, 248)},
        {"abcd" + eighty, ".m4b", 255, "abcd" + eighty.substr(0, 244)},
        {"Word. And more", "", 6, "Word"},  // no full stop or space left at the end
        {"abcdef", ".m4b", 3, ""},
    };
    for (const auto& c : cases) {
        const std::string fitted = fit_file_name(c.name, c.tail, c.max);
        EXPECT_EQ(fitted, c.expected) << c.name.size() << " bytes, tail " << c.tail;
        // A tail longer than the limit leaves an empty name; there the tail alone sets the bound,
        // 4 against a limit of 3.
        EXPECT_LE(fitted.size() + c.tail.size(), std::max(c.max, c.tail.size()));
        EXPECT_TRUE(valid_utf8(fitted));
    }
}

TEST(UniquePath, StepsPastWhatExists) {
    const fs::path dir = testing_support::work_dir() / "unique";
    fs::create_directories(dir);
    EXPECT_EQ(unique_path(dir, "Book", "m4b"), dir / "Book.m4b");
    std::ofstream(dir / "Book.m4b") << "x";
    EXPECT_EQ(unique_path(dir, "Book", "m4b"), dir / "Book (2).m4b");
    std::ofstream(dir / "Book (2).m4b") << "x";
    EXPECT_EQ(unique_path(dir, "Book", "m4b"), dir / "Book (3).m4b");

    // Without an extension a folder takes the name too, and so does a link to nowhere.
    fs::create_directory(dir / "Book");
    // A check that follows links would call this name free, as the target does not exist; the link
    // itself has to count.
    fs::create_symlink(dir / "nowhere", dir / "Book (2)");
    EXPECT_EQ(unique_path(dir, "Book", ""), dir / "Book (3)");
}

}  // namespace
}  // namespace quenlo
