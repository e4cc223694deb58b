/*
 * Turns XHTML source into plain text with its first heading, and a navigation document into a list
 * of links. Both go through scan_html, which hands over one token at a time with the offset where
 * scanning goes on; tokenize_html collects the same tokens into a vector. html_to_text leaves out
 * skipped elements and passes the rest to a TextBuilder, whose finish normalizes the result.
 * parse_nav_doc scans twice, first to find where to start, then to gather links with their list
 * depth. Tokens hold raw source, so entities are decoded only where text or an attribute value is
 * used.
 */
#include "docread/html.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "docread/book.h"
#include "docread/normalize.h"
#include "base/utf.h"

namespace quenlo {

namespace {

struct NamedEntity {
    std::string_view name;
    char32_t code;
};

// Names are compared byte for byte, so case matters: "auml" gives U+00E4 and "Auml" gives U+00C4.
// A name not listed here stays in the text as written.
constexpr NamedEntity kEntities[] = {
    {"lt", 0x3C},      {"gt", 0x3E},      {"amp", 0x26},     {"quot", 0x22},     {"apos", 0x27},
    {"nbsp", 0xA0},    {"shy", 0xAD},     {"copy", 0xA9},    {"reg", 0xAE},      {"trade", 0x2122},
    {"deg", 0xB0},     {"bull", 0x2022},  {"middot", 0xB7},  {"hellip", 0x2026}, {"mdash", 0x2014},
    {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D},
    {"laquo", 0xAB},   {"raquo", 0xBB},   {"iexcl", 0xA1},   {"iquest", 0xBF},   {"auml", 0xE4},
    {"ouml", 0xF6},    {"uuml", 0xFC},    {"Auml", 0xC4},    {"Ouml", 0xD6},     {"Uuml", 0xDC},
    {"szlig", 0xDF},   {"aacute", 0xE1},  {"eacute", 0xE9},  {"iacute", 0xED},   {"oacute", 0xF3},
    {"uacute", 0xFA},  {"Aacute", 0xC1},  {"Eacute", 0xC9},  {"Iacute", 0xCD},   {"Oacute", 0xD3},
    {"Uacute", 0xDA},  {"agrave", 0xE0},  {"egrave", 0xE8},  {"ecirc", 0xEA},    {"ccedil", 0xE7},
    {"ntilde", 0xF1},  {"Ntilde", 0xD1},
};
// Stops the build when a row is added or lost without this count being changed too.
static_assert(std::size(kEntities) == 47);

// Dropped with all they hold, unless self-closing. Names are matched after normalize_name, so
// entries must be in lower case and without a prefix.
constexpr std::string_view kAlwaysSkipped[] = {
    "rt", "rp", "svg", "sup", "head", "math", "style", "title", "script", "noscript", "template"};
// Dropped only when marked_as_note finds a note mark in the attributes; a plain link, div or span
// keeps its text.
constexpr std::string_view kNoteCapable[] = {"a", "div", "span", "aside", "section"};
constexpr std::string_view kNoteMarks[] = {"noteref",     "endnote",      "footnote",
                                           "rearnote",    "pagebreak",    "doc-noteref",
                                           "doc-endnote", "doc-footnote", "doc-pagebreak"};
// Both the start and the end tag of these break the paragraph; neighbouring breaks collapse into
// one in paragraph_break.
constexpr std::string_view kBlocks[] = {
    "p",      "li",     "ul",     "ol",      "dl",      "dt",      "dd",         "tr",
    "hr",     "div",    "pre",    "nav",     "body",    "main",    "table",      "header",
    "footer", "figure", "center", "section", "article", "address", "blockquote", "figcaption"};

// The array is taken by reference so that its length is deduced and one search serves tables of
// different sizes.
template <std::size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Whether the character at s[i] is white space; `next` is set past it.
bool whitespace_at(std::string_view s, std::size_t i, std::size_t& next) {
    // The caller must pass i below s.size(). A byte under 0x80 is a whole character in UTF-8 and
    // is settled without decoding; other bytes go through next_char, which moves `next` past the
    // character.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        next = i + 1;
        return ascii_space(b);
    }
    next = i;
    return is_whitespace(next_char(s, next));
}

// The byte offset of the first white-space character of s at or after `from`, or s.size().
std::size_t find_whitespace(std::string_view s, std::size_t from = 0) {
    for (std::size_t i = from; i < s.size();) {
        std::size_t next;
        if (whitespace_at(s, i, next)) return i;
        i = next;
    }
    return s.size();
}

std::size_t skip_whitespace(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t next;
        if (!whitespace_at(s, i, next)) break;
        i = next;
    }
    return i;
}

