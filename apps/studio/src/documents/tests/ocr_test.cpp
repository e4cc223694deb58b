/*
 * Runs recognition of picture files, clipboard pixels and PDFs on fixtures drawn at test time, and
 * checks line joining and page sizes against tables of values. Recognised text may differ by a
 * small error rate, while error messages must match exactly. Many tests steer recognition through
 * the process's environment or locale, so they must not run at the same time on threads of one
 * process. Results obtained under such a setting are mostly checked after it is undone, because a
 * failing ASSERT leaves the test at once.
 */
#include "apps/studio/src/documents/ocr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>
#include <clocale>

#include "apps/studio/src/documents/tests/ocr_fixtures.h"
#include "base/tests/temp_dir.h"
#include "platform/system/process.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using testing_fixtures::char_error_rate;
using testing_fixtures::render_text_picture;

constexpr const char* kNoLanguage =
    "Windows has no text recognition for your language. Add it in Settings > Time & language > "
    "Language (\"Optical character recognition\").";

// Recognition in a language of the test's choosing, put back afterwards.
class Language {
  public:
    // Clears all four variables first, so that the language of the machine running the tests
    // cannot decide the result. Null leaves no language set at all.
    explicit Language(const char* language) {
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
        if (language) ::setenv("LANGUAGE", language, 1);
    }
    ~Language() { ::unsetenv("LANGUAGE"); }
};

const char* const kEnglish =
    "The quick brown fox jumps over the lazy dog.\n"
    "Reading aloud turns pictures into speech.";

TEST(OcrImageFile, ReadsEveryPictureFormat) {
    Language en("en");
    const fs::path dir = fresh_test_dir();
    for (const char* ext : {"png", "jpg", "bmp", "gif", "tif", "webp"}) {
        const fs::path file = dir / (std::string("page.") + ext);
        ASSERT_TRUE(render_text_picture(file, kEnglish));
        auto text = ocr_image_file(file);
        ASSERT_TRUE(text) << ext << ": " << text.error().chain();
        // The text has 86 characters with its line break taken as a space: one wrong character
        // passes (1/86 is about 0.012), two fail (2/86 is about 0.023).
        EXPECT_LE(char_error_rate(kEnglish, *text), 0.02) << ext << ": " << *text;
        // Two lines of one paragraph join with a space.
        EXPECT_EQ(text->find('\n'), std::string::npos) << ext << ": " << *text;
    }
}

TEST(OcrImageFile, ReadsBitmapsWithColourMasks) {
    // 32-bit Windows bitmaps with colour masks and alpha, as ImageMagick and many Windows programs
    // write them; the transparent background reads as white.
    Language en("en");
    const fs::path dir = fresh_test_dir();
    ASSERT_TRUE(render_text_picture(dir / "clear.png", kEnglish, 28, true));
    // No "BMP3:" prefix here, unlike in `render_text_picture`, so ImageMagick chooses the bitmap
    // header itself and can keep the alpha channel.
    auto made = platform::run_program({"/usr/bin/convert", (dir / "clear.png").string(), "-alpha",
                                       "on", (dir / "masks.bmp").string()},
                                      {.quiet = true, .no_input = true});
    ASSERT_TRUE(made && *made == 0);
    auto text = ocr_image_file(dir / "masks.bmp");
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_LE(char_error_rate(kEnglish, *text), 0.02) << *text;

    // Cut short: refused, not read past its end.
    const auto size = fs::file_size(dir / "masks.bmp");
    // The header survives and still declares the full height, so the pixels it promises run past
    // the end of the file.
    fs::resize_file(dir / "masks.bmp", size / 2);
    auto cut = ocr_image_file(dir / "masks.bmp");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "Couldn't read that picture.");
}

