#include "docread/docx.h"

#include <cstring>
#include <optional>
#include <unordered_map>

#include "docread/xml.h"
#include "docread/zip.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// Elements and attributes count only in the main WordprocessingML namespace (transitional), by
// URI, whatever prefix a document binds to it.
constexpr std::string_view kWordNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

constexpr std::string_view kDamaged = "This .docx file looks damaged.";

std::string_view prefix_of(std::string_view name) {
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The namespace declared for `prefix` ("" for the default namespace) by one element, or null.
const char* declared_on(pugi::xml_node element, std::string_view prefix) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        if (prefix.empty() ? n == "xmlns" : (n.starts_with("xmlns:") && n.substr(6) == prefix))
            return a.value();
    }
    return nullptr;
}

// The namespace bindings in force at the element the walk stands on. Each prefix maps straight to
// its current URI, so a lookup costs the same at any depth and however many prefixes are bound.
class NamespaceScope {
  public:
    void enter(pugi::xml_node element) {
        marks_.push_back(undo_.size());
        for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
            std::string_view n = a.name();
            if (n == "xmlns")
                bind("", a.value());
            else if (n.starts_with("xmlns:"))
                bind(n.substr(6), a.value());
        }
    }

    void leave() {
        std::size_t mark = marks_.back();
        marks_.pop_back();
        while (undo_.size() > mark) {
            const Undo& u = undo_.back();
            if (u.previous)
                current_[u.prefix] = u.previous;
            else
                current_.erase(u.prefix);
            undo_.pop_back();
        }
    }

    const char* uri(std::string_view prefix) const {
        auto it = current_.find(prefix);
        return it == current_.end() ? nullptr : it->second;
    }

    // The URI of `prefix` as seen from `node`, a descendant of the element the walk stands on
    // that has not been entered: declarations on `node` and its ancestors below `entered` first.
    const char* uri_below(std::string_view prefix, pugi::xml_node node,
                          pugi::xml_node entered) const {
        for (; node && node != entered; node = node.parent())
            if (const char* u = declared_on(node, prefix)) return u;
        return uri(prefix);
    }

  private:
    void bind(std::string_view prefix, const char* uri) {
        auto it = current_.find(prefix);
        undo_.push_back({prefix, it == current_.end() ? nullptr : it->second});
        current_[prefix] = uri;
    }

    struct Undo {
        std::string_view prefix;
        const char* previous;  // null: the prefix was unbound
    };
    std::unordered_map<std::string_view, const char*> current_;
    std::vector<Undo> undo_;
    std::vector<std::size_t> marks_;
};

bool is_word(const char* uri) { return uri && kWordNamespace == uri; }

// `node` is the WordprocessingML element `local`; `entered` as for uri_below.
bool is_word_element(pugi::xml_node node, std::string_view local, const NamespaceScope& scope,
                     pugi::xml_node entered) {
    if (node.type() != pugi::node_element) return false;
    std::string_view name = node.name();
    return xml_local_name(node.name()) == local &&
           is_word(scope.uri_below(prefix_of(name), node, entered));
}

pugi::xml_node first_word_child(pugi::xml_node parent, std::string_view local,
                                const NamespaceScope& scope, pugi::xml_node entered) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (is_word_element(c, local, scope, entered)) return c;
    return {};
}

// The WordprocessingML attribute `local` of `node`. Attributes without a prefix are in no
// namespace and never match.
std::optional<std::string_view> word_attribute(pugi::xml_node node, std::string_view local,
                                               const NamespaceScope& scope,
                                               pugi::xml_node entered) {
    if (!node) return std::nullopt;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        std::string_view prefix = prefix_of(name);
        if (prefix.empty() || prefix == "xmlns" || name.substr(prefix.size() + 1) != local)
            continue;
        if (is_word(scope.uri_below(prefix, node, entered))) return std::string_view(a.value());
    }
    return std::nullopt;
}

// Visits every node in document order without recursion, however deep the nesting: `enter` for
// each node (false ends the walk), `leave` for each element after its subtree. The scope holds
// the element's own bindings from before `enter` until after `leave`.
template <class Enter, class Leave>
bool walk(const pugi::xml_document& doc, NamespaceScope& scope, Enter&& enter, Leave&& leave) {
    pugi::xml_node n = doc.first_child();
    while (n) {
        bool element = n.type() == pugi::node_element;
        if (element) scope.enter(n);
        if (!enter(n)) return false;
        if (element && n.first_child()) {
            n = n.first_child();
            continue;
        }
        for (;;) {
            if (n.type() == pugi::node_element) {
                leave(n);
                scope.leave();
            }
            if (pugi::xml_node next = n.next_sibling()) {
                n = next;
                break;
            }
            n = n.parent();
            if (!n || n.type() == pugi::node_document) return true;
        }
    }
    return true;
}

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

}  // namespace

