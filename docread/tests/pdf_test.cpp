/*
 * Tests PDF reading from the bottom up: first the joining of lines and the laying out of words,
 * which need no file, then whole reads through a helper process, then the chapters that open_book
 * finds. The reads run either a fake helper, which picks its behaviour by the name of the file it
 * is given, or the real one on PDFs the fixtures write. Raw helper text keeps the lines of the
 * page; extract_text and open_book also join them into paragraphs. Marks and page ends travel
 * inside the helper's output as control characters, which parse_pdf_output takes out again.
 */
#include "docread/pdf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "book_fixtures.h"
#include "docread/lib.h"
#include "fixtures.h"

namespace quenlo {
namespace {

using namespace testing_fixtures;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PdfLines, RejoinedByTheLineRules) {
    // A hyphen at the end of a line goes when the next line starts with a small letter, so "well-"
    // and "known" give "wellknown"; before a capital it stays and a space follows. In these cases
    // a break survives where a sentence end meets a capital, at a blank line, and around a
    // heading, which also gains blank lines on both sides.
    const std::pair<std::string, std::string> cases[] = {
        {"the infor-\nmation is here.", "the information is here."},
        {"he was anti-\nBolshevik at heart.", "he was anti- Bolshevik at heart."},
        {"a well-\nknown fact", "a wellknown fact"},
        {"Straße-\nübung", "Straßeübung"},
        {"It ended there.\nThen she left.", "It ended there.\nThen she left."},
        {"It ended there.\nthen she left.", "It ended there. then she left."},
        {"Why?\nBecause!\nSo:\nthis", "Why?\nBecause!\nSo: this"},
        {"the old man\nwalked home", "the old man walked home"},
        {"\n\n\nFirst\n\n\n\nSecond\n", "First\n\nSecond"},
        {"text before\nChapter 2\ntext after", "text before\n\nChapter 2\n\ntext after"},
        {"  padded   inside \r\nnext\r\n", "padded   inside next"},
        {"one\n \t \ntwo", "one\n\ntwo"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rejoin_pdf_lines(in), out) << in;
}

TEST(PdfLines, LongParagraphsStayLinear) {
    // Ten thousand lines that never end a sentence join into one paragraph.
    std::string text;
    for (int i = 0; i < 10'000; ++i) text += "some words on a line that goes on\n";
    std::string joined = rejoin_pdf_lines(text);
    EXPECT_EQ(joined.find('\n'), std::string::npos);
    // Each line end turns into one space except the last, which is dropped, so the result is one
    // character shorter than the input.
    EXPECT_EQ(joined.size(), text.size() - 1);
}

// A word in a box 30 wide and 12 high with its top left corner at (x, y); y grows down the page.
// The gap to the next word on a line is therefore that word's x less x + 30.
PdfWord word(std::string text, double x, double y, bool space_after = true) {
    return PdfWord{std::move(text), x, y, x + 30, y + 12, 0, space_after, {}};
}

TEST(PdfLayout, LinesSpacesAndParagraphGaps) {
    PdfTextLayout layout;
    // Lines start 14 apart, which leaves 2 between one box and the next. The step from 78 to 106
    // is 28, twice the usual one, and becomes a blank line.
    std::vector<PdfWord> page1 = {
        word("Hello", 60, 50),         word("world", 95, 50, false), word(",", 125, 50, false),
        word("next", 60, 64),          word("line", 95, 64, false),  word("third", 60, 78, false),
        word("after", 60, 106),        word("a", 95, 106),           word("gap", 110, 106, false),
        word("fifth", 60, 120, false), word("12", 290, 800, false),  // the page number, far below
    };
    EXPECT_EQ(layout.page_text(page1),
              "Hello world,\nnext line\nthird\n\nafter a gap\nfifth\n\n12\n");
    // The page number was set off, so the next page does not continue its line.
    EXPECT_EQ(layout.page_text({word("Next", 60, 50, false), word("page", 60, 64, false)}),
              "\nNext\npage\n");
    EXPECT_EQ(layout.page_text({}), "");
    // The page before the empty one ended at ordinary line spacing, and the empty page leaves that
    // state alone, so no blank line comes first here.
    EXPECT_EQ(layout.page_text({word("More", 60, 50, false)}), "More\n");

    // A word back at the left margin starts a new line even at the same height, and a raised
    // small word stays on its line.
    PdfTextLayout other;
    // The raised "1" is 4 wide and 8 high. It starts 2 to the right of "note", which spans 60 to
    // 90, too little for a space, and its own space_after then sets "on" apart.
    PdfWord sup{"1", 92, 61, 96, 69, 0, true, {}};
    EXPECT_EQ(other.page_text({word("left", 300, 50), word("col", 60, 50, false),
                               word("note", 60, 64, false), sup, word("on", 100, 64, false)}),
              "left\ncol\nnote1 on\n");
}

TEST(PdfLayout, MarksGoBeforeALineOfTheirColumnAndDoubtfulOnesWhereTheTextNamesThem) {
    // Two columns of four lines, read down the left one and then down the right one.
    std::vector<PdfWord> words;
    // Words come in reading order, L0 to L3 and then R0 to R3, so heights go back up to 50 where
    // the right column starts.
    for (const auto& [x, name] : {std::pair(60.0, "L"), std::pair(310.0, "R")})
        for (int k = 0; k < 4; ++k)
            words.push_back(word(name + std::to_string(k), x, 50 + 14 * k, false));
    const double none = std::numeric_limits<double>::quiet_NaN();
    // Lines start at 50, 64, 78 and 92 in both columns, so a mark at 60 goes before the second
    // line of its column, L1 or R1, and one at 85 before the fourth. A column of NaN fits either
    // column, and the left one is read first. "Wrong" is dropped because no line holds its name.
    const PdfMark marks[] = {
        {60, "Right", 310},
        {60, "Left", 60},
        {60, "No column", none},
        // Out of the outline's order: kept only on a line that names it.
        {70, "Wrong", none, true},
        {85, "R3", 310, true},
    };
    PdfTextLayout layout;
    std::string out;
    layout.append_page(words, out, marks);
    // A mark is written as \x1e, its title and a line end, on a line of its own ahead of the line
    // it belongs to. This is the form parse_pdf_output strips from the text.
    EXPECT_EQ(out, "L0\n\x1eLeft\n\x1eNo column\nL1\nL2\nL3\nR0\n\x1eRight\nR1\nR2\n\x1eR3\nR3\n");
}

TEST(PdfLayout, WideGapsBetweenUnmarkedWordsReadAsSpaces) {
    // Words 30 wide and 12 high; none marked with a space after it.
    struct Case {
        const char* what;
        std::vector<PdfWord> words;
        std::string text;
    };
    // The rotation counts quarter turns. Odd turns swap the width and height of the box, so the
    // gap between two words must then be measured along y.
    auto at = [](std::string text, double x, double y, int rotation = 0) {
        PdfWord w = word(std::move(text), x, y, false);
        w.rotation = rotation;
        if (rotation % 2 == 1) {  // upright boxes turned: 12 wide, 30 high
            w.x_max = x + 12;
            w.y_max = y + 30;
        }
        return w;
    };
    // A box at 60 ends at 90, so "b" at 93 leaves a gap of 3, a quarter of the height 12, and gets
    // a space; at 92.9 the gap is 2.9 and it gets none. Turned words are measured along their own
    // direction: upside down, "Name" starts at 300 and "Age" ends at 130, a gap of 170 read from
    // right to left.
    const Case cases[] = {
        {"table cells", {at("Name", 60, 50), at("Age", 200, 50)}, "Name Age\n"},
        {"a gap of a quarter of the height", {at("a", 60, 50), at("b", 93, 50)}, "a b\n"},
        {"a narrower gap", {at("a", 60, 50), at("b", 92.9, 50)}, "ab\n"},
        {"touching", {at("Hello", 60, 50), at(",", 90, 50)}, "Hello,\n"},
        {"overlapping", {at("ff", 60, 50), at("i", 85, 50)}, "ffi\n"},
        {"turned a quarter", {at("Name", 50, 60, 1), at("Age", 50, 200, 1)}, "Name Age\n"},
        {"turned a quarter, close", {at("a", 50, 60, 1), at("b", 50, 91, 1)}, "ab\n"},
        {"upside down", {at("Name", 300, 50, 2), at("Age", 100, 50, 2)}, "Name Age\n"},
        {"turned three quarters", {at("Name", 50, 300, 3), at("Age", 50, 100, 3)}, "Name Age\n"},
    };
    for (const Case& c : cases) {
        // A new layout for each case, since a layout carries the end of one page over to the next.
        PdfTextLayout layout;
        EXPECT_EQ(layout.page_text(c.words), c.text) << c.what;
    }
}

// Gives each test a temporary folder and a short way to read one file with the fake helper.
class PdfReader : public ::testing::Test {
  protected:
    // The limit is how long the helper may run. Tests that aren't about time keep the 20 seconds.
    PdfReadOptions fake(std::chrono::milliseconds limit = 20s) {
        return PdfReadOptions{QUENLO_FAKE_PDF_HELPER, limit};
    }
    // Writes the same two lines whatever the name, so a different outcome comes from the name
    // alone. The budget is taken by value, so what a read used up is lost to the caller; a test
    // that checks used() calls read_pdf_text itself.
    Result<std::string> read(const std::string& name, const PdfReadOptions& options,
                             ReadBudget budget = ReadBudget()) {
        write_bytes(dir.file(name), "Some text\nof a page\n");
        return read_pdf_text(dir.file(name), budget, options);
    }
    TempDir dir;
};

TEST_F(PdfReader, AbnormalEndsOfTheHelperGiveOneMessage) {
    // Each of these names makes the fake helper end in another abnormal way, and none of them may
    // show through in the message for the user.
    const std::string cases[] = {"crash.pdf", "segv.pdf", "throw.pdf", "status.pdf"};
    for (const std::string& name : cases) {
        auto r = read(name, fake());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "Couldn't read this PDF.") << name;
        // Besides the sentence that message() gives, the error keeps a second message, which
        // chain() shows to whoever looks for the cause.
        EXPECT_EQ(r.error().messages().size(), 2u) << r.error().chain();
    }
    // The program goes on: the next document reads.
    EXPECT_EQ(*read("fine.pdf", fake()), "Some text\nof a page\n");
}

TEST_F(PdfReader, HangsAreStoppedAtTheTimeLimit) {
    for (const std::string name : {"hang.pdf", "late.pdf"}) {
        auto start = std::chrono::steady_clock::now();
        auto r = read(name, fake(300ms));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "Couldn't read this PDF.");
        // The time limit is named only further down the chain; message() stays the general
        // sentence.
        EXPECT_NE(r.error().chain().find("took longer than"), std::string::npos);
        // The bound lies far above the limit of 300 ms, so a slow machine still passes while a
        // read that waits on regardless fails.
        EXPECT_LT(took, 10s);
    }
}

TEST_F(PdfReader, ConcurrentReadsDoNotHoldEachOtherUp) {
    // Were a helper's pipe inherited by another helper started meanwhile, a read would wait for
    // that other helper to end; here one of them hangs until its time limit, twice as long as
    // any of the other reads may take on a busy machine.
    write_bytes(dir.file("hang.pdf"), "x");
    // Started ahead of the readers, so that its helper can be running while theirs are being
    // started.
    std::thread hanging([&] {
        ReadBudget budget;
        EXPECT_FALSE(read_pdf_text(dir.file("hang.pdf"), budget, fake(20s)));
    });
    // Six threads read a file of their own five times each, which gives many chances for helpers
    // to start at the same moment.
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            const auto path = dir.file("fine" + std::to_string(t) + ".pdf");
            write_bytes(path, "page text\n");
            for (int k = 0; k < 5; ++k) {
                auto start = std::chrono::steady_clock::now();
                ReadBudget budget;
                auto r = read_pdf_text(path, budget, fake());
                // value_or turns a failed read into a plain mismatch of texts, where dereferencing
                // an error would be undefined behaviour.
                EXPECT_EQ(r.value_or("failed"), "page text\n");
                EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
            }
        });
    }
    // Both joins are needed before the test returns: the threads use dir and the fixture by
    // reference, and destroying a std::thread that is still joinable ends the program. The last
    // join waits out the 20 seconds of the hanging helper.
    for (std::thread& t : readers) t.join();
    hanging.join();
}

