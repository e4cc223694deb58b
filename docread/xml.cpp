/*
 * Reads XML in two ways that are meant to agree: parse_xml builds a pugixml tree from a whole
 * text, and XmlStreamReader takes the text in pieces and reports elements, text and other nodes to
 * a handler as they come. For the stream, feed is called for each piece and finish once at the
 * end. Both pass their bytes to consume, which uses as many as it can judge and leaves the rest in
 * carry_ for the next call. Between calls mode_ tells what the reader is inside of, and names_
 * with name_starts_ holds the open elements. The first error stays in status_ and stops all
 * further reading.
 */
#include "docread/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf.h"

namespace quenlo {

Result<XmlDocument> parse_xml(std::string_view text) {
    // Kept on the heap because nodes point into the document: the pointer can move to the caller
    // while they stay valid.
    auto doc = std::make_unique<pugi::xml_document>();
    // parse_doctype makes a declaration visible as a node, so it can be refused below; pugixml
    // never resolves external entities and accepts a declaration only at the top level.
    constexpr unsigned kFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                pugi::parse_ws_pcdata | pugi::parse_doctype;
    pugi::xml_parse_result r =
        doc->load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
    if (!r) return fail(fmt::format("XML error: {} at byte {}", r.description(), r.offset));
    for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype)
            return fail("XML error: document type declarations are not allowed");
    return doc;
}

// Cuts at the first colon, so "a:b" gives "b" and a name without a prefix comes back whole. The
// view points into `name`, which must not be null and must outlive it.
std::string_view xml_local_name(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Looks at the first child only: "a<b/>c" gives "a". If the node is empty or starts with an
// element or a comment, `text` is emptied and the result is false. The view points into the
// document's memory.
bool xml_first_child_text(pugi::xml_node node, std::string_view& text) {
    pugi::xml_node first = node.first_child();
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) {
        text = {};
        return false;
    }
    text = first.value();
    return true;
}

}  // namespace quenlo

namespace quenlo {

namespace {

// The character classes of the names and the white space of XML as pugixml reads them: a name
// starts with a letter, "_", ":" or any byte from 0x80, and goes on with those, digits, "-" and
// ".".
enum : unsigned char { kSpace = 1, kNameStart = 2, kName = 4, kTextStop = 8 };

constexpr std::array<unsigned char, 256> kClasses = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {'\t', '\n', '\r', ' '}) t[c] |= kSpace;
    for (int c = 0; c < 256; ++c) {
        // Every byte of a character outside ASCII counts as a letter, so names in UTF-8 pass byte
        // by byte without being decoded.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
        if (letter || c == '_' || c == ':') t[c] |= kNameStart | kName;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kName;
    }
    // The bytes at which a run of plain text has to stop: a tag, a reference, or a line end to be
    // unified.
    for (unsigned char c : {'<', '&', '\r'}) t[c] |= kTextStop;
    return t;
}();

// The cast matters where char is signed: bytes from 0x80 would otherwise index below the table.
bool is(char c, unsigned char what) { return kClasses[static_cast<unsigned char>(c)] & what; }

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && is(s[i], kSpace)) ++i;
    return i;
}

// Accepts digits, "-" and "." at the start too, so a caller that needs a proper name checks the
// first character with kNameStart.
std::size_t skip_name(std::string_view s, std::size_t i) {
    while (i < s.size() && is(s[i], kName)) ++i;
    return i;
}

// A reference at the start of `s` ("&..."): how long it is and the character it stands for.
// `length` 0: it is no reference, and the "&" stands for itself. `complete` false: `s` ends
// before that can be told.
struct Reference {
    bool complete = true;
    std::size_t length = 0;
    char32_t c = 0;
};

// Bounds a numeric reference. Without it "&#" and an endless run of digits would never be settled
// and would be carried along from piece to piece.
constexpr std::size_t kMaxReferenceChars = 64;