DocxHeadingStyles docx_heading_styles(std::string_view styles_xml) {
    DocxHeadingStyles map;
    auto doc = parse_xml(styles_xml);
    if (!doc) return map;
    NamespaceScope scope;
    walk(
        **doc, scope,
        [&](pugi::xml_node n) {
            if (!is_word_element(n, "style", scope, n)) return true;
            auto id = word_attribute(n, "styleId", scope, n);
            if (!id) return true;
            auto name = word_attribute(first_word_child(n, "name", scope, n), "val", scope, n);
            if (!name) return true;
            std::string lower = ascii_lower(*name);
            std::optional<std::uint8_t> level;
            constexpr std::string_view kHeading = "heading ";
            if (lower == "title") {
                level = 0;
            } else if (lower.starts_with(kHeading)) {
                std::string_view rest = trim(std::string_view(lower).substr(kHeading.size()));
                if (!rest.empty()) level = read_level(rest);
            }
            if (level) map.insert_or_assign(std::string(*id), *level);
            return true;
        },
        [](pugi::xml_node) {});
    return map;
}

Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles,
                                                   ReadBudget& budget) {
    auto doc = parse_xml(document_xml);
    if (!doc) return std::unexpected(std::move(doc.error()).context(std::string(kDamaged)));

    enum Kind : std::uint8_t { kOther, kDeletion, kParagraph };
    std::vector<DocxParagraph> paragraphs;
    std::vector<std::size_t> open;  // indexes of the paragraphs the walk is inside, outermost first
    std::vector<Kind> kinds;        // one per element the walk is inside
    std::size_t deletions = 0;      // tracked deletions the walk is inside
    Error overrun;
    NamespaceScope scope;

    // Text below a paragraph belongs to it and to every paragraph around it (text boxes).
    auto append = [&](std::string_view s) {
        if (open.empty() || s.empty()) return true;
        if (auto charged = budget.charge(std::uint64_t{s.size()} * open.size()); !charged) {
            overrun = charged.error();
            return false;
        }
        for (std::size_t idx : open) paragraphs[idx].text += s;
        return true;
    };

    bool finished = walk(
        **doc, scope,
        [&](pugi::xml_node n) {
            if (n.type() != pugi::node_element) return true;
            std::string_view name = n.name();
            std::string_view local = xml_local_name(n.name());
            bool word = is_word(scope.uri(prefix_of(name)));
            Kind kind = kOther;
            if (word && local == "del") {
                kind = kDeletion;
                ++deletions;
            } else if (word && local == "p") {
                kind = kParagraph;
                DocxParagraph p;
                pugi::xml_node ppr = first_word_child(n, "pPr", scope, n);
                pugi::xml_node pstyle = ppr ? first_word_child(ppr, "pStyle", scope, n) : ppr;
                if (auto style = word_attribute(pstyle, "val", scope, n)) {
                    if (auto level = paragraph_level(*style, styles)) {
                        p.heading = true;
                        p.level = *level;
                    }
                }
                open.push_back(paragraphs.size());
                paragraphs.push_back(std::move(p));
            }
            kinds.push_back(kind);
            if (!word || deletions > 0) return true;
            if (local == "t") {
                std::string_view text;
                if (xml_first_child_text(n, text)) return append(text);
            } else if (local == "tab") {
                return append(" ");
            } else if (local == "br" || local == "cr") {
                return append("\n");
            }
            return true;
        },
        [&](pugi::xml_node) {
            Kind kind = kinds.back();
            kinds.pop_back();
            if (kind == kDeletion) --deletions;
            if (kind == kParagraph) open.pop_back();
        });
    if (!finished) return std::unexpected(std::move(overrun));
    return paragraphs;
}

Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles) {
    ReadBudget budget;
    return docx_paragraphs(document_xml, styles, budget);
}

Result<DocxParts> read_docx_parts(const std::filesystem::path& path, bool with_styles,
                                  ReadBudget& budget) {
    auto archive = ZipArchive::open(path, kDamaged);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto entry = archive->open_entry("word/document.xml");
    if (!entry)
        return std::unexpected(
            std::move(entry.error()).context("This .docx file has no document body."));
    DocxParts parts;
    auto document = entry->read_all(budget);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!valid_utf8(*document)) return fail("stream did not contain valid UTF-8");
    parts.document = std::move(*document);
    if (with_styles) {
        if (auto styles_entry = archive->open_entry("word/styles.xml")) {
            auto styles = styles_entry->read_all(budget);
            if (styles && valid_utf8(*styles)) parts.styles = std::move(*styles);
        }
    }
    return parts;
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