// Whether the character that ends right before s[end] is white space.
bool whitespace_before(std::string_view s, std::size_t end) {
    // `end` must be above zero. UTF-8 continuation bytes have the form 10xxxxxx, so stepping back
    // over them reaches the first byte of the character; looking at s[end - 1] alone would miss a
    // multi-byte space.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next;
    return whitespace_at(s, start, next);
}

// Calls f for each white-space-separated piece of s.
template <class F>
void for_each_piece(std::string_view s, F&& f) {
    std::size_t i = skip_whitespace(s, 0);
    while (i < s.size()) {
        std::size_t end = find_whitespace(s, i);
        f(s.substr(i, end - i));
        i = skip_whitespace(s, end);
    }
}

// Compares whole pieces, so "toc" is found in "toc landmarks" but not in "toc-brief".
bool has_piece(std::string_view value, std::string_view piece) {
    bool found = false;
    for_each_piece(value, [&](std::string_view p) { found = found || p == piece; });
    return found;
}

// Cuts everything up to the last colon and lowers ASCII letters, so "SVG:Title" becomes "title"
// and can be compared with the lower-case tables directly.
std::string normalize_name(std::string_view raw) {
    std::string_view t = trim(raw);
    if (std::size_t colon = t.rfind(':'); colon != std::string_view::npos) t = t.substr(colon + 1);
    std::string name(t);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return name;
}

// An unsigned 32-bit number: one optional leading '+', then at least one digit of the radix.
bool parse_u32(std::string_view digits, unsigned radix, std::uint32_t& value) {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (d >= radix) return false;
        v = v * radix + d;
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap however many digits follow. "4294967296" fails on its last
        // digit.
        if (v > UINT32_MAX) return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Needs a non-empty name, since name[0] is read at once. For "#x27" the radix is 16 and the digits
// are "27", giving U+0027; "#39" gives the same in radix 10.
bool decode_entity(std::string_view name, char32_t& out) {
    if (name[0] == '#') {
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        std::uint32_t v;
        if (!parse_u32(name.substr(hex ? 2 : 1), hex ? 16 : 10, v)) return false;
        // Surrogates and values above U+10FFFF have no valid UTF-8 form, so such a reference is
        // refused and its source text is kept.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        out = v;
        return true;
    }
    for (const NamedEntity& e : kEntities) {
        if (e.name == name) {
            out = e.code;
            return true;
        }
    }
    return false;
}

// The page text under construction.
class TextBuilder {
  public:
    // Trims trailing spaces and line feeds before adding one blank line, so calls in a row leave a
    // single break, and a break before any text adds nothing.
    void paragraph_break() {
        while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
        if (!out_.empty()) out_ += "\n\n";
    }

    void append_text(std::string_view raw) {
        // Decoding comes before the white-space step, so a line feed written as "&#10;" also
        // becomes a space. Line feeds in out_ therefore come only from tags.
        std::string decoded = decode_html_entities(raw);
        std::string_view s = decoded;
        for (std::size_t i = 0; i < s.size();) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            if (b < 0x80) {
                out_ += ascii_space(b) ? ' ' : static_cast<char>(b);
                ++i;
                continue;
            }
            std::size_t start = i;
            char32_t c = next_char(s, i);
            // A soft hyphen, raw or written "&shy;", only marks where a word may be broken;
            // dropping it keeps the word whole.
            if (c == 0xAD) continue;
            if (is_whitespace(c))
                out_ += ' ';
            else
                out_.append(s.substr(start, i - start));
        }
    }

    void start_heading() {
        paragraph_break();
        heading_start_ = out_.size();
        has_heading_start_ = true;
    }

    // Works on the text added since start_heading. The first heading with text is recorded without
    // its final full stops, while the page text gains one when no sentence mark ends it: "Chapter
    // 1" is recorded as it is and stands as "Chapter 1." in the page. An end tag with no open
    // heading only breaks the paragraph.
    void end_heading() {
        if (has_heading_start_) {
            std::size_t start = std::min(heading_start_, out_.size());
            std::string_view h = trim(std::string_view(out_).substr(start));
            if (!h.empty()) {
                if (!heading_) {
                    std::string recorded(h);
                    while (!recorded.empty() && recorded.back() == '.') recorded.pop_back();
                    heading_ = std::move(recorded);
                }
                // The sentence marks are ASCII, so the last byte tells.
                char last = h.back();
                if (last != '.' && last != '!' && last != '?' && last != ':') {
                    // h points into out_, so its last byte had to be copied before this change.
                    // Trailing white space goes first so that the full stop touches the last word.
                    out_.resize(trim_end(out_).size());
                    out_ += '.';
                }
            }
        }
        paragraph_break();
        has_heading_start_ = false;
    }

    void append(char c) { out_ += c; }

    // To be called once, after all tokens, because it moves the heading out of the builder.
    HtmlText finish() { return HtmlText{normalize_document_text(out_), std::move(heading_)}; }

  private:
    std::string out_;
    std::size_t heading_start_ = 0;
    bool has_heading_start_ = false;
    std::optional<std::string> heading_;
};