TEST(OcrImageFile, ReadsTheUsersLanguage) {
    struct Case {
        const char* language;
        std::string text;
    } cases[] = {
        {"fr", "Le cœur déçu mais l'âme plutôt naïve,\nLouÿs rêva de crapaüter en canoë."},
        {"ru", "Съешь же ещё этих мягких\nфранцузских булок, да выпей чаю."},
    };
    const fs::path dir = fresh_test_dir();
    for (const auto& c : cases) {
        // Lives for one round of the loop, so the variable is unset before the next case sets its
        // own.
        Language lang(c.language);
        const fs::path file = dir / (std::string(c.language) + ".png");
        ASSERT_TRUE(render_text_picture(file, c.text));
        auto text = ocr_image_file(file);
        ASSERT_TRUE(text) << c.language << ": " << text.error().chain();
        // Accents are not folded, so a lost one counts as a wrong character. With 71 characters in
        // the French text and 57 in the Russian, either may have one error but not two.
        EXPECT_LE(char_error_rate(c.text, *text), 0.02) << c.language << ": " << *text;
    }
}

TEST(OcrImageFile, WorksUnderTheUsersLocale) {
    // GTK sets the user's locale at start; recognition must not depend on its number format. A
    // German locale (decimal comma) is compiled for this test into a folder of its own.
    Language en("en");
    const fs::path dir = fresh_test_dir();
    auto made = platform::run_program(
        {"localedef", "-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.UTF-8").string()},
        {.quiet = true, .no_input = true});
    ASSERT_TRUE(made && *made <= 1) << "localedef failed";  // 1: made, with warnings
    ::setenv("LOCPATH", dir.c_str(), 1);
    // Copied into a string because the next setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8"));
    // Makes sure the decimal comma is really in force; otherwise the test could pass without
    // testing anything.
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    ASSERT_TRUE(render_text_picture(dir / "page.png", kEnglish));
    auto text = ocr_image_file(dir / "page.png");
    // Put back before the checks below, since a failing ASSERT would carry the German locale into
    // later tests.
    std::setlocale(LC_ALL, saved.c_str());
    ::unsetenv("LOCPATH");
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_LE(char_error_rate(kEnglish, *text), 0.02) << *text;
}

TEST(OcrImageFile, FailuresAreTold) {
    Language en("en");
    const fs::path dir = fresh_test_dir();
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // recognition opens the file.
    std::ofstream(dir / "notes.png") << "These are words, not a picture.\n";
    auto text = ocr_image_file(dir / "notes.png");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Couldn't read that picture.");

    auto missing = ocr_image_file(dir / "gone.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Couldn't open that picture.");
    // The message for the user comes first, then its cause, here the system's wording for a file
    // that does not exist.
    ASSERT_EQ(missing.error().messages().size(), 2u);
    EXPECT_EQ(missing.error().messages()[1], errno_error(ENOENT).message());

    // An empty language folder: the language message over the package to install.
    const fs::path empty = dir / "tessdata";
    fs::create_directories(empty);
    ASSERT_TRUE(render_text_picture(dir / "page.png", "Words"));
    ::setenv("TESSDATA_PREFIX", empty.c_str(), 1);
    auto no_lang = ocr_image_file(dir / "page.png");
    // 2 × 2 pixels of 4 bytes make 16: the buffer has the right size, so the language is what
    // fails.
    auto no_lang_pixels = ocr_clipboard_image(std::vector<std::uint8_t>(16, 255), 2, 2);
    ::unsetenv("TESSDATA_PREFIX");
    ASSERT_FALSE(no_lang);
    EXPECT_EQ(no_lang.error().message(), kNoLanguage);
    // The package's name is not part of the message compared above, so it has to come from a cause
    // further down the chain.
    EXPECT_NE(no_lang.error().chain().find("tesseract-ocr-eng"), std::string::npos);
    ASSERT_FALSE(no_lang_pixels);
    EXPECT_EQ(no_lang_pixels.error().message(), kNoLanguage);
}

