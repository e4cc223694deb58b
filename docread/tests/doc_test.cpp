/*
 * Checks the reader of Word 97-2003 files against documents built in memory. A `WordDoc` describes
 * the file, with its pieces of text or a raw piece table and with patches that damage it;
 * `make_word_document` turns it into bytes, and `doc_text_from_bytes` must give the text or a
 * fitting error. Two layers are also tested on their own: `clean_word_text`, which takes control
 * characters out of the raw text, and `CompoundFile`, which finds streams by following chains of
 * sectors. The reads of hostile input run under a `ReadBudget`, which bounds how much text a small
 * file can unfold into.
 */
#include "docread/doc.h"

#include <gtest/gtest.h>

#include "docread/cfb.h"
#include "fixtures.h"

namespace quenlo {
namespace {

using namespace testing_fixtures;

// Each call has a budget of its own, so one read can't use up what the next one needs, and `doc`
// may be changed and read again.
Result<std::string> text_of(const WordDoc& doc, ReadLimits limits = {}) {
    ReadBudget budget(limits);
    return doc_text_from_bytes(make_word_document(doc), budget);
}

// Success has a text of its own, so a table of expected errors can also hold a case that must
// succeed.
std::string error_of(const Result<std::string>& r) {
    return r ? "(no error)" : r.error().message();
}

// Puts the bytes of `prc` first as they are, then the byte 2, the size of `plc` in four bytes, and
// `plc`. The size leaves out the five bytes before it: a table with one piece is 16 bytes long and
// is announced as 16.
std::string clx_of(const std::string& plc, const std::string& prc = "") {
    return prc + "\x02" + u32_bytes(static_cast<std::uint32_t>(plc.size())) + plc;
}

TEST(CleanWordText, FieldsAndControlCharacters) {
    struct Case {
        std::string raw, out;
    };
    // 0x13 opens a field, 0x14 parts its instruction from its result and 0x15 closes it; only the
    // result is text. In the nested case the inner result "3" lies in the outer instruction and
    // goes with it. Stray marks are dropped alone, but a field never closed swallows the rest.
    // Some literals are split because a hex escape would take the following "b" as one more digit.
    const Case cases[] = {
        {"see \x13 HYPERLINK x \x14the site\x15 now\r", "see the site now\n\n"},
        {"\x13 IF \x13 PAGE \x14 3\x15 = 1 \x14yes\x15", "yes"},
        {"a\x13 no separator\x15"
         "b",
         "ab"},
        {"x\x15y\x14z", "xyz"},
        {"co\x1Foperate", "cooperate"},
        {"e\x1Email", "e-mail"},
        {"a\u00A0b", "a b"},
        {"cell\x07row\x07", "cell\n\nrow\n\n"},
        {"l\x0Bp\x0Cs\rt\nu\tv", "l\n\np\n\ns\n\nt\n\nu\tv"},
        {std::string("a\x01\x02\x08\x1b") + "b\x7F\u0085", "ab\x7F\u0085"},
        {"\x13\x13\x13 never closed", ""},
    };
    // `PrintToString` escapes the control characters, so a failing case can be told from the
    // others.
    for (const Case& c : cases)
        EXPECT_EQ(clean_word_text(c.raw), c.out) << testing::PrintToString(c.raw);
}

TEST(DocReader, ReadsCompressedAndUnicodePieces) {
    WordDoc doc;
    // `true` marks a piece stored in one byte per character and read as Windows-1252, where 0x93
    // and 0x94 are curly quotes and the unassigned 0x81 stays U+0081. The others are UTF-16: the
    // surrogate pair becomes one character, the lone 0xD800 becomes U+FFFD and the "x" after it is
    // kept.
    doc.pieces = {{u"Hello \x93quoted\x94 \x81\r", true},
                  {u"Gr\u00FC\u00DFe \U0001F600 \xD800x\r", false},
                  {u"tail", true}};
    auto r = text_of(doc);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "Hello \u201Cquoted\u201D \u0081\n\nGr\u00FC\u00DFe \U0001F600 \uFFFDx\n\ntail");
}

// A table of n pieces is n + 1 character positions of four bytes, then n descriptors of eight
// bytes, whose middle four hold the offset and the compressed bit. A piece's length is the next
// position less its own, here 3 - 0.
TEST(DocReader, PieceOffsetsFromTheTable) {
    // fc 2048 with fCompressed: the bytes from offset 1024 of the WordDocument stream.
    std::string plc =
        u32_bytes(0) + u32_bytes(3) + u16_bytes(0) + u32_bytes(2048 | 0x40000000) + u16_bytes(0);
    WordDoc doc;
    doc.clx = clx_of(plc);
    doc.word_patches = {{1024, "abc"}};
    EXPECT_EQ(text_of(doc).value_or("?"), "abc");

    // A piece whose next CP is smaller than its own gives nothing.
    std::string backwards = u32_bytes(5) + u32_bytes(2) + u32_bytes(5) + u16_bytes(0) +
                            u32_bytes(2048 | 0x40000000) + u16_bytes(0) + u16_bytes(0) +
                            u32_bytes(2048 | 0x40000000) + u16_bytes(0);
    doc.clx = clx_of(backwards);
    doc.word_patches = {{1024, "abcdef"}};
    // The positions are 5, 2, 5. The first piece would have -3 characters and is passed over, the
    // second has 5 - 2 = 3. Both point at the same bytes, so "abc" shows that only one was read.
    EXPECT_EQ(text_of(doc).value_or("?"), "abc");

    // Two Prc entries before the Pcdt are skipped.
    std::string prc = std::string("\x01") + u16_bytes(2) + "xx" + "\x01" + u16_bytes(0);
    // One entry carries two bytes and the other none, so each has to be stepped over by its own
    // stated length, zero included.
    doc.clx = clx_of(plc, prc);
    EXPECT_EQ(text_of(doc).value_or("?"), "abc");
}

TEST(DocReader, PieceTablesWithoutPiecesGiveNoText) {
    // lcb 0 to 3 holds no piece descriptor; the count must not wrap around.
    for (std::string plc :
         {std::string(), std::string("\0", 1), std::string(3, '\0'), u32_bytes(0)}) {
        // The positions take 4 bytes plus 12 for each piece, so the count is (size - 4) / 12. At 4
        // bytes that is 0; below 4 an unsigned subtraction would give a huge count.
        WordDoc doc;
        doc.clx = clx_of(plc);
        auto r = text_of(doc);
        ASSERT_TRUE(r) << plc.size() << ": " << r.error().chain();
        // No pieces means an empty document, not a damaged one.
        EXPECT_EQ(*r, "");
    }
}

TEST(DocReader, Failures) {
    // Starts from a document that reads well and applies one change, so the error can only come
    // from that change.
    auto word = [](auto&& change) {
        WordDoc doc;
        doc.pieces = {{u"text", true}};
        change(doc);
        return doc;
    };
    const std::string piece_table = "damaged .doc (piece table)";
    struct Case {
        const char* what;
        WordDoc doc;
        std::string message;
    };
    // Flag 0x0100 means encrypted, and 0x0200 that the piece table is in the stream "1Table"
    // instead of "0Table". The short streams end inside a field: 1 byte can't hold the two-byte
    // ident, and 11 bytes cut the flags, which take bytes 10 and 11.
    const Case cases[] = {
        {"encrypted", word([](WordDoc& d) { d.flags = 0x0100; }),
         "This .doc file is password-protected."},
        {"1Table missing", word([](WordDoc& d) { d.flags = 0x0200; }),
         "damaged .doc (no table stream)"},
        {"1Table present", word([](WordDoc& d) {
             d.flags = 0x0200;
             d.table_name = "1Table";
         }),
         "(no error)"},
        {"bad ident", word([](WordDoc& d) {
             d.word_patches = {{0, "\x01\x02"}};
         }),
         "Not a Word 97-2003 document."},
        {"1 byte", word([](WordDoc& d) { d.word_truncate = 1; }), "Not a Word 97-2003 document."},
        {"11 bytes", word([](WordDoc& d) { d.word_truncate = 11; }), "damaged"},
        {"425 bytes", word([](WordDoc& d) { d.word_truncate = 425; }), "damaged"},
        {"lcbClx 0", word([](WordDoc& d) {
             // The length of the CLX is the four bytes from 422 (0x01A6) to 425, so it needs a
             // stream of at least 426 bytes; the case of 425 bytes above lacks its last byte.
             d.word_patches = {{0x01A6, u32_bytes(0)}};
         }),
         piece_table},
        {"CLX outside", word([](WordDoc& d) {
             // An offset this close to 2^32 wraps round to a small number if a length of 16 or
             // more is added in 32 bits, and a bounds check on that sum would pass.
             d.word_patches = {{0x01A2, u32_bytes(0xFFFFFFF0)}};
         }),
         piece_table},
        {"Prc only", word([](WordDoc& d) { d.clx = std::string("\x01") + u16_bytes(1) + "x"; }),
         piece_table},
        {"Prc header cut", word([](WordDoc& d) { d.clx = std::string("\x01\x00", 2); }), "damaged"},
        {"Pcdt header cut", word([](WordDoc& d) { d.clx = std::string("\x02\x00\x00", 3); }),
         "damaged"},
        {"PlcPcd past CLX",
         word([](WordDoc& d) { d.clx = std::string("\x02") + u32_bytes(100) + "xxxx"; }),
         piece_table},
        {"unknown CLX byte", word([](WordDoc& d) { d.clx = "\x07"; }), piece_table},
        {"text past stream", word([](WordDoc& d) {
             // The compressed bit is clear, so 0x7FFFFFFF characters ask for 0xFFFFFFFE bytes. A
             // piece that runs past the stream is an error; the text is not just cut short.
             d.clx = clx_of(u32_bytes(0) + u32_bytes(0x7FFFFFFF) + u16_bytes(0) + u32_bytes(0) +
                            u16_bytes(0));
         }),
         "damaged .doc (text)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(text_of(c.doc)), c.message) << c.what;
}

TEST(DocReader, NotWordDocuments) {
    ReadBudget budget;
    auto zip = doc_text_from_bytes(std::string("PK\x03\x04", 4) + std::string(600, 'z'), budget);
    EXPECT_EQ(error_of(zip), "This .doc file looks damaged (or it's not a Word document).");
    auto sheet = doc_text_from_bytes(
        make_compound_file({{"Workbook", std::string(100, 'w')}}).bytes, budget);
    // A sound compound file without a "WordDocument" stream gets a message of its own, as it isn't
    // damaged.
    EXPECT_EQ(error_of(sheet), "Not a Word document.");
    EXPECT_EQ(error_of(doc_text_from_bytes("", budget)),
              "This .doc file looks damaged (or it's not a Word document).");
    // No cause follows the message of a file that is no compound file at all, and its full
    // stop ends what the user reads; a damaged compound file keeps what is wrong with it.
    auto text = doc_text_from_bytes("Just some plain text saved with the wrong name.\n", budget);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain(), "This .doc file looks damaged (or it's not a Word document).");
    EXPECT_EQ(zip.error().chain(), "This .doc file looks damaged (or it's not a Word document).");
    auto image = make_compound_file({{"WordDocument", "w"}});
    // The header survives the cut, so the file is still taken for a compound file, and the error
    // holds a cause beside the message for the user.
    image.bytes.resize(image.bytes.size() / 2 + 1);
    auto cut = doc_text_from_bytes(image.bytes, budget);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().messages().size(), 2u) << cut.error().chain();
}

TEST(CompoundFile, StreamViewFollowsTheChainWhereverTheSectorsLie) {
    // Twelve sectors, each filled with its own letter.
    std::string content;
    // Eleven full sectors and 368 bytes make 6,000. Streams under 4,096 bytes are kept in the mini
    // stream, so a shorter one would not test regular sectors; the part-filled last one shows that
    // the view ends at the stream's size.
    for (int k = 0; k < 12; ++k)
        content += std::string(k < 11 ? 512 : 368, static_cast<char>('a' + k));
    for (bool scattered : {false, true}) {
        auto image = make_compound_file({{"WordDocument", content}, {"0Table", "t"}});
        const std::uint32_t first = image.stream_starts[0];
        if (scattered) {
            // The second and third sectors change places in the file and in the chain.
            auto at = [&](std::uint32_t id) { return (std::size_t{id} + 1) * 512; };
            std::string second = image.bytes.substr(at(first + 1), 512);
            image.bytes.replace(at(first + 1), 512, image.bytes.substr(at(first + 2), 512));
            image.bytes.replace(at(first + 2), 512, second);
            // The chain now runs first, first + 2, first + 1, first + 3. As the bytes were swapped
            // too, following it gives the same content, while reading straight through would give
            // "c" before "b".
            set_fat_entry(image.bytes, first, first + 2);
            set_fat_entry(image.bytes, first + 2, first + 1);
            set_fat_entry(image.bytes, first + 1, first + 3);
        }
        auto cf = CompoundFile::from_bytes(image.bytes);
        ASSERT_TRUE(cf);
        auto stream = cf->open_stream("/WordDocument");
        ASSERT_TRUE(stream);
        // The view may point into `storage`, which therefore has to live as long as the view is
        // used.
        std::string storage;
        auto view = cf->stream_view(*stream, storage);
        ASSERT_TRUE(view) << view.error().chain();
        EXPECT_EQ(*view, content) << "scattered " << scattered;
        EXPECT_EQ(storage.empty(), !scattered) << "a copy only when the sectors are scattered";
        EXPECT_EQ(cf->read_stream(*stream).value(), content);
    }
}

TEST(DocReader, HostileFilesEndInErrors) {
    WordDoc doc;
    doc.pieces = {{std::u16string(6000, u'a'), true}};  // a WordDocument stream in regular sectors
    const std::string good = make_word_document(doc);
    {
        ReadBudget budget;
        auto r = doc_text_from_bytes(good, budget);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->size(), 6000u);
    }