bool marked_as_note(std::string_view attributes) {
    std::optional<std::string> mark = tag_attribute(attributes, "epub:type");
    // "role" is read only when "epub:type" is absent, so an element whose "epub:type" holds no
    // note mark is kept whatever its role says.
    if (!mark) mark = tag_attribute(attributes, "role");
    if (!mark) return false;
    bool note = false;
    for_each_piece(*mark, [&](std::string_view p) { note = note || one_of(kNoteMarks, p); });
    return note;
}

// Hands each token of source[from, end) to `emit` with the offset where scanning goes on after
// it, until `emit` returns false. Tokens are made one at a time, so a page of many small tags
// never costs more than one token's memory.
template <class Emit>
void scan_html(std::string_view source, std::size_t from, Emit&& emit) {
    // One token is reused for the whole scan and reset before each use, so `emit` may move from it
    // but must not keep a reference to it.
    HtmlToken t;
    auto emit_text = [&](std::string_view text, std::size_t next) {
        // Empty text makes no token, yet the scan has to go on, hence true.
        if (text.empty()) return true;
        t = HtmlToken{};
        t.kind = HtmlToken::Kind::text;
        t.text = text;
        return emit(t, next);
    };
    const std::size_t n = source.size();
    std::size_t i = from;
    while (i < n) {
        std::size_t lt = source.find('<', i);
        if (lt == std::string_view::npos) {
            emit_text(source.substr(i), n);
            return;
        }
        if (!emit_text(source.substr(i, lt - i), lt)) return;
        std::string_view rest = source.substr(lt);
        if (rest.starts_with("<!--")) {
            std::size_t end = source.find("-->", lt + 4);
            // A comment without its end drops the rest of the source, whereas an open CDATA
            // section or an open tag further down gives the rest as text.
            if (end == std::string_view::npos) return;
            i = end + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            std::size_t start = lt + 9;
            std::size_t end = source.find("]]>", start);
            if (end == std::string_view::npos) {
                emit_text(source.substr(start), n);
                return;
            }
            i = end + 3;
            if (!emit_text(source.substr(start, end - start), i)) return;
            continue;
        }
        std::size_t gt = source.find('>', lt + 1);
        if (gt == std::string_view::npos) {
            emit_text(rest, n);
            return;
        }
        std::string_view tag = source.substr(lt + 1, gt - lt - 1);
        i = gt + 1;
        // Skips declarations and processing instructions. Comments and CDATA sections also begin
        // with "<!", so they have to be handled before this test.
        if (!tag.empty() && (tag[0] == '!' || tag[0] == '?')) continue;
        t = HtmlToken{};
        if (!tag.empty() && tag[0] == '/') {
            t.kind = HtmlToken::Kind::end;
            t.name = normalize_name(tag.substr(1));
        } else {
            t.kind = HtmlToken::Kind::start;
            // For "br/" the slash sets self_closing and is cut off before the name is split,
            // leaving "br". The attributes keep the white space in front of them.
            t.self_closing = !tag.empty() && tag.back() == '/';
            while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
            std::size_t ws = find_whitespace(tag);
            t.name = normalize_name(tag.substr(0, ws));
            t.attributes = tag.substr(ws);
        }
        if (!emit(t, i)) return;
    }
}

}  // namespace