// For "&#x41;" the digits give 4 and then 4 * 16 + 1 = 65, and the ";" at index 5 makes the length
// 6. "&#;" and "&#x;" have no digits and are no references.
Reference read_reference(std::string_view s) {
    if (s.size() < 2) return {false};
    if (s[1] == '#') {
        if (s.size() < 3) return {false};
        const bool hex = s[2] == 'x';
        const std::size_t first = hex ? 3 : 2;
        // Digits accumulate in 32 bits and wrap, as in pugixml.
        std::uint32_t value = 0;
        for (std::size_t i = first; i < s.size(); ++i) {
            char c = s[i];
            if (c == ';') return i == first ? Reference{} : Reference{true, i + 1, value};
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f')
                digit = static_cast<unsigned>((c | ' ') - 'a' + 10);
            else
                return {};
            value = value * (hex ? 16 : 10) + digit;
            if (i >= kMaxReferenceChars) return {};
        }
        return {false};
    }
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp;", '&'}, {"apos;", '\''}, {"gt;", '>'}, {"lt;", '<'}, {"quot;", '"'}};
    std::string_view rest = s.substr(1);
    // Set when `s` ends inside a known name: "&am" may still become "&amp;" and is incomplete,
    // while "&ax" can't become any of the names and is settled as plain text.
    bool maybe = false;
    for (const auto& [name, c] : kNamed) {
        if (rest.starts_with(name)) return {true, name.size() + 1, static_cast<char32_t>(c)};
        if (name.starts_with(rest)) maybe = true;
    }
    return {!maybe};
}

// A referenced character as UTF-8; character 0 is left to the caller.
void append_reference(std::string& out, char32_t c) {
    // Surrogates and values above 0x10FFFF have no UTF-8 form, so the replacement character takes
    // their place.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    append_utf8(out, c);
}

// An attribute value between its quotes, as pugixml converts it.
void append_value(std::string& out, std::string_view v) {
    for (std::size_t i = 0; i < v.size();) {
        char c = v[i];
        if (c == '&') {
            Reference r = read_reference(v.substr(i));
            // The value is whole here, so an unfinished reference can't be completed later and its
            // "&" is kept as text.
            if (!r.complete || r.length == 0) {
                out += '&';
                ++i;
                continue;
            }
            if (r.c == 0) return;  // the value ends at a NUL
            append_reference(out, r.c);
            i += r.length;
        } else if (c == '\r') {
            out += ' ';
            i += i + 1 < v.size() && v[i + 1] == '\n' ? 2 : 1;
        } else {
            out += c == '\t' || c == '\n' ? ' ' : c;
            ++i;
        }
    }
}

}  // namespace

void XmlStreamReader::fail_with(std::string_view what, std::uint64_t at) {
    status_ = fail(fmt::format("XML error: {} at byte {}", what, at));
}

// Opens a text node at the first piece of a run and passes later pieces on to the same node. An
// empty piece just makes sure that the node exists. After a NUL reference text_cut_ drops the rest
// of the run.
void XmlStreamReader::text_piece(std::string_view piece) {
    if (!in_text_) {
        handler_.start_node(XmlNodeKind::kText);
        in_text_ = true;
        text_cut_ = false;
    }
    if (!text_cut_ && !piece.empty()) handler_.text(piece);
}

