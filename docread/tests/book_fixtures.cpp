/*
 * Writes PDF and EPUB files with known content, for tests to read back. All the PDF writers but
 * one draw with cairo on a PdfSurface, in points from the page's top left corner with y growing
 * downwards, and end each page with cairo_show_page. The document is complete on disk once the
 * PdfSurface goes out of scope, at the end of the writer. The locked PDF is put together as bytes
 * instead, and the EPUB goes to write_zip as a list of entries. Outline entries count pages and
 * lines from 0, while the links given to cairo count pages from 1.
 */
#include "book_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "fixtures.h"

namespace quenlo::testing_fixtures {

namespace fs = std::filesystem;

namespace {

// An A4 page in points. kMargin is both the left edge of the text and the baseline of the first
// line, so that line's letters rise above it.
constexpr double kPageWidth = 595, kPageHeight = 842, kMargin = 60;

struct PdfSurface {
    explicit PdfSurface(const fs::path& path)
        : surface(cairo_pdf_surface_create(path.c_str(), kPageWidth, kPageHeight)),
          cr(cairo_create(surface)) {
        // cairo_create gives a context in an error state, not null, for a failed surface, so one
        // check after both members are set is enough.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error("cairo_pdf_surface_create " + path.string());
    }
    ~PdfSurface() {
        // The context goes first, as it holds a reference to the surface. Finishing the surface
        // writes the rest of the document and closes the file.
        cairo_destroy(cr);
        cairo_surface_finish(surface);
        cairo_surface_destroy(surface);
    }
    // Declared before cr, because members are initialised in the order of declaration and cr is
    // created from this one.
    cairo_surface_t* surface;
    cairo_t* cr;
};

}  // namespace

// Each inner vector is one page and each string one line. Nothing is wrapped or moved to a next
// page, so the caller keeps lines and pages short enough. A page without lines still comes out,
// blank.
void write_pdf(const fs::path& path, const std::vector<std::vector<std::string>>& pages,
               double font_size) {
    PdfSurface pdf(path);
    cairo_select_font_face(pdf.cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(pdf.cr, font_size);
    const double pitch = font_size * 1.3;
    for (const auto& lines : pages) {
        double y = kMargin;
        for (const std::string& line : lines) {
            if (!line.empty()) {
                cairo_move_to(pdf.cr, kMargin, y);
                cairo_show_text(pdf.cr, line.c_str());
            }
            // An empty string moves the pen too, which makes a paragraph gap: at size 10, the
            // lines "a", "", "b" put a at 60 and b at 86.
            y += pitch;
        }
        cairo_show_page(pdf.cr);
    }
}

// Entries reach their place in one of two ways: a named one through a destination tag set while
// its page is drawn, the others through a page number and position in the link itself. The outline
// is added after the last page, when the named destinations are set.
void write_pdf_with_outline(const fs::path& path,
                            const std::vector<std::vector<std::string>>& pages,
                            const std::vector<OutlineEntry>& outline) {
    constexpr double kFontSize = 11, kPitch = kFontSize * 1.3;
    PdfSurface pdf(path);
    cairo_select_font_face(pdf.cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(pdf.cr, kFontSize);
    // A destination names the top of what it shows: a line's top lies above its baseline.
    auto top_of = [&](const OutlineEntry& e) {
        return e.line < 0 ? 0 : kMargin + e.line * kPitch - kFontSize;
    };
    for (std::size_t p = 0; p < pages.size(); ++p) {
        double y = kMargin;
        for (const std::string& line : pages[p]) {
            if (!line.empty()) {
                cairo_move_to(pdf.cr, kMargin, y);
                cairo_show_text(pdf.cr, line.c_str());
            }
            y += kPitch;
        }
        for (std::size_t k = 0; k < outline.size(); ++k) {
            // A destination belongs to the page being drawn, so this must come before
            // cairo_show_page. The entry's index k makes the name unique, and the link below
            // builds the same name from it.
            if (!outline[k].named || outline[k].page != static_cast<int>(p)) continue;
            const std::string dest = "name='d" + std::to_string(k) +
                                     "' x=" + std::to_string(kMargin) +
                                     " y=" + std::to_string(top_of(outline[k]));
            // Position is given in the attributes, so nothing has to be drawn between begin and
            // end.
            cairo_tag_begin(pdf.cr, CAIRO_TAG_DEST, dest.c_str());
            cairo_tag_end(pdf.cr, CAIRO_TAG_DEST);
        }
        cairo_show_page(pdf.cr);
    }
    std::vector<int> ids;
    for (std::size_t k = 0; k < outline.size(); ++k) {
        const OutlineEntry& e = outline[k];
        const std::string link = e.named ? "dest='d" + std::to_string(k) + "'"
                                         : "page=" + std::to_string(e.page + 1) + " pos=[" +
                                               std::to_string(kMargin) + " " +
                                               std::to_string(top_of(e)) + "]";
        // ids grows by one for each entry, so a parent's index in the outline is also its index
        // here. A parent must stand before its children; otherwise at() throws.
        const int parent = e.parent < 0 ? CAIRO_PDF_OUTLINE_ROOT : ids.at(e.parent);
        ids.push_back(cairo_pdf_surface_add_outline(pdf.surface, parent, e.title.c_str(),
                                                    link.c_str(), CAIRO_PDF_OUTLINE_FLAG_OPEN));
    }
}

// The left column is drawn whole before the right one, and both start at the same height. Lines
// are not clipped to their column: a left line wider than 250 points runs into the right column at
// 310.
void write_two_column_pdf(const fs::path& path, const std::vector<ColumnPage>& pages,
                          const std::vector<ColumnOutlineEntry>& outline) {
    constexpr double kFontSize = 9, kPitch = kFontSize * 1.3, kRightColumn = 310;
    PdfSurface pdf(path);
    cairo_select_font_face(pdf.cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(pdf.cr, kFontSize);
    for (const ColumnPage& page : pages) {
        for (int column = 0; column < 2; ++column) {
            double y = kMargin;
            for (const std::string& line : column == 0 ? page.left : page.right) {
                if (!line.empty()) {
                    cairo_move_to(pdf.cr, column == 0 ? kMargin : kRightColumn, y);
                    cairo_show_text(pdf.cr, line.c_str());
                }
                y += kPitch;
            }
        }
        cairo_show_page(pdf.cr);
    }
    for (const ColumnOutlineEntry& e : outline) {
        const double top = kMargin + e.line * kPitch - kFontSize;
        // Entries for the two columns can share a page and a height, and then differ only in the x
        // given here.
        const std::string link = "page=" + std::to_string(e.page + 1) + " pos=[" +
                                 std::to_string(e.column == 0 ? kMargin : kRightColumn) + " " +
                                 std::to_string(top) + "]";
        cairo_pdf_surface_add_outline(pdf.surface, CAIRO_PDF_OUTLINE_ROOT, e.title.c_str(),
                                      link.c_str(), CAIRO_PDF_OUTLINE_FLAG_OPEN);
    }
}

namespace {

// Hebrew, Arabic and their presentation forms: the letters written from right to left.
bool right_to_left(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF);
}

// Takes the sequence length from the lead byte and checks nothing, so the input must be whole,
// well-formed UTF-8. The bytes D9 84 give n = 2, then 0x19 << 6 | 0x04 = 0x0644.
std::u32string decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += c;
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// Writes at most three bytes, so c must not be above U+FFFF. U+FEFB becomes EF BB BB.
std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

namespace {

// An Arabic or Hebrew mark set over or under the letter before it.
bool is_mark(char32_t c) {
    // The four Hebrew code points left out are punctuation, which takes room on the line as a
    // letter does.
    return (c >= 0x064B && c <= 0x065F) || c == 0x0670 ||
           (c >= 0x05B0 && c <= 0x05C7 && c != 0x05BE && c != 0x05C0 && c != 0x05C3 && c != 0x05C6);
}

// The presentation form of lam followed by this alef, drawn as one glyph; 0 for any other.
char32_t lam_alef(char32_t alef) {
    // These are the isolated forms, chosen without regard to a letter before the lam.
    switch (alef) {
        case 0x0622:
            return 0xFEF5;
        case 0x0623:
            return 0xFEF7;
        case 0x0625:
            return 0xFEF9;
        case 0x0627:
            return 0xFEFB;
        default:
            return 0;
    }
}

}  // namespace

// Splits each line into words and clusters, gathers the words into runs of one direction, gives
// each glyph its place, then draws. rtl_lines chooses the margin that lines start from.
// left_to_right changes only the order in which glyphs are drawn, not where they stand.
void write_bidi_pdf(const fs::path& path, const std::vector<std::string>& lines, bool rtl_lines,
                    bool left_to_right) {
    constexpr double kFontSize = 12, kPitch = kFontSize * 1.4;
    PdfSurface pdf(path);
    cairo_select_font_face(pdf.cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(pdf.cr, kFontSize);
    // Must follow the choice of face and size, which it reflects. The context owns it, so it is
    // not destroyed here.
    cairo_scaled_font_t* font = cairo_get_scaled_font(pdf.cr);
    // The advance, not the extent of the ink, since a space has no ink but moves the pen.
    auto advance = [&](const std::string& text) {
        cairo_text_extents_t e;
        cairo_text_extents(pdf.cr, text.c_str(), &e);
        return e.x_advance;
    };
    const double space = advance(" ");
    // What one glyph shows: its characters, the glyph (-1: the one of its single character) and
    // how far it moves the pen (none for a mark, drawn where its letter is).
    struct Cluster {
        std::string text;
        long glyph;
        double width;
    };
    double y = kMargin;
    for (const std::string& line : lines) {
        struct Word {
            std::vector<Cluster> clusters;
            bool rtl, number;
            double width;
        };
        std::vector<Word> words;
        const std::u32string all = decode(line);
        for (std::size_t i = 0; i < all.size();) {
            std::size_t end = all.find(U' ', i);
            if (end == std::u32string::npos) end = all.size();
            // Nothing lies between two spaces in a row, so they make no empty word and count as
            // one.
            if (end > i) {
                // One right-to-left letter makes the whole word right-to-left; one character that
                // is not an ASCII digit ends its being a number.
                Word w{{}, false, true, 0};
                for (std::size_t k = i; k < end; ++k) {
                    const char32_t c = all[k];
                    w.rtl = w.rtl || right_to_left(c);
                    w.number = w.number && c >= '0' && c <= '9';
                    // The alef must follow directly within the same word; a mark between the two
                    // letters keeps them apart.
                    if (c == 0x0644 && k + 1 < end && lam_alef(all[k + 1]) != 0) {
                        // A ligature: one glyph for both letters, as shaping draws them.
                        const std::string form = encode(lam_alef(all[k + 1]));
                        cairo_glyph_t* glyphs = nullptr;
                        int count = 0;
                        cairo_scaled_font_text_to_glyphs(font, 0, 0, form.c_str(), -1, &glyphs,
                                                         &count, nullptr, nullptr, nullptr);
                        // Should the form not come out as exactly one glyph, -1 makes the drawing
                        // loop show the cluster's text instead.
                        const long glyph = count == 1 ? static_cast<long>(glyphs[0].index) : -1;
                        cairo_glyph_free(glyphs);
                        // The text keeps the two plain letters while the glyph and the width are
                        // those of the presentation form, so one glyph stands for two characters.
                        w.clusters.push_back(
                            {encode(c) + encode(all[k + 1]), glyph, advance(form)});
                        // The alef is already in the cluster, so the loop must step over it.
                        ++k;
                    } else {
                        // Width 0 also serves as the sign of a mark when the glyphs are placed.
                        w.clusters.push_back({encode(c), -1, is_mark(c) ? 0 : advance(encode(c))});
                    }
                    w.width += w.clusters.back().width;
                }
                words.push_back(std::move(w));
            }
            i = end + 1;
        }
        // As the bidirectional algorithm lays a line out: a number between two right-to-left
        // words runs with them.
        auto run_of = [&](std::size_t k) {
            // A number at either end of the line, or next to another number, fails this test and
            // runs left to right.
            if (!words[k].number || words[k].rtl) return words[k].rtl;
            return k > 0 && k + 1 < words.size() && words[k - 1].rtl && words[k + 1].rtl;
        };
        // Runs of words of one direction, placed one after another in the line's direction; the
        // words of a run in its own, each word's glyphs in the word's own.
        struct Glyph {
            double x;
            double letter;  // where the glyph's letter (the glyph itself, or a mark's) starts
            // Points into words, which must stay unchanged until the line is drawn.
            const Cluster* cluster;
        };
        std::vector<Glyph> glyphs;
        // The edge where the next run starts: its right edge in right-to-left lines, its left edge
        // in the others.
        double x = rtl_lines ? kPageWidth - kMargin : kMargin;
        for (std::size_t r = 0; r < words.size();) {
            const bool rtl = run_of(r);
            std::size_t end = r;
            double width = 0;
            // With a space of 4, right-to-left words of 30 and 20 make a run 54 wide. From x = 535
            // its left is 481; the first word takes 505 to 535, the second 481 to 501.
            while (end < words.size() && run_of(end) == rtl) {
                width += words[end].width + (end > r ? space : 0);
                ++end;
            }
            const double left = rtl_lines ? x - width : x;
            double at = rtl ? left + width : left;  // where the run's next word starts
            for (std::size_t k = r; k < end; ++k) {
                const Word& w = words[k];
                const double word_left = rtl ? at - w.width : at;
                // Follows the word's own direction, not the run's, so the digits of a number
                // inside a right-to-left run still go from left to right.
                double cx = w.rtl ? word_left + w.width : word_left;
                for (const Cluster& c : w.clusters) {
                    // A mark with no glyph before it on the line has no letter to sit on and is
                    // placed like any other cluster.
                    if (c.width == 0 && !glyphs.empty()) {
                        // Over the middle of its letter, drawn just before it.
                        const Glyph letter = glyphs.back();
                        // The mark takes the letter's slot and the letter is put back last, so a
                        // second mark finds the letter again. Two marks on one letter come out as
                        // mark, mark, letter.
                        glyphs.back() = {letter.x + letter.cluster->width / 2, letter.x, &c};
                        glyphs.push_back(letter);
                    } else if (w.rtl) {
                        // A glyph is drawn from its left edge, so going leftwards the width comes
                        // off before the glyph is placed.
                        cx -= c.width;
                        glyphs.push_back({cx, cx, &c});
                    } else {
                        glyphs.push_back({cx, cx, &c});
                        cx += c.width;
                    }
                }
                at = rtl ? at - w.width - space : at + w.width + space;
            }
            x = rtl_lines ? left - space : left + width + space;
            r = end;
        }
        // Sorting by letter rather than x keeps marks with their letter: with a letter at 500, 8
        // wide, its mark is at 504 but both have the key 500, and the stable sort leaves the mark
        // first.
        if (left_to_right)
            std::stable_sort(glyphs.begin(), glyphs.end(),
                             [](const Glyph& a, const Glyph& b) { return a.letter < b.letter; });
        for (const Glyph& g : glyphs) {
            if (g.cluster->glyph < 0) {
                cairo_move_to(pdf.cr, g.x, y);
                cairo_show_text(pdf.cr, g.cluster->text.c_str());
                continue;
            }
            cairo_glyph_t glyph{static_cast<unsigned long>(g.cluster->glyph), g.x, y};
            // One cluster ties all the bytes of the text, four for lam and alef, to a single
            // glyph, so that the PDF can map that glyph back to both letters.
            cairo_text_cluster_t cluster{static_cast<int>(g.cluster->text.size()), 1};
            cairo_show_text_glyphs(pdf.cr, g.cluster->text.c_str(),
                                   static_cast<int>(g.cluster->text.size()), &glyph, 1, &cluster, 1,
                                   cairo_text_cluster_flags_t{});
        }
        y += kPitch;
    }
    // All lines share this one page; at a pitch of 16.8 the 47th baseline, 832.8, is the last one
    // on it.
    cairo_show_page(pdf.cr);
}

// Draws the texts in the order given, each from its own baseline point and in its own size, so the
// caller controls the order of the page's content apart from its layout.
void write_pdf_page(const fs::path& path, const std::vector<PlacedText>& texts) {
    PdfSurface pdf(path);
    cairo_select_font_face(pdf.cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    for (const PlacedText& t : texts) {
        cairo_set_font_size(pdf.cr, t.font_size);
        cairo_move_to(pdf.cr, t.x, t.y);
        cairo_show_text(pdf.cr, t.text.c_str());
    }
    cairo_show_page(pdf.cr);
}

// One page with a filled rectangle and no text, so a reader finds a page but no words.
void write_picture_pdf(const fs::path& path) {
    PdfSurface pdf(path);
    cairo_set_source_rgb(pdf.cr, 0.2, 0.4, 0.6);
    cairo_rectangle(pdf.cr, 100, 100, 300, 200);
    cairo_fill(pdf.cr);
    cairo_show_page(pdf.cr);
}

void write_locked_pdf(const fs::path& path) {
    // A standard security handler whose owner and user keys match no password, not even the
    // empty one, so the document cannot be opened.
    const std::string keys_o(64, 'A'), keys_u(64, 'B');
    // Object i + 1 is objects[i]. The references between the objects, and /Root and /Encrypt in
    // the trailer, use these numbers, so the order must not change.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
        "<< /Filter /Standard /V 1 /R 2 /O <" + keys_o + "> /U <" + keys_u + "> /P -4 >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte where its number begins: 9 for
        // the first, right after the header line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table has one row more than there are objects, for the free entry 0 that heads it.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char row[32];
        // A row must be exactly 20 bytes, which is why a space stands before the line break.
        std::snprintf(row, sizeof row, "%010zu 00000 n \n", off);
        out += row;
    }
    const std::string id = "<00112233445566778899AABBCCDDEEFF>";
    // /Size is the highest object number plus one, here 5, and startxref gives the byte where the
    // table begins.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R /Encrypt 4 0 R /ID [" + id + id + "] >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    write_bytes(path, out);
}

void write_epub(const fs::path& path, const EpubParts& parts) {
    // An empty container asks for a well-formed one that names package_path; a test of a faulty
    // container passes its own text.
    std::string container = parts.container;
    if (container.empty())
        container =
            "<?xml version=\"1.0\"?>\n"
            "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
            "<rootfiles><rootfile full-path=\"" +
            parts.package_path +
            "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
    // The EPUB container format wants mimetype as the archive's first entry, so the order matters
    // here.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", container},
        {parts.package_path, parts.package},
    };
    entries.insert(entries.end(), parts.files.begin(), parts.files.end());
    write_zip(path, entries);
}

// The parts are pasted in as they are, so they must be escaped already. spine_attributes follows
// the tag name directly and needs a leading space when not empty. The package names the id "id",
// which an identifier in the metadata must carry for the reference to hold.
std::string opf_document(const std::string& metadata, const std::string& manifest,
                         const std::string& spine, const std::string& spine_attributes,
                         const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" +
           version +
           "\" unique-identifier=\"id\">"
           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           metadata + "</metadata><manifest>" + manifest + "</manifest><spine" + spine_attributes +
           ">" + spine + "</spine></package>";
}

// Body and title are pasted in unescaped, so body can carry markup, including attributes with the
// epub prefix declared here.
std::string xhtml_document(const std::string& body, const std::string& title) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
           "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>" +
           title + "</title></head><body>" + body + "</body></html>";
}

}  // namespace quenlo::testing_fixtures