// The attributes and text of the tokens are views into `source`, which must outlive the returned
// vector.
std::vector<HtmlToken> tokenize_html(std::string_view source) {
    std::vector<HtmlToken> tokens;
    scan_html(source, 0, [&](HtmlToken& t, std::size_t) {
        tokens.push_back(std::move(t));
        return true;
    });
    return tokens;
}

std::string decode_html_entities(std::string_view text) {
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (amp != std::string_view::npos) {
        out.append(text.substr(i, amp - i));
        std::size_t j = amp + 1;
        while (j < text.size()) {
            char c = text[j];
            if (c == '&' || c == ';') break;
            std::size_t next;
            if (whitespace_at(text, j, next)) break;
            j = next;
        }
        std::string_view name = text.substr(amp + 1, j - amp - 1);
        char32_t code;
        // Only a known name closed by ";" is replaced. Otherwise just the "&" is copied and the
        // search goes on right behind it, so "&x&lt;" gives "&x<". Replaced text is not read
        // again: "&amp;lt;" gives "&lt;".
        if (!name.empty() && j < text.size() && text[j] == ';' && decode_entity(name, code)) {
            append_utf8(out, code);
            i = j + 1;
        } else {
            out += '&';
            i = amp + 1;
        }
        amp = text.find('&', i);
    }
    out.append(text.substr(i));
    return out;
}

std::optional<std::string> tag_attribute(std::string_view attributes, std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = attributes.find(name, from);
        if (at == std::string_view::npos) return std::nullopt;
        from = at + 1;
        // A hit counts only at the start or after white space, and only when "=" follows, so a
        // search for "href" passes over "data-href" and "hreflang".
        if (at > 0 && !whitespace_before(attributes, at)) continue;
        std::size_t j = skip_whitespace(attributes, at + name.size());
        if (j >= attributes.size() || attributes[j] != '=') continue;
        j = skip_whitespace(attributes, j + 1);
        if (j >= attributes.size()) return std::nullopt;
        char quote = attributes[j];
        std::string_view value;
        if (quote == '"' || quote == '\'') {
            std::size_t end = attributes.find(quote, j + 1);
            // A value whose quote is never closed gives no attribute rather than the rest of the
            // tag.
            if (end == std::string_view::npos) return std::nullopt;
            value = attributes.substr(j + 1, end - j - 1);
        } else {
            value = attributes.substr(j, find_whitespace(attributes, j) - j);
        }
        return decode_html_entities(value);
    }
}