Status XmlStreamReader::start_tag(std::string_view tag, std::uint64_t at) {
    // `tag` runs from "<" to the first ">" outside quotes.
    const std::size_t last = tag.size() - 1;
    std::size_t i = skip_name(tag, 1);
    const std::string_view name = tag.substr(1, i - 1);
    values_.clear();
    attributes_.clear();
    // Where each value starts and ends in values_, until all are written.
    std::vector<std::pair<std::size_t, std::size_t>>& spans = value_spans_;
    spans.clear();
    bool empty = false;
    auto bad = [&](std::string_view what) {
        fail_with(what, at + i);
        return status_;
    };
    // In a tag that closes itself the "/" must stand right before the ">".
    if (tag[i] == '/') {
        if (i + 1 != last) return bad("Error parsing start element tag");
        empty = true;
    } else if (is(tag[i], kSpace)) {
        for (;;) {
            i = skip_space(tag, i);
            if (is(tag[i], kNameStart)) {
                std::size_t name_end = skip_name(tag, i);
                std::string_view attribute = tag.substr(i, name_end - i);
                i = skip_space(tag, name_end);
                if (tag[i] != '=') return bad("Error parsing attribute");
                i = skip_space(tag, i + 1);
                char quote = tag[i];
                if (quote != '"' && quote != '\'') return bad("Error parsing attribute");
                std::size_t close = tag.find(quote, i + 1);
                // The quote that closes the value must lie inside this tag.
                if (close == std::string_view::npos || close > last)
                    return bad("Error parsing attribute");
                std::size_t from = values_.size();
                append_value(values_, tag.substr(i + 1, close - i - 1));
                spans.emplace_back(from, values_.size());
                attributes_.push_back({attribute, {}});
                i = close + 1;
                // A further attribute needs white space before it: a="1"b="2" is an error.
                if (is(tag[i], kNameStart)) return bad("Error parsing attribute");
            } else if (tag[i] == '/') {
                if (i + 1 != last) return bad("Error parsing start element tag");
                empty = true;
                break;
            } else if (i == last) {
                break;
            } else {
                return bad("Error parsing start element tag");
            }
        }
    } else if (i != last) {
        return bad("Error parsing start element tag");
    }
    // The views are made only now, since values_ may have moved its memory while it grew.
    for (std::size_t k = 0; k < attributes_.size(); ++k)
        attributes_[k].value =
            std::string_view(values_).substr(spans[k].first, spans[k].second - spans[k].first);

    any_element_ = true;
    // The name and the values are views into buffers that later input overwrites, so a handler has
    // to copy what it wants to keep.
    handler_.start_element(name, attributes_);
    if (empty) {
        handler_.end_element(name);
    } else {
        // Open names lie end to end in one string, with the start of each noted: inside <a><bc>
        // names_ is "abc" and name_starts_ holds 0 and 1. An element that closed itself was never
        // open and isn't added.
        name_starts_.push_back(names_.size());
        names_.append(name);
    }
    return {};
}

Status XmlStreamReader::end_tag(std::string_view tag, std::uint64_t at) {
    // `tag` runs from "</" to the first ">".
    std::size_t i = skip_name(tag, 2);
    std::string_view name = tag.substr(2, i - 2);
    // The innermost open name runs from the last start to the end of names_. Checking for an empty
    // list first also covers an end tag with nothing open.
    if (name_starts_.empty() || std::string_view(names_).substr(name_starts_.back()) != name) {
        fail_with("Start-end tags mismatch", at + 2);
        return status_;
    }
    if (skip_space(tag, i) != tag.size() - 1) {
        fail_with("Error parsing end element tag", at + i);
        return status_;
    }
    handler_.end_element(name);
    names_.resize(name_starts_.back());
    name_starts_.pop_back();
    return {};
}