    // The WordDocument chain loops back on itself.
    auto image = make_compound_file({{"WordDocument", std::string(6000, 'x')}, {"0Table", "t"}});
    std::uint32_t first = image.stream_starts[0];
    set_fat_entry(image.bytes, first + 11, first);  // its last sector points to its first
    auto cf = CompoundFile::from_bytes(image.bytes);
    // Opening succeeds because only the stream's own chain is bad; the loop comes to light when
    // the stream is read.
    ASSERT_TRUE(cf);
    auto stream = cf->open_stream("/WordDocument");
    ASSERT_TRUE(stream);
    auto looped = cf->read_stream(*stream);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message(), "damaged compound file (sector chain loops)");
    std::string storage;
    auto looped_view = cf->stream_view(*stream, storage);
    ASSERT_FALSE(looped_view);
    EXPECT_EQ(looped_view.error().message(), "damaged compound file (sector chain loops)");

    // The directory chain loops: the file cannot be opened.
    auto dir_loop = make_compound_file({{"WordDocument", "w"}});
    // The directory's first sector names itself as the next one.
    set_fat_entry(dir_loop.bytes, dir_loop.directory_start, dir_loop.directory_start);
    ReadBudget budget;
    EXPECT_EQ(error_of(doc_text_from_bytes(dir_loop.bytes, budget)),
              "This .doc file looks damaged (or it's not a Word document).");

    // Cut short: an error at every length, except that a last sector cut short reads as if padded
    // with zeros (and the zero characters of the text are dropped), so a cut inside the last
    // sector reads as that padded file does, and one that keeps every byte but the trailing
    // zeros reads whole.
    ASSERT_EQ(good.size() % 512, 0u);
    const std::size_t last_sector = good.size() - 512;
    const std::size_t data_end = good.find_last_not_of('\0') + 1;
    // The text must reach into the last sector, or the sizes expected below would not hold.
    ASSERT_GT(data_end, last_sector);
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        ReadBudget b;
        auto r = doc_text_from_bytes(good.substr(0, cut), b);
        // With `cut` equal to `last_sector` that sector is missing altogether, which is an error
        // too; one byte of it is enough to read.
        if (cut <= last_sector) {
            EXPECT_FALSE(r) << cut;
            continue;
        }
        std::string padded = good.substr(0, cut) + std::string(good.size() - cut, '\0');
        ReadBudget pb;
        auto expected = doc_text_from_bytes(padded, pb);
        ASSERT_TRUE(r) << cut << ": " << r.error().chain();
        ASSERT_TRUE(expected);
        EXPECT_EQ(*r, *expected) << cut;
        // Each character is one byte, so a cut 10 bytes before `data_end` loses 10 characters and
        // leaves 5,990. Past `data_end` only padding is lost.
        EXPECT_EQ(r->size(), cut >= data_end ? 6000u : 6000u - (data_end - cut)) << cut;
    }
    std::string noise = good.substr(0, 512);
    // The multiplication wraps in 32 bits and its top byte is taken, which gives scrambled bytes
    // that are the same on each run. The sound header in front makes the reader follow its sector
    // numbers into them.
    for (int k = 0; k < 20'000; ++k) noise += static_cast<char>((k * 2654435761u) >> 24);
    ReadBudget b;
    EXPECT_FALSE(doc_text_from_bytes(noise, b));
}