TEST_F(PdfReader, OutputIsBoundedByTheBudget) {
    // The entry cap of 1 MB is reached before the document budget of 4 MB, and the message names
    // the limit that was hit.
    auto r = read("flood.pdf", fake(),
                  ReadBudget(ReadLimits{.entry_cap = 1 << 20, .document_budget = 4 << 20}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "That file is too large (1 MB).");

    // The page is 20 bytes long. The first read leaves 5 of the 25 bytes, so the second read of
    // the same file no longer fits, although both are far below the entry cap of 1000.
    ReadBudget budget(ReadLimits{.entry_cap = 1000, .document_budget = 25});
    write_bytes(dir.file("small.pdf"), "Some text\nof a page\n");
    ASSERT_TRUE(read_pdf_text(dir.file("small.pdf"), budget, fake()));
    EXPECT_EQ(budget.used(), 20u);
    EXPECT_FALSE(read_pdf_text(dir.file("small.pdf"), budget, fake()));
}

TEST_F(PdfReader, OrdinaryFailuresCarryTheReason) {
    auto r = read("fail.pdf", fake());
    ASSERT_FALSE(r);
    // A failure the helper reports in the ordinary way puts its reason after the colon; the
    // abnormal ends above leave the sentence bare.
    EXPECT_EQ(r.error().message(), "Couldn't read this PDF: it is broken on purpose");
}

// A reader that cannot even start says so: that is no PDF without a text layer, and no damaged
// PDF either.
TEST_F(PdfReader, AHelperThatCannotStartSaysSo) {
    const fs::path missing = dir.file("no-such-helper");
    const fs::path not_a_program = dir.file("not-a-program");
    write_bytes(not_a_program, "#!/bin/sh\necho text\n");
    // Replaces the permissions with read and write for the owner. Without the execute bit the file
    // exists but can't be run, which must give a different message from a missing helper.
    fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        fs::path helper;
        std::string message;
    } cases[] = {
        {missing,
         "Tallowby's PDF reader " + missing.string() + " is missing. Install the program again."},
        {not_a_program, "Tallowby's PDF reader " + not_a_program.string() + " can't be started."},
        {dir.path(), "Tallowby's PDF reader " + dir.path().string() + " can't be started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper.string());
        auto r = read("x.pdf", PdfReadOptions{c.helper, 20s});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // check_pdf_helper has to come to the same verdict as a read, without a document at hand.
    EXPECT_FALSE(check_pdf_helper(missing));
    EXPECT_FALSE(check_pdf_helper(not_a_program));
    EXPECT_TRUE(check_pdf_helper(QUENLO_FAKE_PDF_HELPER));
}

TEST_F(PdfReader, RealHelperReadsLinesOfCairoPdfs) {
    // The broken words and the sentence ends are placed at line ends on purpose, and the second
    // page goes on in small letters.
    write_pdf(dir.file("book.pdf"),
              {{"Chapter One", "", "the infor-", "mation is here.", "he was anti-",
                "Bolshevik at heart. It ended there.", "Then she left."},
               {"the old man", "walked home"}});
    ReadBudget budget;
    auto raw = read_pdf_text(dir.file("book.pdf"), budget);
    ASSERT_TRUE(raw) << raw.error().chain();
    // The raw text keeps each line and its hyphen. The page break adds no blank line, which leaves
    // the joining step free to run a paragraph across it.
    EXPECT_EQ(*raw,
              "Chapter One\n\nthe infor-\nmation is here.\nhe was anti-\n"
              "Bolshevik at heart. It ended there.\nThen she left.\nthe old man\nwalked home\n");

    auto text = extract_text(dir.file("book.pdf"));
    ASSERT_TRUE(text) << text.error().chain();
    // "Then she left." ends a sentence, but the next page starts with a small letter, so the two
    // are joined with a space. The break before "Then" stays because a capital follows the full
    // stop.
    EXPECT_EQ(*text,
              "Chapter One\n\nthe information is here. he was anti- Bolshevik at heart. It ended "
              "there.\nThen she left. the old man walked home");
}

TEST_F(PdfReader, RealHelperSpacesCellsOnOneBaseline) {
    // Two table cells the PDF library reads as lines of their own, side by side; a raised note
    // number right after its word; a second row, read column by column.
    write_pdf_page(dir.file("cells.pdf"), {{60, 60, "Name"}, {200, 60, "Age"}});
    write_pdf_page(dir.file("note.pdf"),
                   {{60, 60, "A note"}, {94.5, 55, "1", 7}, {100, 60, "on it."}});
    write_pdf_page(dir.file("table.pdf"),
                   {{60, 60, "Name"}, {200, 60, "Age"}, {60, 74, "Alice"}, {200, 74, "30"}});
    // Two cells alone on a baseline make one line. With a second row below them the same cells
    // count as two columns, so "Alice" comes before "Age".
    const std::pair<std::string, std::string> cases[] = {
        {"cells.pdf", "Name Age\n"},
        {"note.pdf", "A note1 on it.\n"},
        {"table.pdf", "Name\nAlice\nAge\n30\n"},
    };
    for (const auto& [name, text] : cases) {
        ReadBudget budget;
        auto raw = read_pdf_text(dir.file(name), budget);
        ASSERT_TRUE(raw) << name << ": " << raw.error().chain();
        EXPECT_EQ(*raw, text) << name;
    }
}

TEST_F(PdfReader, LockedDamagedAndPictureOnlyPdfs) {
    write_locked_pdf(dir.file("locked.pdf"));
    auto locked = extract_text(dir.file("locked.pdf"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Couldn't read this PDF: it is locked with a password");

    // Locked counts as unreadable, as do damaged files and files without pages in the next test. A
    // scan is read without trouble and merely holds no text, so it doesn't count.
    EXPECT_TRUE(is_unreadable_pdf(locked.error()));

    write_picture_pdf(dir.file("scan.pdf"));
    auto scan = extract_text(dir.file("scan.pdf"));
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message(),
              "This PDF has no text to read. It's probably scanned pages (images).");
    EXPECT_FALSE(is_unreadable_pdf(scan.error()));
}

TEST_F(PdfReader, DamagedPdfsAndPdfsWithoutPagesSaySo) {
    // A catalog with a page tree that is well formed but empty. It has no cross-reference table
    // yet; the cases below append one.
    const std::string no_pages =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    // The object offset 999 and the startxref 12345 both lie beyond the end of this short file, so
    // the table can't be followed as written.
    const std::string broken_xref =
        "xref\n0 3\n0000000000 65535 f \n0000000999 00000 n \n"
        "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n12345\n%%EOF\n";
    const std::pair<std::string, std::string> cases[] = {
        {"this is not a PDF at all", "This PDF looks damaged (or it's not a PDF)."},
        {"%PDF-1.4\nxref\ngarbage\ntrailer\n<< /Size 3 >>\nstartxref\n999\n%%EOF\n",
         "This PDF looks damaged (or it's not a PDF)."},
        // A broken cross-reference table the library rebuilds into a document of no pages.
        {no_pages + broken_xref, "This PDF has no pages. The file may be damaged."},
        {no_pages + "xref\n0 3\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n"
                    "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n113\n%%EOF\n",
         "This PDF has no pages. The file may be damaged."},
    };
    for (const auto& [bytes, message] : cases) {
        write_bytes(dir.file("bad.pdf"), bytes);
        auto text = extract_text(dir.file("bad.pdf"));
        ASSERT_FALSE(text) << bytes;
        EXPECT_EQ(text.error().message(), message) << bytes;
        EXPECT_TRUE(is_unreadable_pdf(text.error())) << bytes;
        // Opening the file as a book has to give the same message as extracting its text.
        auto book = open_book(dir.file("bad.pdf"));
        ASSERT_FALSE(book) << bytes;
        EXPECT_EQ(book.error().message(), message) << bytes;
    }
}

TEST(PdfOutput, PageEndsAndChapterMarksLeaveTheText) {
    // \f ends a page, and \x1e up to the line end is a chapter mark; neither stays in the text,
    // and offsets count in the text without them. In the third case "One" lies at 2, after "a\n",
    // and "Two" at 4; the second and third pages are empty, so they end at 4 like the first, and
    // "c\n" ends at 6. A final \f opens no further page.
    const struct {
        std::string output;
        std::string text;
        std::vector<std::size_t> page_ends;
        std::vector<std::pair<std::size_t, std::string>> chapters;
    } cases[] = {
        {"", "", {0}, {}},
        {"a\nb\n\f", "a\nb\n", {4}, {}},
        {"a\n\x1eOne\nb\n\f\x1eTwo\n\f\fc\n", "a\nb\nc\n", {4, 4, 4, 6}, {{2, "One"}, {4, "Two"}}},
        // A mark cut short by the end of the output.
        {"a\n\f\x1eTi", "a\n", {2}, {{2, "Ti"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        PdfText pdf = parse_pdf_output(c.output);
        EXPECT_EQ(pdf.text, c.text);
        EXPECT_EQ(pdf.page_ends, c.page_ends);
        std::vector<std::pair<std::size_t, std::string>> chapters;
        // Turned into pairs so that EXPECT_EQ can compare the chapters and print them.
        for (const auto& ch : pdf.chapters) chapters.emplace_back(ch.begin, ch.title);
        EXPECT_EQ(chapters, c.chapters);
    }
}

TEST(PdfListingPages, ContentsAndIndexPagesAreTold) {
    // Lines that end in page numbers, after dots or commas, make a listing even with "Part I" or a
    // lone letter between them, or with an entry that runs on to a line "23". In the page of prose
    // a year and the page number 12 aren't enough.
    const std::pair<std::string, bool> cases[] = {
        {"Contents\nPreface . . . . . . ix\n1 Introduction . . . . 1\n2 Getting started . . . 17\n"
         "Part I\n3 Typesetting.........31\n",
         true},
        {"Index\nC\ncats, 12, 40-42\n\\chapter, 19\ncommands, 7,\n23\nD\ndogs, 3\u20135\n", true},
        {"Chapter 1\nIt was a long day and the sun\nwent down at 6 or so, in 1984.\nThen the rain "
         "came, as it had\nfor many years before that.\n\n12\n",
         false},
        // Too few lines to tell.
        {"Intro 1\nBody 2\n", false},
        {"", false},
    };
    for (const auto& [page, listing] : cases) EXPECT_EQ(is_listing_page(page), listing) << page;
}

TEST_F(PdfReader, RightToLeftLinesComeOutInWrittenOrder) {
    const std::vector<std::string> persian = {"این کتاب خوب است", "سلام Hello World دنیا 123",
                                              "صفحه 12 از کتاب"};
    const std::string written = "این کتاب خوب است\nسلام Hello World دنیا 123\nصفحه 12 از کتاب\n";
    // A page written from left to right with a phrase in Persian.
    const std::vector<std::string> english = {"The word کتاب بزرگ means a big book here",
                                              "and the rest of this page is English text"};
    const std::vector<std::string> hebrew = {"The address רחוב הרצל 12 תל אביב is here",
                                             "and the menu الإدخال كَتَبَ 3 لا too",
                                             "and the rest of this page is English text"};
    const std::string hebrew_written =
        "The address רחוב הרצל 12 תל אביב is here\nand the menu الإدخال كَتَبَ 3 لا too\nand "
        "the rest of this page is English text\n";
    const std::vector<std::string> arabic = {"الإدخال كَتَبَ سلام", "صفحة 12 من كتاب Hello لا"};
    const std::string arabic_written = "الإدخال كَتَبَ سلام\nصفحة 12 من كتاب Hello لا\n";
    // rtl_lines sets the direction of the lines, and left_to_right the order in which they are
    // drawn. Each set of lines appears with both drawing orders and must give the same text, so
    // the reading can't lean on the order of drawing.
    const struct {
        std::vector<std::string> lines;
        bool rtl_lines, left_to_right;
        std::string text;
    } cases[] = {
        {persian, true, false, written},
        {persian, true, true, written},
        {english, false, false,
         "The word کتاب بزرگ means a big book here\nand the rest of this page is English text\n"},
        {english, false, true,
         "The word کتاب بزرگ means a big book here\nand the rest of this page is English text\n"},
        // A number inside a phrase written from right to left on a page written from left to
        // right runs with the phrase; a ligature's letters and a letter's marks stay together.
        {hebrew, false, false, hebrew_written},
        {hebrew, false, true, hebrew_written},
        {arabic, true, false, arabic_written},
        {arabic, true, true, arabic_written},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines[0] + (c.left_to_right ? ", drawn left to right" : ""));
        write_bidi_pdf(dir.file("rtl.pdf"), c.lines, c.rtl_lines, c.left_to_right);
        ReadBudget budget;
        auto raw = read_pdf_text(dir.file("rtl.pdf"), budget);
        ASSERT_TRUE(raw) << raw.error().chain();
        EXPECT_EQ(*raw, c.text);
    }
}

// Filler of whole sentences, `n` lines of them.
std::vector<std::string> prose(const std::string& word, int n) {
    std::vector<std::string> lines;
    for (int k = 0; k < n; ++k)
        lines.push_back("The " + word + " went on and on across the page, line " +
                        std::to_string(k) + ".");
    return lines;
}

// An empty title stands for text ahead of the first named chapter, or for a whole book without
// chapters.
std::vector<std::string> titles(const Book& book) {
    std::vector<std::string> out;
    for (const Chapter& c : book.chapters) out.push_back(c.title);
    return out;
}

TEST_F(PdfReader, OutlineNamesTheChapters) {
    std::vector<std::string> contents = {"Contents", "Chapter 1 The Start . . . 2",
                                         "Chapter 2 The Middle . . . 2", "Index . . . 3"};
    std::vector<std::string> first = prose("road", 6);
    first.insert(first.begin(), "The Start");
    // The second chapter begins half way down the page.
    first.push_back("");
    first.push_back("The Middle");
    for (const std::string& l : prose("river", 6)) first.push_back(l);
    std::vector<std::string> index = {"Index", "C", "cats, 12", "D", "dogs, 3", "M", "mice, 2"};
    const std::vector<std::vector<std::string>> pages = {contents, first, index};
    // An entry holds a title, a page and a line counted from 0, with -1 for the page alone, and
    // then the index of its parent entry. "The Middle" is at 8: the heading is 0, six lines
    // follow, and 7 is blank. "Section" lies below "The Middle", so it starts no chapter of its
    // own.
    write_pdf_with_outline(
        dir.file("book.pdf"), pages,
        {{"The Start", 1, 0}, {"The Middle", 1, 8}, {"Section", 1, 9, 1}, {"Index", 2, -1}});
    auto book = open_book(dir.file("book.pdf"));
    ASSERT_TRUE(book) << book.error().chain();
    // The contents page comes before the first entry and becomes a chapter without a title.
    EXPECT_EQ(titles(*book), (std::vector<std::string>{"", "The Start", "The Middle", "Index"}));
    ASSERT_EQ(book->chapters.size(), 4u);
    EXPECT_TRUE(book->chapters[0].text.starts_with("Contents")) << book->chapters[0].text;
    // The heading ends no sentence, so the first line of the section joins it with a space.
    EXPECT_TRUE(book->chapters[1].text.starts_with("The Start The road went on"))
        << book->chapters[1].text;
    EXPECT_TRUE(book->chapters[1].text.ends_with("line 5.")) << book->chapters[1].text;
    EXPECT_TRUE(book->chapters[2].text.starts_with("The Middle The river went on"))
        << book->chapters[2].text;
    EXPECT_TRUE(book->chapters[3].text.starts_with("Index")) << book->chapters[3].text;

    // An outline of one entry holding the others (the book's own title) names its chapters by
    // the entries below it.
    write_pdf_with_outline(dir.file("titled.pdf"), pages,
                           {{"A Book", 0, -1}, {"The Start", 1, 0, 0}, {"The Middle", 1, 8, 0}});
    auto titled = open_book(dir.file("titled.pdf"));
    ASSERT_TRUE(titled) << titled.error().chain();
    EXPECT_EQ(titles(*titled), (std::vector<std::string>{"", "The Start", "The Middle"}));

    // Entries that lead to named destinations, as LaTeX writes them.
    write_pdf_with_outline(dir.file("named.pdf"), pages,
                           {{"The Start", 1, 0, -1, true},
                            {"The Middle", 1, 8, -1, true},
                            {"Index", 2, -1, -1, true}});
    auto named = open_book(dir.file("named.pdf"));
    ASSERT_TRUE(named) << named.error().chain();
    EXPECT_EQ(titles(*named), titles(*book));
    // Named destinations must lead to the same places, so the texts are compared as well as the
    // titles.
    EXPECT_EQ(named->chapters, book->chapters);

    // One chapter is no outline to go by: the headings tell the chapters, as without one.
    write_pdf_with_outline(dir.file("single.pdf"), pages, {{"The Start", 1, 0}});
    auto single = open_book(dir.file("single.pdf"));
    ASSERT_TRUE(single) << single.error().chain();
    // None of the pages has a line that passes as a heading: the entries on the contents page and
    // the letters in the index don't count, so the whole book is one chapter without a title.
    EXPECT_EQ(titles(*single), std::vector<std::string>{""});
}

TEST_F(PdfReader, OutlineChaptersOfTwoColumnsComeInTheirOrder) {
    // A section of `n` lines after its heading.
    auto section = [](const std::string& heading, const std::string& word, int n) {
        std::vector<std::string> lines = {heading};
        for (int k = 0; k < n; ++k)
            lines.push_back("The " + word + " ran on, line " + std::to_string(k) + ".");
        return lines;
    };
    auto both = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.push_back("");
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Two full columns; the sections of the right one begin at the top and lower down than
    // those of the left one.
    const std::vector<ColumnPage> pages = {
        {prose("preface", 12), {}},
        {both(section("1 Introduction", "start", 10), section("2 Method", "method", 14)),
         both(section("3 Results", "result", 16), section("4 Discussion", "talk", 8))},
    };
    write_two_column_pdf(dir.file("paper.pdf"), pages,
                         {{"Preface", 0, 0, 0},
                          {"1 Introduction", 1, 0, 0},
                          {"2 Method", 1, 0, 12},
                          {"3 Results", 1, 1, 0},
                          {"4 Discussion", 1, 1, 18},
                          // An index entry that points into the preface.
                          {"Index", 0, 0, 5}});
    auto book = open_book(dir.file("paper.pdf"));
    ASSERT_TRUE(book) << book.error().chain();
    EXPECT_EQ(titles(*book), (std::vector<std::string>{"Preface", "1 Introduction", "2 Method",
                                                       "3 Results", "4 Discussion"}));
    // Each chapter holds its own section, heading first, and the whole preface stays one.
    const std::pair<std::string, std::string> sections[] = {
        {"The preface went on", "line 11."},  {"1 Introduction The start", "line 9."},
        {"2 Method The method", "line 13."},  {"3 Results The result", "line 15."},
        {"4 Discussion The talk", "line 7."},
    };
    ASSERT_EQ(book->chapters.size(), std::size(sections));
    // The first words show that a chapter starts at its heading, and the last ones that nothing of
    // the next section slipped in.
    for (std::size_t k = 0; k < std::size(sections); ++k) {
        const std::string& text = book->chapters[k].text;
        EXPECT_TRUE(text.starts_with(sections[k].first)) << text;
        EXPECT_TRUE(text.ends_with(sections[k].second)) << text;
    }
}

TEST_F(PdfReader, NoLineOfAContentsOrIndexPageIsAChapter) {
    std::vector<std::string> contents = {
        "Contents",    "Chapter 1 . . . . 2", "Chapter 2 . . . . 3",
        "Index . . 4", "Part 1, 19",          "Part 2, 20"};
    std::vector<std::string> one = prose("road", 8);
    one.insert(one.begin(), {"Chapter 1", ""});
    std::vector<std::string> two = prose("river", 8);
    two.insert(two.begin(), {"Chapter 2", ""});
    // Letters set off above each group of entries, three of them Roman numerals.
    std::vector<std::string> index = {"Index"};
    for (std::string letter : {"C", "D", "I", "M"}) {
        // Blank lines on both sides set the letter off just as they do a real heading, so spacing
        // alone can't decide.
        index.insert(index.end(), {"", letter, ""});
        for (int k = 0; k < 12; ++k)
            index.push_back(letter + "-word number " + std::to_string(k) + ", " +
                            std::to_string(10 + k));
    }
    index.push_back("\\part, 19");
    for (int k = 0; k < 20; ++k) index.push_back("part-word " + std::to_string(k) + ", 7");
    write_pdf(dir.file("book.pdf"), {contents, one, two, index}, 9);
    auto book = open_book(dir.file("book.pdf"));
    ASSERT_TRUE(book) << book.error().chain();
    // The contents page is the untitled first chapter although it names both chapters. The index
    // starts none, so it stays at the end of "Chapter 2", where the next check looks for one of
    // its entries.
    EXPECT_EQ(titles(*book), (std::vector<std::string>{"", "Chapter 1", "Chapter 2"}));
    ASSERT_EQ(book->chapters.size(), 3u);
    EXPECT_TRUE(book->chapters[2].text.find("\\part, 19") != std::string::npos);
}

TEST_F(PdfReader, HelperLocationCanBeOverridden) {
    ::unsetenv("QUENLO_PDF_HELPER");
    EXPECT_EQ(pdf_helper_path().filename(), "quenlo-pdftext");
    ::setenv("QUENLO_PDF_HELPER", QUENLO_FAKE_PDF_HELPER, 1);
    EXPECT_EQ(pdf_helper_path(), QUENLO_FAKE_PDF_HELPER);
    write_bytes(dir.file("crash.pdf"), "x");
    // extract_text takes no options, so the crash shows that it runs the helper named in the
    // environment. The variable belongs to the whole process and is unset before the assertions,
    // as a failed ASSERT returns at once and would leave it set for later tests.
    auto r = extract_text(dir.file("crash.pdf"));
    ::unsetenv("QUENLO_PDF_HELPER");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't read this PDF.");
}

}  // namespace
}  // namespace quenlo