// The checksum PNG chunks carry, worked out bit by bit. `0u - (c & 1)` is all ones when the low
// bit is set and zero otherwise, so the polynomial is applied only for a set bit. No table is
// needed for the few bytes hashed here.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Most significant byte first, the order PNG uses: 60000 is 0xEA60 and becomes 00 00 EA 60.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}

TEST(OcrImageFile, HugeDeclaredSidesFailBeforeDecoding) {
    // A small PNG whose header declares 60000 × 60000 pixels (14 GB of RGBA).
    Language en("en");
    const fs::path file = fresh_test_dir() / "huge.png";
    ASSERT_TRUE(render_text_picture(file, "x"));
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The PNG signature takes 8 bytes and the chunk's length 4, which puts the type at 12. Counted
    // from there, the width is at 4, the height at 8 and the checksum at 17, after 4 bytes of type
    // and 13 of data.
    auto* ihdr = reinterpret_cast<std::uint8_t*>(bytes.data()) + 12;  // "IHDR" and its 13 bytes
    ASSERT_EQ(std::string(reinterpret_cast<char*>(ihdr), 4), "IHDR");
    put32(ihdr + 4, 60000);
    put32(ihdr + 8, 60000);
    // Has to follow both sides, as it covers the type and the data. With a stale checksum the file
    // could be refused as damaged instead of too big.
    put32(ihdr + 17, crc32(ihdr, 17));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto text = ocr_image_file(file);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "That picture is too big to read (60000 × 60000 pixels).");
}

TEST(OcrClipboardImage, SidesUpToTheMaximumPass) {
    Language en("en");
    struct Case {
        std::uint32_t width, height;
        const char* error;  // null: recognised
    } cases[] = {
        {10000, 8, nullptr},
        {8, 10000, nullptr},
        {10001, 10002, "That picture is too big to read (10001 × 10002 pixels)."},
        {8, 10001, "That picture is too big to read (8 × 10001 pixels)."},
    };
    for (const auto& c : cases) {
        // Every buffer has its full length, about 400 MB for 10001 × 10002, so a size error cannot
        // be mistaken for one about a short buffer.
        std::vector<std::uint8_t> white(std::size_t{c.width} * c.height * 4, 255);
        auto text = ocr_clipboard_image(white, c.width, c.height);
        if (!c.error) {
            ASSERT_TRUE(text) << c.width << "x" << c.height << ": " << text.error().chain();
            // A blank picture is a success with empty text, not an error.
            EXPECT_EQ(*text, "");
        } else {
            ASSERT_FALSE(text) << c.width << "x" << c.height;
            EXPECT_EQ(text.error().message(), c.error);
        }
    }
}

TEST(OcrClipboardImage, EmptyOrShortBuffersAndTransparency) {
    Language en("en");
    const fs::path file = fresh_test_dir() / "clear.png";
    // Black text on a transparent background: read as if on white paper.
    ASSERT_TRUE(render_text_picture(file, kEnglish, 28, true));
    auto px = testing_fixtures::picture_rgba(file);
    ASSERT_TRUE(px) << px.error().chain();
    // Byte 3 is the alpha of the top left pixel. An opaque fixture would leave the transparent
    // case untested.
    ASSERT_EQ(px->bytes[3], 0) << "the fixture's corner should be transparent";

    std::vector<std::uint8_t> exact = px->bytes;
    std::vector<std::uint8_t> extra = exact;
    extra.push_back(1), extra.push_back(2);
    std::vector<std::uint8_t> short_by_one(exact.begin(), exact.end() - 1);

    // A width of 0 asks for no bytes at all, so a check of the buffer's length alone would let it
    // pass.
    auto zero = ocr_clipboard_image(exact, 0, px->height);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "That picture is empty.");
    auto shorter = ocr_clipboard_image(short_by_one, px->width, px->height);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message(), "That picture is empty.");
    // Surplus bytes after the last pixel are accepted, while a single missing byte is refused
    // above.
    for (const auto* bytes : {&exact, &extra}) {
        auto text = ocr_clipboard_image(*bytes, px->width, px->height);
        ASSERT_TRUE(text) << text.error().chain();
        EXPECT_LE(char_error_rate(kEnglish, *text), 0.02) << *text;
    }
}