TEST(DocReader, OverlappingPiecesStopAtTheBudget) {
    // 10,000 pieces all reading the same 4,000 bytes would make 40 MB of text.
    constexpr std::uint32_t kPieces = 10'000, kCount = 4'000;
    std::string cps, pcds;
    // One position more than there are pieces; the last, 40,000,000, still fits in 32 bits.
    for (std::uint32_t i = 0; i <= kPieces; ++i) cps += u32_bytes(i * kCount);
    for (std::uint32_t i = 0; i < kPieces; ++i)
        pcds += u16_bytes(0) + u32_bytes((1536 * 2) | 0x40000000) + u16_bytes(0);
    WordDoc doc;
    doc.clx = clx_of(cps + pcds);
    doc.word_patches = {{1536, std::string(kCount, 'r')}};
    // 1 << 20 is 1,048,576 bytes, room for no more than 262 copies of 4,000 bytes, so the read has
    // to stop long before the last piece.
    auto r = text_of(doc, ReadLimits{1 << 20, 1 << 20});
    EXPECT_EQ(error_of(r), "That file is too large (1 MB).");
}

TEST(DocReader, ReadsAFileFromDisk) {
    TempDir dir;
    WordDoc doc;
    doc.pieces = {{u"On disk\r", true}};
    write_bytes(dir.file("a.doc"), make_word_document(doc));
    // The closing "\r" also becomes a blank line at the very end of the text; nothing trims it.
    EXPECT_EQ(read_doc_text(dir.file("a.doc")).value_or("?"), "On disk\n\n");
}

}  // namespace
}  // namespace quenlo
