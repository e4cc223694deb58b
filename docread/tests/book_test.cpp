/*
 * Checks how plain text becomes a book of chapters and how chapters become one text again. The
 * first tests cover the small judges of a line (words, numbers, Roman numerals, whole headings),
 * and the later ones the splitters and `book_from_text`, which cut a text where such lines stand
 * or, failing that, by size. The last tests go the other way, from a chapter to its spoken form
 * and to a joined text with byte offsets. The tests share no state, only `paragraph`, whose filler
 * is long enough to pass for a chapter's body and holds nothing that reads as a heading.
 */
#include "docread/book.h"

#include <gtest/gtest.h>

#include "base/utf.h"

namespace quenlo {
namespace {

// Words of nine letters, each followed by a space, on one line. A size that is a multiple of ten
// therefore ends in a space: at 250 bytes, index 249 is one. The split tests compare whole
// chapters with this filler, so they also show that this last space survives the split.
std::string paragraph(std::size_t bytes, char fill = 'x') {
    std::string p(bytes, fill);
    for (std::size_t k = 9; k < bytes; k += 10) p[k] = ' ';
    return p;
}

TEST(ChapterHeading, LanguagesAndForms) {
    const char* headings[] = {
        "Chapter 12",      "CHAPTER XII",
        "Chapter Twelve",  "Book I",
        "Kapitel 3",       "Capítulo primero",
        "Chapitre 5",      "Tome premier",
        "Première partie", "Parte uno",
        "Глава 5",         "Часть первая",
        "第三章",          "第12話",
        "Prologue",        "Epilogue: Ten Years Later",
        "  Chapter 3.  ",  "Erstes Kapitel",
        "First Part",      "Chapter One: The Beginning of Everything That Ever Was",
        "プロローグ",      "Capitolo secondo",
        "Livre deux",      "Capítulo 4",
        "PART ONE",        "Avant-propos",
    };
    // Case, outer spaces and a closing full stop don't matter, and the number may be digits, a
    // Roman numeral or a word, before or after the label. A word such as "Prologue" stands without
    // a number, and more words may follow a colon.
    for (const char* h : headings) EXPECT_TRUE(is_chapter_heading(h)) << h;
    const char* not_headings[] = {
        "Chapter Twenty-One",
        "Chapter",
        "1. Introduction",
        "Chapter 1,",
        "Chapter 2;",
        "第１章",
        "第章",
        "第",
        "Prologue to a story that begins here",
        "",
        "   ",
        "It was a dark night.",
        "The book one reads",
        "Chapter 12345",
    };
    // Near misses: a label alone, a number of five digits, a compound such as "Twenty-One", a
    // full-width digit, or a comma or semicolon at the end, which marks a line that runs on.
    for (const char* h : not_headings) EXPECT_FALSE(is_chapter_heading(h)) << h;

    // A 71-character line and an 11-word line are never headings.
    std::string long_line = "Chapter 1 " + std::string(61, 'a');
    // "Chapter 1 " is 10 characters and the filler 61. The text is ASCII, so cutting it at byte 70
    // below leaves exactly 70 characters, the longest line accepted.
    ASSERT_EQ(char_count(long_line), 71u);
    EXPECT_FALSE(is_chapter_heading(long_line));
    EXPECT_TRUE(is_chapter_heading(long_line.substr(0, 70)));
    // Two words and nine letters make 11; the next line has one letter fewer and passes with 10.
    EXPECT_FALSE(is_chapter_heading("Chapter one a b c d e f g h i"));
    EXPECT_TRUE(is_chapter_heading("Chapter one a b c d e f g h"));
}

TEST(ChapterHeading, WordsAndNumbers) {
    // Words are lower-cased and lose the punctuation at their ends, but keep a hyphen inside. A
    // word of punctuation alone, here "--", leaves an empty entry instead of vanishing, so code
    // that walks the words has to expect empty ones.
    EXPECT_EQ(heading_words("  Chapter  ONE: (the) -- twenty-one "),
              (std::vector<std::string>{"chapter", "one", "the", "", "twenty-one"}));
    EXPECT_TRUE(is_number_word("1234"));
    EXPECT_FALSE(is_number_word("12345"));
    EXPECT_TRUE(is_number_word("mmmdccc"));
    // A well-formed numeral for 3860, yet refused: nine letters are too many, while the seven of
    // "mmmdccc" pass.
    EXPECT_FALSE(is_number_word("mmmdccclx"));
    EXPECT_TRUE(is_number_word("zwölf"));
    EXPECT_FALSE(is_number_word("XII"));  // lower-cased words only
    // `heading_words` can yield an empty word, which must not pass as a number.
    EXPECT_FALSE(is_roman_numeral(""));

    // Only the letters count, not their order: "DID" and "CIVIL" are no valid numerals but pass.
    // Outer spaces and closing full stops are ignored.
    for (const char* line : {"XIV.", "MIX", "DID", "CIVIL", " IV.. "})
        EXPECT_TRUE(is_roman_heading_line(line)) << line;
    // Unlike `is_number_word`, this takes capitals only, and a colon at the end rules the line
    // out.
    for (const char* line : {"xiv", "XIV:", "", "...", "ABC", "MMMDCCCLX"})
        EXPECT_FALSE(is_roman_heading_line(line)) << line;
}

TEST(SplitIntoChapters, HeadingsWithEnoughTextStartChapters) {
    const std::string body = paragraph(250);
    // Each `body` of 250 bytes clears the 200 bytes a heading needs after it. "Chapter 3" is
    // followed only by "short" and so fails.
    std::string text = "Preface words.\n\nChapter 1\nThe Arrival\n\n" + body + "\n\nChapter 2\n" +
                       "It was late.\n\n" + body + "\n\nChapter 3\nshort\n\nChapter 4...\n\n" +
                       body;
    auto chapters = split_into_chapters(text);
    ASSERT_EQ(chapters.size(), 4u);
    // Text before the first kept heading becomes a chapter of its own without a title.
    EXPECT_EQ(chapters[0], (Chapter{"", "Preface words."}));
    EXPECT_EQ(chapters[1], (Chapter{"Chapter 1: The Arrival", body}));
    // A subtitle candidate that ends in "." stays in the text.
    EXPECT_EQ(chapters[2].title, "Chapter 2");
    // "Chapter 3" has under 200 bytes before the next heading: it stays a paragraph.
    EXPECT_EQ(chapters[2].text, "It was late.\n\n" + body + "\n\nChapter 3\n\nshort");
    // The dots after "Chapter 4..." are dropped from the title.
    EXPECT_EQ(chapters[3], (Chapter{"Chapter 4", body}));
}

TEST(SplitIntoChapters, FewerThanTwoHeadingsLeaveTheTextWhole) {
    const std::string text = "Intro\n\nChapter 1\n" + paragraph(500) + "\r\n";
    // The one chapter is the input byte for byte, with its "\r\n" and the heading line still in
    // the text.
    EXPECT_EQ(split_into_chapters(text), (std::vector<Chapter>{{"", text}}));
    EXPECT_EQ(split_into_chapters(""), (std::vector<Chapter>{{"", ""}}));
}

TEST(SplitIntoChapters, RomanNumeralsNeedThreeLines) {
    const std::string body = paragraph(300);
    const std::string three = "I.\n" + body + "\nII\n" + body + "\nIII\n" + body;
    // Roman lines need no blank lines around them, and the full stop of "I." is not part of the
    // title.
    auto chapters = split_into_chapters(three);
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0], (Chapter{"I", body}));
    EXPECT_EQ(chapters[2], (Chapter{"III", body}));