// The left edge defaults to the same value for every line, so cases about heights and gaps cannot
// break on it.
OcrLine line(const char* text, float top, float bottom, float left = 10) {
    return {text, top, bottom, left};
}

// The limits scale with m, the upper middle one of the sorted line heights. For 10, 12, 30 and 40
// that is 30; the mean of the middle two, 21, would set the limit at 15.75 and split the gap of
// 22.5. Each limit is tried exactly and just beyond, and the exact value must still join. Those
// exact values have no rounding error as floats, so the comparison itself decides.
TEST(JoinOcrLines, ParagraphsHyphensAndSpaces) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<OcrLine> lines;
        std::string expected;
    } cases[] = {
        {"none", {}, ""},
        {"one line, trimmed", {line("  Hello  ", 0, 10)}, "Hello"},
        {"same paragraph", {line("one", 0, 10), line("two", 12, 22)}, "one two"},
        {"hyphen before lower case",
         {line("infor-", 0, 10), line("mation is here", 12, 22)},
         "information is here"},
        {"hyphen before upper case",
         {line("anti-", 0, 10), line("Bolshevik", 12, 22)},
         "anti- Bolshevik"},
        // Heights 10, 12, 30, 40: m = 30, so a gap of 22.5 stays, one just above breaks.
        {"median of 10 12 30 40, gap at 0.75 m",
         {line("a", 0, 10), line("b", 32.5f, 44.5f), line("c", 44.5f, 74.5f),
          line("d", 74.5f, 114.5f)},
         "a b c d"},
        {"gap just above 0.75 m",
         {line("a", 0, 10), line("b", 32.51f, 44.51f), line("c", 44.51f, 74.51f),
          line("d", 74.51f, 114.51f)},
         "a\n\nb c d"},
        // m = 10: a line 20 above the last bottom stays, one further up breaks.
        {"back up by 2 m", {line("a", 100, 110), line("b", 90, 100)}, "a b"},
        {"back up beyond 2 m", {line("a", 100, 110), line("b", 89.9f, 99.9f)}, "a\n\nb"},
        {"left edge moves 3 m", {line("a", 0, 10, 0), line("b", 12, 22, 30)}, "a b"},
        {"left edge moves beyond 3 m", {line("a", 0, 10, 0), line("b", 12, 22, 30.1f)}, "a\n\nb"},
        {"NaN boxes compare false", {line("a", nan, nan), line("b", nan, nan, nan)}, "a b"},
        {"a line without words keeps the start values",
         {line("a", 0, 10), line("b", 3.4028235e38f, -3.4028235e38f, 3.4028235e38f)},
         "a\n\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_ocr_lines(c.lines), c.expected) << c.name;
}

// Both sides are doubled, then shrunk by one factor if the longer passes 10000: 8000 × 6000
// becomes 16000 × 12000 and, times 0.625, 10000 × 7500. Fractions are cut off, so 0.25 gives 0,
// and NaN or negative sides give 0 as well. Twice 3e38 does not fit a float, yet must still end at
// 10000.
TEST(PdfRenderSize, TwiceTheSizeAtMostTheMaximumSide) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float w, h;
        std::uint32_t pw, ph;
    } cases[] = {
        {612, 792, 1224, 1584}, {8000, 6000, 10000, 7500}, {816, 1056, 1632, 2112},
        {0.5f, 0.25f, 1, 0},    {nan, 100, 0, 200},        {-10, 100, 0, 200},
        {3e38f, 1, 10000, 0},
    };
    for (const auto& c : cases) {
        auto [pw, ph] = pdf_render_size(c.w, c.h);
        EXPECT_EQ(pw, c.pw) << c.w << " x " << c.h;
        EXPECT_EQ(ph, c.ph) << c.w << " x " << c.h;
    }
}