// Returns how many bytes of `d` were used. The caller must offer the rest again with more data
// behind it. When `final` is true no more will come, so what is unfinished turns into an error or
// into plain text. `offset_` is the position of d[0] in the whole input.
Result<std::size_t> XmlStreamReader::consume(std::string_view d, bool final) {
    std::size_t p = 0;
    auto bad = [&](std::string_view what, std::size_t at) -> Result<std::size_t> {
        fail_with(what, offset_ + at);
        return std::unexpected(status_.error());
    };
    if (!started_) {
        constexpr std::string_view kBom = "\xEF\xBB\xBF";
        // A first piece of one or two bytes may be the start of a byte order mark, so nothing is
        // used until that can be told.
        if (d.size() < kBom.size() && !final && kBom.starts_with(d)) return 0;
        if (d.starts_with(kBom)) p = kBom.size();
        started_ = true;
    }
    while (p < d.size()) {
        switch (mode_) {
            case Mode::kContent: {
                if (name_starts_.empty()) {
                    // Text outside the root element makes no node.
                    std::size_t lt = d.find('<', p);
                    if (lt == std::string_view::npos) return d.size();
                    p = lt;
                    mode_ = Mode::kMarkup;
                    break;
                }
                std::size_t q = p;
                while (q < d.size() && !is(d[q], kTextStop)) ++q;
                if (q > p) text_piece(d.substr(p, q - p));
                p = q;
                if (p == d.size()) return p;
                if (d[p] == '<') {
                    // Any markup ends the text node, a comment included, so text after it starts a
                    // new one.
                    in_text_ = false;
                    mode_ = Mode::kMarkup;
                } else if (d[p] == '\r') {
                    // A CR at the end of a piece may be the first half of CR LF. Taking it now
                    // would turn one line end into two.
                    if (p + 1 == d.size() && !final) return p;
                    text_piece("\n");
                    p += p + 1 < d.size() && d[p + 1] == '\n' ? 2 : 1;
                } else {
                    Reference r = read_reference(d.substr(p));
                    if (!r.complete && !final) return p;
                    if (!r.complete || r.length == 0) {
                        text_piece("&");
                        ++p;
                    } else {
                        // Opens the node even when the reference is to NUL and no text follows.
                        text_piece({});
                        if (r.c == 0) {
                            text_cut_ = true;  // pugixml's value ends at the NUL it writes
                        } else if (!text_cut_) {
                            std::string c;
                            append_reference(c, r.c);
                            handler_.text(c);
                        }
                        p += r.length;
                    }
                }
                break;
            }
            case Mode::kMarkup: {
                // d[p] is "<".
                if (p + 1 == d.size()) {
                    if (final) return bad("Unrecognized tag", p);
                    return p;
                }
                const char c = d[p + 1];
                if (is(c, kNameStart) || c == '/') {
                    // The tag ends at the first ">" outside quotes (an end tag has none).
                    std::size_t q = p + std::max<std::size_t>(markup_scanned_, 1);
                    char quote = markup_quote_;
                    for (; q < d.size(); ++q) {
                        char b = d[q];
                        if (quote) {
                            if (b == quote) quote = 0;
                        } else if (b == '>') {
                            break;
                        } else if ((b == '"' || b == '\'') && c != '/') {
                            quote = b;
                        }
                    }
                    if (q == d.size()) {
                        if (final)
                            return bad(c == '/' ? "Error parsing end element tag"
                                                : "Error parsing start element tag",
                                       q);
                        markup_scanned_ = q - p;
                        markup_quote_ = quote;
                        return p;
                    }
                    markup_scanned_ = 0;
                    markup_quote_ = 0;
                    std::string_view tag = d.substr(p, q - p + 1);
                    RETURN_IF_ERROR(c == '/' ? end_tag(tag, offset_ + p)
                                             : start_tag(tag, offset_ + p));
                    p = q + 1;
                    mode_ = Mode::kContent;
                } else if (c == '?') {
                    if (p + 2 == d.size() && !final) return p;
                    if (p + 2 == d.size() || !is(d[p + 2], kNameStart))
                        return bad("Error parsing document declaration/processing instruction",
                                   p + 2);
                    std::size_t end = skip_name(d, p + 2);
                    // Two bytes after the target are needed: at the end of the data the name might
                    // go on, and a "?" might or might not be followed by ">".
                    if (end + 1 >= d.size()) {
                        if (!final) return p;
                        return bad("Error parsing document declaration/processing instruction",
                                   end);
                    }
                    std::string_view target = d.substr(p + 2, end - p - 2);
                    const bool declaration = target.size() == 3 && (target[0] | ' ') == 'x' &&
                                             (target[1] | ' ') == 'm' && (target[2] | ' ') == 'l';
                    if (declaration) {
                        // Skipped, as no node.
                        p = end;
                        mode_ = Mode::kInstruction;
                    } else if (d[end] == '?' && d[end + 1] == '>') {
                        handler_.start_node(XmlNodeKind::kInstruction);
                        p = end + 2;
                        mode_ = Mode::kContent;
                    } else if (is(d[end], kSpace)) {
                        handler_.start_node(XmlNodeKind::kInstruction);
                        p = end + 1;
                        mode_ = Mode::kInstruction;
                    } else {
                        return bad("Error parsing document declaration/processing instruction",
                                   end);
                    }
                } else if (c == '!') {
                    // First the complete openings are tried, then whether `rest` is the beginning
                    // of one. "<!-" waits for more, while "<!x" can't become any of them and fails
                    // at once.
                    std::string_view rest = d.substr(p);
                    if (rest.starts_with("<!--")) {
                        handler_.start_node(XmlNodeKind::kComment);
                        p += 4;
                        mode_ = Mode::kComment;
                    } else if (rest.starts_with("<![CDATA[")) {
                        handler_.start_node(XmlNodeKind::kCdata);
                        p += 9;
                        mode_ = Mode::kCdata;
                    } else if (rest.starts_with("<!DOCTYPE")) {
                        return bad("document type declarations are not allowed", p);
                    } else if (!final && (std::string_view("<!--").starts_with(rest) ||
                                          std::string_view("<![CDATA[").starts_with(rest) ||
                                          std::string_view("<!DOCTYPE").starts_with(rest))) {
                        return p;
                    } else {
                        return bad(rest.starts_with("<!-")   ? "Error parsing comment"
                                   : rest.starts_with("<![") ? "Error parsing CDATA section"
                                                             : "Unrecognized tag",
                                   p + 2);
                    }
                } else {
                    return bad("Unrecognized tag", p + 1);
                }
                break;
            }
            case Mode::kComment:
            case Mode::kInstruction: {
                const std::string_view end = mode_ == Mode::kComment ? "-->" : "?>";
                // The contents are skipped and not passed to the handler. If the terminator is
                // missing, the last 2 bytes wait in a comment and the last 1 in an instruction,
                // but never bytes before p, so the opening isn't read as part of the end.
                std::size_t q = d.find(end, p);
                if (q == std::string_view::npos) {
                    if (final)
                        return bad(mode_ == Mode::kComment
                                       ? "Error parsing comment"
                                       : "Error parsing document declaration/processing "
                                         "instruction",
                                   d.size());
                    // The end of the data may hold the start of the terminator.
                    return std::max(p, d.size() - std::min(d.size(), end.size() - 1));
                }
                p = q + end.size();
                mode_ = Mode::kContent;
                break;
            }
            case Mode::kCdata: {
                std::size_t q = p;
                while (q < d.size() && d[q] != ']' && d[q] != '\r') ++q;
                if (q > p) handler_.text(d.substr(p, q - p));
                p = q;
                if (p == d.size()) return p;
                if (d[p] == '\r') {
                    if (p + 1 == d.size() && !final) return p;
                    handler_.text("\n");
                    p += p + 1 < d.size() && d[p + 1] == '\n' ? 2 : 1;
                } else if (d.substr(p).starts_with("]]>")) {
                    p += 3;
                    mode_ = Mode::kContent;
                } else if (!final && std::string_view("]]>").starts_with(d.substr(p))) {
                    return p;
                } else {
                    // A "]" that doesn't begin the terminator is text. Moving on by just one byte
                    // lets "]]]>" give one "]" and then close the section.
                    handler_.text("]");
                    ++p;
                }
                break;
            }
        }
    }
    return p;
}