    const std::string two = "IV.\n" + body + "\n\nXII\n" + body;
    // Two Roman lines are under the minimum of three, although each has enough text after it.
    EXPECT_EQ(split_into_chapters(two).size(), 1u);
}

TEST(SplitIntoChapters, HeadingSplitOverTwoLines) {
    const std::string body = paragraph(300);
    const std::string text = "PART\nONE\n\n" + body + "\n\nPART\nTWO\n\n" + body;
    auto chapters = split_into_chapters(text);
    ASSERT_EQ(chapters.size(), 2u);
    // The title keeps the line break between its two lines.
    EXPECT_EQ(chapters[0], (Chapter{"PART\nONE", body}));

    // Lines ending in "\r\n": the blocks, and the chapters made of them, lose the "\r"; a "\r"
    // that ends no line stays.
    const std::string crlf = "PART\r\nONE\r\n\r\n" + body + "\r\nsecond\rline\r\n\r\nPART\r\nTWO";
    auto split = split_into_chapters(crlf + "\r\n\r\n" + body);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], (Chapter{"PART\nONE", body + "\nsecond\rline"}));
    EXPECT_EQ(split[1], (Chapter{"PART\nTWO", body}));
}

TEST(SplitIntoChapters, NoLineOfAPlainRangeIsAHeading) {
    const std::string body = paragraph(250);
    // A listing of three Roman numerals and a heading, each line followed by enough text.
    const std::string listing =
        "I\n\n" + body + "\n\nV\n\n" + body + "\n\nX\n\n" + body + "\n\nChapter 9\n\n" + body;
    const std::string text = "Chapter 1\n\n" + body + "\n\n" + listing + "\n\nChapter 2\n\n" + body;
    // Ranges are byte offsets into the text passed in, the end being one past the last byte, so
    // they must be taken from that same string.
    const std::size_t begin = text.find(listing);
    const TextRange plain[] = {{begin, begin + listing.size()}};
    auto chapters = split_into_chapters(text, plain);
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters[0], (Chapter{"Chapter 1", body + "\n\n" + listing}));
    EXPECT_EQ(chapters[1], (Chapter{"Chapter 2", body}));
    // Without the range the listing's lines cut the text.
    EXPECT_EQ(split_into_chapters(text).size(), 6u);
}