TEST(OcrPdfFile, PagesInOrderWithProgress) {
    Language en("en");
    const fs::path dir = fresh_test_dir();
    const fs::path pdf = dir / "scan.pdf";
    testing_fixtures::write_scanned_pdf(
        pdf, {"The first page of the scan.", "", "The third page ends here."});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    auto text =
        ocr_pdf_file(pdf, [&](std::uint32_t p, std::uint32_t n) { calls.emplace_back(p, n); });
    ASSERT_TRUE(text) << text.error().chain();
    // Progress counts from 1 and includes the blank second page.
    EXPECT_EQ(calls,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_LE(char_error_rate("The first page of the scan.\n\nThe third page ends here.", *text),
              0.02)
        << *text;
    // The error rate takes any run of white space as one space, so the blank line between pages
    // needs this check of its own. It also shows that the blank page adds no further break.
    EXPECT_NE(text->find(".\n\nThe third"), std::string::npos) << *text;
}

// A well-formed PDF whose page tree is empty.
std::string pdf_without_pages() {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (const char* object :
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}) {
        // Noted before the object is appended, so it is the byte where the object starts: 9 for
        // the first, right after the header line. The count after this push is also the object's
        // number, which "2 0 R" and "/Root 1 0 R" rely on.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), object);
    }
    const std::size_t xref = out.size();
    out += "xref\n0 3\n0000000000 65535 f \n";
    // An entry must be exactly 20 bytes long, so the padding to ten digits and the space before
    // the line break both matter.
    for (std::size_t at : offsets) out += fmt::format("{:010} 00000 n \n", at);
    out += fmt::format("trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
    return out;
}

TEST(OcrPdfFile, APdfWithoutPagesGivesNothingAndNoProgress) {
    Language en("en");
    const fs::path dir = fresh_test_dir();
    std::ofstream(dir / "empty.pdf") << pdf_without_pages();
    int calls = 0;
    auto text = ocr_pdf_file(dir / "empty.pdf", [&](auto, auto) { ++calls; });
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, "");
    EXPECT_EQ(calls, 0);
}

TEST(OcrPdfFile, BrokenFilesAndHelpers) {
    Language en("en");
    const fs::path dir = fresh_test_dir();
    std::ofstream(dir / "words.pdf") << "not a pdf at all";
    // A null progress callback is allowed.
    auto bad = ocr_pdf_file(dir / "words.pdf", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Couldn't read this PDF.");

    // A renderer that aborts: the error, and this process goes on.
    const fs::path helper = dir / "aborting-helper";
    std::ofstream(helper) << "#!/bin/sh\nkill -ABRT $$\n";
    ::chmod(helper.c_str(), 0700);
    // A proper PDF, so that the failure below can come only from the helper.
    testing_fixtures::write_scanned_pdf(dir / "scan.pdf", {"Page"});
    int calls = 0;
    auto aborted = ocr_pdf_file(dir / "scan.pdf", [&](auto, auto) { ++calls; }, {.helper = helper});
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().message(), "Couldn't read this PDF.");
    EXPECT_NE(aborted.error().chain().find("SIGABRT"), std::string::npos)
        << aborted.error().chain();
    EXPECT_EQ(calls, 0);

    // Without a language nothing is opened.
    ::setenv("TESSDATA_PREFIX", dir.c_str(), 1);
    // The file does not exist either, so getting the language message shows that the language is
    // checked first.
    auto no_lang = ocr_pdf_file(dir / "gone.pdf", [&](auto, auto) { ++calls; });
    ::unsetenv("TESSDATA_PREFIX");
    ASSERT_FALSE(no_lang);
    EXPECT_EQ(no_lang.error().message(), kNoLanguage);
}

}  // namespace
}  // namespace quenlo