bool is_heading_tag(std::string_view name) {
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

HtmlText html_to_text(std::string_view source) {
    TextBuilder out;
    // The skipped element and how deep it is nested in itself; only an element of the same name
    // nests while skipping, so the name and a count stand for the whole stack.
    std::string skipped;
    std::size_t skip_depth = 0;
    scan_html(source, 0, [&](const HtmlToken& t, std::size_t) {
        switch (t.kind) {
            case HtmlToken::Kind::start:
                if (skip_depth > 0) {
                    // With a span inside a skipped span the depth goes 1, 2, 1, 0, so text after
                    // the inner end tag is still skipped.
                    if (!t.self_closing && t.name == skipped) ++skip_depth;
                    break;
                }
                // A self-closing element has no end tag to bring the depth back to zero, so
                // starting a skip on it could lose the rest of the page.
                if (!t.self_closing &&
                    (one_of(kAlwaysSkipped, t.name) ||
                     (one_of(kNoteCapable, t.name) && marked_as_note(t.attributes)))) {
                    skipped = t.name;
                    skip_depth = 1;
                    break;
                }
                // Cells add a space so that the words of neighbouring cells do not run together.
                if (t.name == "br")
                    out.append('\n');
                else if (t.name == "td" || t.name == "th")
                    out.append(' ');
                else if (is_heading_tag(t.name))
                    out.start_heading();
                else if (one_of(kBlocks, t.name))
                    out.paragraph_break();
                break;
            case HtmlToken::Kind::end:
                if (skip_depth > 0) {
                    if (t.name == skipped) --skip_depth;
                    break;
                }
                if (is_heading_tag(t.name))
                    out.end_heading();
                else if (one_of(kBlocks, t.name))
                    out.paragraph_break();
                break;
            case HtmlToken::Kind::text:
                if (skip_depth == 0) out.append_text(t.text);
                break;
        }
        return true;
    });
    return out.finish();
}

std::vector<NavLink> parse_nav_doc(std::string_view source) {
    // Where the walk starts: after the first "nav" marked as the table of contents, else after
    // the first "nav".
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Both hold the offset just past a start tag, so the second scan begins inside the element and
    // ends at the next nav end tag.
    std::size_t first_nav = kNone, toc_nav = kNone;
    scan_html(source, 0, [&](const HtmlToken& t, std::size_t next) {
        if (t.kind != HtmlToken::Kind::start || t.name != "nav") return true;
        if (first_nav == kNone) first_nav = next;
        std::optional<std::string> type = tag_attribute(t.attributes, "epub:type");
        if (type && has_piece(*type, "toc")) toc_nav = next;
        return toc_nav == kNone;
    });
    const std::size_t start = toc_nav != kNone ? toc_nav : first_nav;
    if (start == kNone) return {};

    struct DepthLink {
        std::size_t depth;
        NavLink link;
    };
    std::vector<DepthLink> links;
    std::size_t depth = 0;
    bool link_open = false;
    std::string href;
    std::string buffer;
    scan_html(source, start, [&](const HtmlToken& t, std::size_t) {
        if (t.kind == HtmlToken::Kind::start) {
            // A self-closing list has no end tag to undo the step, so it must not raise the depth.
            if ((t.name == "ol" || t.name == "ul") && !t.self_closing) {
                ++depth;
            } else if (t.name == "a") {
                href = tag_attribute(t.attributes, "href").value_or("");
                buffer.clear();
                link_open = true;
            }
        } else if (t.kind == HtmlToken::Kind::end) {
            if (t.name == "ol" || t.name == "ul") {
                // A stray end tag at depth zero is ignored, as the unsigned count would wrap.
                if (depth > 0) --depth;
            } else if (t.name == "a" && link_open) {
                link_open = false;
                // The buffer holds the text of all tokens since the link opened, so a title split
                // by inline markup comes out whole. A link lacking an address or a title is left
                // out.
                std::string title = collapse_whitespace(buffer);
                if (!href.empty() && !title.empty())
                    links.push_back({depth, NavLink{std::move(href), std::move(title)}});
            } else if (t.name == "nav") {
                return false;
            }
        } else if (link_open) {
            buffer += decode_html_entities(t.text);
        }
        return true;
    });
    if (links.empty()) return {};

    std::size_t m = links.front().depth;
    for (const DepthLink& l : links) m = std::min(m, l.depth);
    auto at_depth = [&](std::size_t d) {
        return std::count_if(links.begin(), links.end(),
                             [&](const DepthLink& l) { return l.depth == d; });
    };
    std::vector<NavLink> out;
    // Depths 1, 2, 2, 3 give the top link and then both at depth 2, dropping the one at 3. Depths
    // 1, 2 give the top link alone, since a single child does not meet the test. The two loops
    // take different depths, so no link is moved twice.
    if (at_depth(m) == 1 && at_depth(m + 1) > 1) {
        for (DepthLink& l : links)
            if (l.depth == m) out.push_back(std::move(l.link));
        for (DepthLink& l : links)
            if (l.depth == m + 1) out.push_back(std::move(l.link));
        return out;
    }
    for (DepthLink& l : links)
        if (l.depth == m) out.push_back(std::move(l.link));
    return out;
}

}  // namespace quenlo