TEST(SplitBySize, CutsBetweenParagraphs) {
    auto text_of = [](int paragraphs) {
        std::string t;
        // Neighbouring paragraphs have different letters, so one that is lost or out of place
        // breaks the comparison with the rejoined text.
        for (int k = 0; k < paragraphs; ++k) t += (k ? "\n\n" : "") + paragraph(1000, 'a' + k % 26);
        return t;
    };
    auto fifty = split_by_size(text_of(50));
    ASSERT_EQ(fifty.size(), 2u);
    // 24 paragraphs and the 23 separators between them: 24,000 + 46. The separator at the cut
    // belongs to neither part.
    EXPECT_EQ(fifty[0].text.size(), 24'046u);
    // The remaining 26 stay together; they are not cut into 24 and a scrap of 2.
    EXPECT_EQ(fifty[1].text.size(), 26 * 1000u + 25 * 2u);
    EXPECT_EQ(fifty[0].text + "\n\n" + fifty[1].text, text_of(50));

    auto sixty = split_by_size(text_of(60));
    ASSERT_EQ(sixty.size(), 3u);
    // 60 is 24 + 24 + 12: a remainder of 12 paragraphs is large enough to stand alone.
    EXPECT_EQ(sixty[2].text.size(), 12 * 1000u + 11 * 2u);

    EXPECT_EQ(split_by_size(""), (std::vector<Chapter>{{"", ""}}));
    const std::string huge(60'000, 'z');
    // Without a paragraph break there is no place to cut, so the part may be of any size.
    EXPECT_EQ(split_by_size(huge), (std::vector<Chapter>{{"", huge}}));
}

TEST(BookFromText, NormalisesAndCutsAnUntitledText) {
    Book one = book_from_text("  Title ", "  a \r\n\r\n\r\n b ");
    // Lines are trimmed, "\r\n" becomes "\n" and a run of blank lines becomes one, but the title
    // is kept as given.
    EXPECT_EQ(one, (Book{"  Title ", "", {{"", "a\n\nb"}}}));

    std::string text;
    for (int k = 0; k < 60; ++k) text += paragraph(1000) + "\n\n\n";
    Book cut = book_from_text("t", text);
    EXPECT_EQ(cut.chapters.size(), 3u);

    // One kept heading is not enough: the text is cut by size, heading included.
    Book single = book_from_text("", "Chapter 1\n\n" + paragraph(300));
    ASSERT_EQ(single.chapters.size(), 1u);
    EXPECT_TRUE(single.chapters[0].title.empty());
    EXPECT_TRUE(single.chapters[0].text.starts_with("Chapter 1\n\n"));
}

TEST(RenderChapter, TitleLineUnlessTheTextStartsWithIt) {
    struct Case {
        Chapter chapter;
        std::string out;
    };
    // A title is trimmed and gains a full stop unless it already ends in a mark such as "?", ":"
    // or ".". It is left out when the text opens with it, compared without regard to case, in
    // Cyrillic too.
    const Case cases[] = {
        {{"Chapter 1", "It was late."}, "Chapter 1.\n\nIt was late."},
        {{"Why?", "…"}, "Why?\n\n…"},
        {{"Chapter One", "CHAPTER ONE\nIt was late."}, "CHAPTER ONE\nIt was late."},
        {{"  ", "x"}, "x"},
        {{" Note: ", "x"}, "Note:\n\nx"},
        {{"...", "text"}, "...\n\ntext"},  // no alphanumerics: never counts as present
        {{"Глава 1", "ГЛАВА 1 — начало"}, "ГЛАВА 1 — начало"},
        // The title after a label line or a number that opens the text is said once.
        {{"Tutorial GNU/Linux", "Capitolo 1\n\nTutorial GNU/Linux\n\nPenso che"},
         "Capitolo 1\n\nTutorial GNU/Linux\n\nPenso che"},
        {{"Scopo di questo documento.", "1. Scopo di questo documento.\n\nTesto"},
         "1. Scopo di questo documento.\n\nTesto"},
        {{"The Start", "Chapter 2\n3.1 The Start of it"}, "Chapter 2\n3.1 The Start of it"},
        {{"Scope", "2) Scope"}, "2) Scope"},
        {{"Scope", "12 Scope"}, "12 Scope"},
        // Anything else before the title, or a label that is no heading, still gets the title.
        {{"Tutorial", "Penso che\nTutorial"}, "Tutorial.\n\nPenso che\nTutorial"},
        {{"Scope", "1.5 metres of Scope"}, "Scope.\n\n1.5 metres of Scope"},
        {{"Scope", "v1. Scope"}, "Scope.\n\nv1. Scope"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_chapter(c.chapter), c.out) << c.chapter.title;
}

TEST(JoinChapters, OneStartPerChapterOnCharacterBoundaries) {
    Book book{"", "", {{"", "A.\n\na"}, {"", "B.\n\nb"}}};
    // "A.\n\na" is 5 bytes and the separator 2, so the second chapter starts at 7.
    EXPECT_EQ(join_chapters(book), (BookText{"A.\n\na\n\nB.\n\nb", {0, 7}}));
    Book titled{"", "", {{"A", "x"}, {"B", "b"}}};
    // The title "B" is not added, as the text "b" already starts with it when case is ignored.
    EXPECT_EQ(join_chapters(titled), (BookText{"A.\n\nx\n\nb", {0, 7}}));

    EXPECT_EQ(join_chapters(Book{}), BookText{});

    // Chapters that render to nothing add no separator and start where the next one starts.
    Book gaps{"", "", {{"", ""}, {"Ü", "é"}, {"", ""}, {"", "ñ"}, {"", ""}}};
    BookText joined = join_chapters(gaps);
    EXPECT_EQ(joined.text, "Ü.\n\né\n\nñ");
    // Offsets count bytes: "Ü.\n\né" takes 2 + 1 + 2 + 2 = 7, and with the separator "ñ" starts at
    // 9. The last chapter is empty and has none after it, so it starts at the end of the text, 11.
    EXPECT_EQ(joined.starts, (std::vector<std::uint64_t>{0, 0, 9, 9, 11}));
    for (std::uint64_t s : joined.starts) EXPECT_TRUE(is_char_boundary(joined.text, s));
}

TEST(CollapseWhitespace, RunsBecomeOneSpace) {
    // The ideographic space and the no-break space count as whitespace too, and runs at either end
    // vanish.
    EXPECT_EQ(collapse_whitespace("\u3000 a \t\n b\u00A0\u00A0c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
}

}  // namespace
}  // namespace quenlo
