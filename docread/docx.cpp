#include "docread/docx.h"

#include <unordered_map>
#include <utility>

#include "base/utf.h"
#include "docread/xml.h"

namespace quenlo {

namespace {

// Elements and attributes count only in the main WordprocessingML namespace, by URI, whatever
// prefix a document binds to it: the transitional one, or the Strict one, whose elements are the
// same.
constexpr std::string_view kWordNamespaces[] = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
};
// Markup compatibility: mc:AlternateContent holds the same content more than once, as
// mc:Choice elements that require namespaces and an mc:Fallback for readers that know none.
constexpr std::string_view kCompatibilityNamespace =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";
// Namespaces a Choice may require whose content this reader understands: shapes, groups and
// canvases whose text, like Word's own, stands in WordprocessingML paragraphs.
constexpr std::string_view kUnderstoodNamespaces[] = {
    "http://schemas.microsoft.com/office/word/2010/wordprocessingShape",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing",
    "http://schemas.microsoft.com/office/word/2010/wordml",
    "http://schemas.microsoft.com/office/word/2012/wordml",
};

enum class Namespace : std::uint8_t { kOther, kWord, kCompatibility, kUnderstood };

Namespace namespace_of(std::string_view uri) {
    for (std::string_view w : kWordNamespaces)
        if (uri == w) return Namespace::kWord;
    if (uri == kCompatibilityNamespace) return Namespace::kCompatibility;
    for (std::string_view u : kUnderstoodNamespaces)
        if (uri == u) return Namespace::kUnderstood;
    return Namespace::kOther;
}

constexpr std::string_view kDamaged = "This .docx file looks damaged.";
constexpr std::string_view kDocumentEntry = "word/document.xml";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string_view prefix_of(std::string_view name) {
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

std::string_view local_of(std::string_view name) {
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Which namespace each prefix names at the element the reading stands on ("" for the default
// namespace), as far as this reader tells namespaces apart. Each prefix maps straight to its
// current answer, so a lookup costs the same at any depth and however many prefixes are bound.
class WordPrefixes {
  public:
    void enter(std::span<const XmlAttribute> attributes) {
        marks_.push_back(undo_.size());
        for (const XmlAttribute& a : attributes) {
            if (a.name == "xmlns")
                bind("", namespace_of(a.value));
            else if (a.name.starts_with("xmlns:"))
                bind(a.name.substr(6), namespace_of(a.value));
        }
    }

    void leave() {
        std::size_t mark = marks_.back();
        marks_.pop_back();
        while (undo_.size() > mark) {
            Undo& u = undo_.back();
            auto it = current_.find(u.prefix);
            if (u.previous)
                it->second = *u.previous;
            else
                current_.erase(it);
            undo_.pop_back();
        }
    }

    Namespace of(std::string_view prefix) const {
        auto it = current_.find(prefix);
        return it == current_.end() ? Namespace::kOther : it->second;
    }
    bool is_word(std::string_view prefix) const { return of(prefix) == Namespace::kWord; }

    // The WordprocessingML attribute `local` of an element. Attributes without a prefix are in
    // no namespace and never match.
    std::optional<std::string_view> attribute(std::span<const XmlAttribute> attributes,
                                              std::string_view local) const {
        for (const XmlAttribute& a : attributes) {
            std::string_view prefix = prefix_of(a.name);
            if (prefix.empty() || prefix == "xmlns" || a.name.substr(prefix.size() + 1) != local)
                continue;
            if (is_word(prefix)) return a.value;
        }
        return std::nullopt;
    }

  private:
    void bind(std::string_view prefix, Namespace ns) {
        auto it = current_.find(prefix);
        if (it == current_.end()) {
            undo_.push_back({std::string(prefix), std::nullopt});
            current_.emplace(std::string(prefix), ns);
        } else {
            undo_.push_back({std::string(prefix), it->second});
            it->second = ns;
        }
    }

    struct Undo {
        std::string prefix;
        std::optional<Namespace> previous;  // none: the prefix was unbound
    };
    std::unordered_map<std::string, Namespace, StringHash, std::equal_to<>> current_;
    std::vector<Undo> undo_;
    std::vector<std::size_t> marks_;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// An optional "+" and one or more ASCII digits, at most 255.
std::optional<std::uint8_t> read_level(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> paragraph_level(std::string_view style,
                                            const DocxHeadingStyles& styles) {
    if (auto it = styles.find(style); it != styles.end()) return it->second;
    std::string lower = ascii_lower(style);
    if (lower == "title") return 0;
    constexpr std::string_view kHeading = "heading";
    if (lower.size() > kHeading.size() && lower.starts_with(kHeading))
        return read_level(std::string_view(lower).substr(kHeading.size()));
    return std::nullopt;
}

// The style part's heading styles, in the order their "style" elements start.
class StyleReader final : public XmlHandler {
  public:
    DocxHeadingStyles map() const {
        DocxHeadingStyles map;
        for (const Style& s : styles_)
            if (s.level) map.insert_or_assign(s.id, *s.level);
        return map;
    }

    void start_element(std::string_view name, std::span<const XmlAttribute> attributes) override {
        prefixes_.enter(attributes);
        const bool word = prefixes_.is_word(prefix_of(name));
        const std::string_view local = local_of(name);
        Frame frame{false, 0};
        if (!open_.empty() && open_.back().style && word && local == "name") {
            Style& style = styles_[open_.back().index];
            if (!style.named) {
                style.named = true;
                if (auto value = prefixes_.attribute(attributes, "val"))
                    style.level = heading_level(*value);
            }
        }
        if (word && local == "style") {
            frame = {true, styles_.size()};
            auto id = prefixes_.attribute(attributes, "styleId");
            // A style without an id never enters the map; it still has a place.
            styles_.push_back({std::string(id.value_or("")), !id, std::nullopt});
        }
        open_.push_back(frame);
    }

    void end_element(std::string_view) override {
        open_.pop_back();
        prefixes_.leave();
    }

    void start_node(XmlNodeKind) override {}
    void text(std::string_view) override {}

  private:
    // The level a style's name gives: "title", or "heading " and a level (trimmed).
    static std::optional<std::uint8_t> heading_level(std::string_view name) {
        std::string lower = ascii_lower(name);
        if (lower == "title") return 0;
        constexpr std::string_view kHeading = "heading ";
        if (!lower.starts_with(kHeading)) return std::nullopt;
        std::string_view rest = trim(std::string_view(lower).substr(kHeading.size()));
        if (rest.empty()) return std::nullopt;
        return read_level(rest);
    }

    struct Style {
        std::string id;
        bool named;  // its first "name" child has been seen (or it has no id)
        std::optional<std::uint8_t> level;
    };
    struct Frame {
        bool style;
        std::size_t index;  // into styles_, for a style
    };
    std::vector<Style> styles_;
    std::vector<Frame> open_;
    WordPrefixes prefixes_;
};

// The paragraphs of the document part and their text. A paragraph in a text box is a paragraph
// of its own, right after the one holding it, and its text is not part of the holder's.
struct ParagraphText {
    std::vector<DocxParagraph> paragraphs;  // headings and levels; `text` left empty
    std::string text;   // the text of the paragraphs that stand in no other, in document order
    std::string boxed;  // the text of the paragraphs inside others, in the order they end
    struct Span {
        bool boxed;  // in `boxed`, else in `text`
        std::size_t begin, end;
    };
    std::vector<Span> spans;  // where each paragraph's text lies

    std::string_view of(std::size_t k) const {
        const Span& span = spans[k];
        return std::string_view(span.boxed ? boxed : text)
            .substr(span.begin, span.end - span.begin);
    }
};

// The paragraphs of the document part, built as its elements go by.
class ParagraphReader final : public XmlHandler {
  public:
    ParagraphReader(const DocxHeadingStyles& styles, ReadBudget& budget)
        : styles_(styles), budget_(budget) {}

    ParagraphText result;
    std::vector<DocxParagraph>& paragraphs = result.paragraphs;
    std::optional<Error> overrun;  // the budget ran out; nothing was appended after

    void start_element(std::string_view name, std::span<const XmlAttribute> attributes) override {
        end_node();
        prefixes_.enter(attributes);
        Frame* parent = open_.empty() ? nullptr : &open_.back();
        if (skipping_ > 0) {
            open_.push_back({Kind::kOther, 0, false});
            return;
        }
        const Namespace ns = prefixes_.of(prefix_of(name));
        const bool word = ns == Namespace::kWord;
        const std::string_view local = local_of(name);
        Frame frame{Kind::kOther, 0, false};
        if (ns == Namespace::kCompatibility && local == "AlternateContent") {
            frame.kind = Kind::kAlternatives;
        } else if (ns == Namespace::kCompatibility && parent &&
                   parent->kind == Kind::kAlternatives &&
                   (local == "Choice" || local == "Fallback")) {
            // One alternative is read: the first Choice this reader understands, else the
            // Fallback. The others hold the same content again.
            if (parent->child_seen || (local == "Choice" && !understood(attributes))) {
                frame.kind = Kind::kSkipped;
                ++skipping_;
            } else {
                parent->child_seen = true;
            }
        } else if (word && local == "del") {
            frame.kind = Kind::kDeletion;
            ++deletions_;
        } else if (word && local == "p") {
            frame = {Kind::kParagraph, paragraphs.size(), false};
            in_paragraphs_.push_back(paragraphs.size());
            paragraphs.emplace_back();
            result.spans.push_back({false, result.text.size(), result.text.size()});
        } else if (word && local == "pPr" && parent && parent->kind == Kind::kParagraph &&
                   !parent->child_seen) {
            // The paragraph's first properties element; only its first "pStyle" counts.
            parent->child_seen = true;
            frame = {Kind::kProperties, parent->paragraph, false};
        } else if (word && local == "pStyle" && parent && parent->kind == Kind::kProperties &&
                   !parent->child_seen) {
            parent->child_seen = true;
            if (auto style = prefixes_.attribute(attributes, "val")) {
                if (auto level = paragraph_level(*style, styles_)) {
                    DocxParagraph& p = paragraphs[parent->paragraph];
                    p.heading = true;
                    p.level = *level;
                }
            }
        }
        open_.push_back(frame);
        if (!word || deletions_ > 0) return;
        if (local == "t") {
            in_text_element_ = true;  // its first child, when text, is its text
        } else if (local == "tab") {
            append(" ");
        } else if (local == "br" || local == "cr") {
            append("\n");
        }
    }

    void end_element(std::string_view) override {
        end_node();
        const Frame& frame = open_.back();
        if (frame.kind == Kind::kSkipped) --skipping_;
        if (frame.kind == Kind::kDeletion) --deletions_;
        if (frame.kind == Kind::kParagraph) {
            in_paragraphs_.pop_back();
            ParagraphText::Span& span = result.spans[frame.paragraph];
            if (in_paragraphs_.empty()) {
                span.end = result.text.size();
            } else {
                // A paragraph inside another: its text, the tail of `text` now that the
                // paragraphs inside it have moved theirs, moves out of its holder's way.
                const std::size_t begin = result.boxed.size();
                result.boxed.append(result.text, span.begin);
                result.text.resize(span.begin);
                span = {true, begin, result.boxed.size()};
            }
        }
        open_.pop_back();
        prefixes_.leave();
    }

    void start_node(XmlNodeKind kind) override {
        reading_text_ =
            in_text_element_ && (kind == XmlNodeKind::kText || kind == XmlNodeKind::kCdata);
        in_text_element_ = false;
    }

    void text(std::string_view piece) override {
        if (reading_text_) append(piece);
    }

  private:
    enum class Kind : std::uint8_t {
        kOther,
        kDeletion,
        kParagraph,
        kProperties,
        kAlternatives,  // mc:AlternateContent
        kSkipped,       // an alternative not read
    };
    struct Frame {
        Kind kind;
        std::size_t paragraph;  // a paragraph's index, or the index of the properties' paragraph
        // The paragraph's "pPr", the properties' "pStyle", or the alternative to read came.
        bool child_seen;
    };

    void end_node() {
        in_text_element_ = false;
        reading_text_ = false;
    }

    // Whether every prefix a Choice's "Requires" names is bound to a namespace understood here.
    bool understood(std::span<const XmlAttribute> attributes) const {
        for (const XmlAttribute& a : attributes) {
            if (a.name != "Requires") continue;
            bool any = false;
            std::string_view rest = a.value;
            while (!(rest = trim(rest)).empty()) {
                std::size_t gap = 0;
                while (gap < rest.size() && rest[gap] != ' ' && rest[gap] != '\t' &&
                       rest[gap] != '\n' && rest[gap] != '\r')
                    ++gap;
                Namespace ns = prefixes_.of(rest.substr(0, gap));
                if (ns != Namespace::kWord && ns != Namespace::kUnderstood) return false;
                any = true;
                rest.remove_prefix(gap);
            }
            return any;
        }
        return false;
    }

    // Text below a paragraph belongs to the innermost paragraph it is in.
    void append(std::string_view s) {
        if (in_paragraphs_.empty() || s.empty() || overrun) return;
        if (auto charged = budget_.charge(s.size()); !charged) {
            overrun = charged.error();
            return;
        }
        result.text += s;
    }

    const DocxHeadingStyles& styles_;
    ReadBudget& budget_;
    WordPrefixes prefixes_;
    std::vector<Frame> open_;                 // one per element the reading is inside
    std::vector<std::size_t> in_paragraphs_;  // the paragraphs it is inside, outermost first
    std::size_t deletions_ = 0;               // tracked deletions it is inside
    std::size_t skipping_ = 0;                // alternatives not read that it is inside
    bool in_text_element_ = false;            // right after the start of a "t" element
    bool reading_text_ = false;               // in the first child of a "t" element, a text
};

// Paragraphs from a text of `size` bytes given in pieces by `read` (which feeds the XML reader
// through its argument and answers its own failure).
Result<ParagraphText> read_paragraph_text(
    const DocxHeadingStyles& styles, ReadBudget& budget, std::uint64_t size,
    const std::function<Status(const std::function<void(std::string_view)>&)>& read) {
    ParagraphReader paragraphs(styles, budget);
    // The text is never longer than the markup it comes from; held at once, a long document's
    // text is not copied over and over as it grows.
    paragraphs.result.text.reserve(static_cast<std::size_t>(size));
    XmlStreamReader xml(paragraphs);
    Status parsed;
    // The whole part is read even past an XML error: a read error comes first.
    RETURN_IF_ERROR(read([&](std::string_view piece) { parsed = xml.feed(piece); }));
    if (parsed) parsed = xml.finish();
    RETURN_IF_ERROR(std::move(parsed), std::string(kDamaged));
    if (paragraphs.overrun) return std::unexpected(std::move(*paragraphs.overrun));
    return std::move(paragraphs.result);
}

// Each paragraph with its own text.
Result<std::vector<DocxParagraph>> read_paragraphs(
    const DocxHeadingStyles& styles, ReadBudget& budget, std::uint64_t size,
    const std::function<Status(const std::function<void(std::string_view)>&)>& read) {
    ASSIGN_OR_RETURN(auto all, read_paragraph_text(styles, budget, size, read));
    std::vector<DocxParagraph> paragraphs = std::move(all.paragraphs);
    for (std::size_t k = 0; k < paragraphs.size(); ++k) paragraphs[k].text = all.of(k);
    return paragraphs;
}

// Checks UTF-8 given in pieces cut anywhere.
class Utf8Check {
  public:
    void feed(std::string_view piece) {
        if (!valid_ || piece.empty()) return;
        if (!held_.empty()) {
            // The piece finishes the character the last one began.
            std::size_t take = std::min(sequence_length(held_[0]) - held_.size(), piece.size());
            held_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (held_.size() < sequence_length(held_[0])) return;
            valid_ = valid_utf8(held_);
            held_.clear();
            if (!valid_) return;
        }
        // Hold back a character cut at the end of the piece.
        std::size_t keep = 0;
        for (std::size_t k = 1; k <= 3 && k <= piece.size(); ++k) {
            unsigned char b = static_cast<unsigned char>(piece[piece.size() - k]);
            if ((b & 0xC0) == 0x80) continue;
            if (sequence_length(static_cast<char>(b)) > k) keep = k;
            break;
        }
        valid_ = valid_utf8(piece.substr(0, piece.size() - keep));
        held_.assign(piece.substr(piece.size() - keep));
    }

    bool valid() const { return valid_ && held_.empty(); }

  private:
    // The bytes of a sequence by its first byte; 1 for a byte that starts none.
    static std::size_t sequence_length(char first) {
        unsigned char b = static_cast<unsigned char>(first);
        return b >= 0xF0 && b <= 0xF4   ? 4
               : b >= 0xE0 && b <= 0xEF ? 3
               : b >= 0xC2 && b <= 0xDF ? 2
                                        : 1;
    }
    bool valid_ = true;
    std::string held_;
};

}  // namespace

DocxHeadingStyles docx_heading_styles(std::string_view styles_xml) {
    StyleReader styles;
    XmlStreamReader xml(styles);
    if (!xml.feed(styles_xml) || !xml.finish()) return {};
    return styles.map();
}

Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles,
                                                   ReadBudget& budget) {
    return read_paragraphs(styles, budget, document_xml.size(), [&](const auto& piece) {
        piece(document_xml);
        return Status{};
    });
}

Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles) {
    ReadBudget budget;
    return docx_paragraphs(document_xml, styles, budget);
}

Status DocxDocumentPart::read(const std::function<void(std::string_view)>& piece) {
    if (!archive_) return {};
    ASSIGN_OR_RETURN(auto entry, archive_->open_entry(kDocumentEntry));
    const std::string changed = std::string(kDocumentEntry) + " changed while it was read";
    Utf8Check utf8;
    auto size = entry.read_pieces(size_, [&](std::string_view p) {
        utf8.feed(p);
        piece(p);
    });
    if (!size) {
        if (size.error().kind() == ErrorKind::too_large) return fail(changed);
        return std::unexpected(std::move(size.error()));
    }
    if (!utf8.valid()) return fail(changed);
    return {};
}

Result<std::vector<DocxParagraph>> docx_paragraphs(DocxDocumentPart& document,
                                                   const DocxHeadingStyles& styles,
                                                   ReadBudget& budget) {
    return read_paragraphs(styles, budget, document.size(),
                           [&](const auto& piece) { return document.read(piece); });
}

Result<std::vector<DocxParagraph>> docx_paragraphs(DocxDocumentPart& document,
                                                   const DocxHeadingStyles& styles) {
    ReadBudget budget;
    return docx_paragraphs(document, styles, budget);
}

Result<DocxParts> read_docx_parts(const std::filesystem::path& path, bool with_styles,
                                  ReadBudget& budget) {
    ASSIGN_OR_RETURN(auto archive, ZipArchive::open(path, kDamaged));
    // Read through once for its errors and size; docx_paragraphs reads it again.
    auto measure = [&]() -> Result<std::uint64_t> {
        ASSIGN_OR_RETURN(auto entry, archive.open_entry(kDocumentEntry),
                         "This .docx file has no document body.");
        Utf8Check utf8;
        ASSIGN_OR_RETURN(auto size, entry.read_pieces(budget.entry_cap(),
                                                      [&](std::string_view p) { utf8.feed(p); }));
        RETURN_IF_ERROR(budget.charge(size));
        if (!utf8.valid()) return fail(std::string(kNotUtf8));
        return size;
    };
    ASSIGN_OR_RETURN(const std::uint64_t size, measure());

    DocxParts parts;
    if (with_styles) {
        if (auto styles_entry = archive.open_entry("word/styles.xml")) {
            auto styles = styles_entry->read_all(budget);
            if (styles && valid_utf8(*styles)) parts.styles = std::move(*styles);
        }
    }
    for (const char* name : {"word/footnotes.xml", "word/endnotes.xml"}) {
        auto entry = archive.open_entry(name);
        if (!entry) continue;
        auto notes = entry->read_all(budget);
        if (!notes) {
            if (notes.error().kind() == ErrorKind::too_large)
                return std::unexpected(std::move(notes.error()));
            continue;
        }
        if (valid_utf8(*notes)) parts.notes.push_back(std::move(*notes));
    }
    parts.document = DocxDocumentPart(std::move(archive), size);
    return parts;
}

Result<std::vector<DocxParagraph>> docx_note_paragraphs(const DocxParts& parts,
                                                        ReadBudget& budget) {
    std::vector<DocxParagraph> out;
    for (const std::string& notes : parts.notes) {
        auto paragraphs = docx_paragraphs(notes, {}, budget);
        if (!paragraphs) {
            if (paragraphs.error().kind() == ErrorKind::too_large)
                return std::unexpected(std::move(paragraphs.error()));
            continue;
        }
        for (DocxParagraph& p : *paragraphs) out.push_back({false, 0, std::move(p.text)});
    }
    return out;
}

Result<std::string> docx_flat_text(DocxDocumentPart& document, ReadBudget& budget) {
    ASSIGN_OR_RETURN(auto all,
                     read_paragraph_text({}, budget, document.size(),
                                         [&](const auto& piece) { return document.read(piece); }));
    std::size_t size = 0;
    for (const ParagraphText::Span& span : all.spans) size += span.end - span.begin + 2;
    std::string out;
    out.reserve(size);
    for (std::size_t k = 0; k < all.spans.size(); ++k) {
        out += all.of(k);
        out += "\n\n";
    }
    return out;
}

std::string docx_flat_text(const std::vector<DocxParagraph>& paragraphs) {
    std::size_t size = 0;
    for (const DocxParagraph& p : paragraphs) size += p.text.size() + 2;
    std::string out;
    out.reserve(size);
    for (const DocxParagraph& p : paragraphs) {
        out += p.text;
        out += "\n\n";
    }
    return out;
}

}  // namespace quenlo