Status XmlStreamReader::feed(std::string_view piece) {
    // After an error or a NUL further pieces are ignored, and the same status is returned each
    // time.
    if (!status_ || ended_) return status_;
    // The input ends at the first NUL, and only what comes before it is read.
    if (std::size_t nul = piece.find('\0'); nul != std::string_view::npos) {
        piece = piece.substr(0, nul);
        ended_ = true;
    }
    // With nothing left over, the piece is read in place and only its unused tail is copied.
    // Otherwise it is joined to the tail first, so that consume sees a split tag or reference
    // whole.
    if (carry_.empty()) {
        auto used = consume(piece, false);
        if (!used) return status_;
        carry_.assign(piece.substr(*used));
        // Moved on after consume, which adds it to positions in its data: once 100 bytes are used,
        // an error at d[5] is reported at byte 105.
        offset_ += *used;
    } else {
        carry_.append(piece);
        auto used = consume(carry_, false);
        if (!used) return status_;
        carry_.erase(0, *used);
        offset_ += *used;
    }
    return status_;
}

Status XmlStreamReader::finish() {
    RETURN_IF_ERROR(status_);
    auto used = consume(carry_, true);
    if (!used) return status_;
    offset_ += *used;
    carry_.clear();
    // Reached, for instance, when the input stops inside a CDATA section, whose text was all used
    // and left nothing for consume to object to.
    if (mode_ != Mode::kContent) {
        fail_with("Unexpected end of the document", offset_);
    } else if (!name_starts_.empty()) {
        fail_with("Start-end tags mismatch", offset_);
    } else if (!any_element_) {
        // Empty input ends up here, and so does input of nothing but comments or stray text.
        fail_with("No document element found", offset_);
    }
    return status_;
}

}  // namespace quenlo
