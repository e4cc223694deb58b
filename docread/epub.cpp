/*
 * Finds its way through an EPUB archive: from the container entry to the package document, and
 * from there to the manifest, the reading order and the table of contents. locate_package comes
 * first, since its parsed document and folder feed manifest_items, whose vector then serves both
 * spine_items and table_of_contents. Hrefs become archive paths through resolve_href, each against
 * the folder of the document that holds it. The spine holds pointers into the items vector, so
 * that vector must outlive it and stay unchanged. The archive reads draw on the one ReadBudget the
 * caller passes along.
 */
#include "docread/epub.h"

#include <fmt/format.h>

#include <cstddef>
#include <unordered_map>

#include "docread/lib.h"
#include "base/utf.h"

namespace quenlo {

namespace {

constexpr std::string_view kDamaged = "This .epub file looks damaged.";

bool is_element(pugi::xml_node n, std::string_view local_name) {
    return n.type() == pugi::node_element && xml_local_name(n.name()) == local_name;
}

// Visits the elements below `root` in document order with their depth (1 for root's children);
// stops when f returns true. Iterative, so a deeply nested document cannot exhaust the stack.
template <class F>
void walk_elements(pugi::xml_node root, F&& f) {
    // The depth must move in step with the node: one up on entering a child, one down for each
    // parent climbed to, because callers compare depths to tell when a subtree has ended.
    std::size_t depth = 1;
    for (pugi::xml_node n = root.first_child(); n;) {
        if (n.type() == pugi::node_element && f(n, depth)) return;
        if (pugi::xml_node child = n.first_child()) {
            n = child;
            ++depth;
            continue;
        }
        // Climbs until some ancestor has a next sibling. Testing for root first keeps the walk
        // from going on into root's own siblings.
        while (n != root && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        if (n == root) break;
        n = n.next_sibling();
    }
}

// Searches at any depth below root, not root itself, and gives a null node when nothing matches.
pugi::xml_node first_element(pugi::xml_node root, std::string_view local_name) {
    pugi::xml_node found;
    walk_elements(root, [&](pugi::xml_node n, std::size_t) {
        if (!is_element(n, local_name)) return false;
        found = n;
        return true;
    });
    return found;
}

// The attribute written without a prefix, by exact name.
bool attribute(pugi::xml_node n, const char* name, std::string_view& value) {
    pugi::xml_attribute a = n.attribute(name);
    // A missing attribute leaves `value` as it was, so callers can start with an empty view and
    // ignore the result. A found value is a view into the parsed document and must not outlive it.
    if (!a) return false;
    value = a.value();
    return true;
}

// Compares whole whitespace-separated words, case-sensitively: "nav" is found in "scripted nav"
// but not in "navigation".
bool has_token(std::string_view value, std::string_view token) {
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t next = i;
        if (is_whitespace(next_char(value, next))) {
            i = next;
            continue;
        }
        std::size_t start = i;
        while (i < value.size()) {
            std::size_t j = i;
            if (is_whitespace(next_char(value, j))) break;
            i = j;
        }
        if (value.substr(start, i - start) == token) return true;
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The entry of one navPoint, or false when it gives none.
bool ncx_entry(pugi::xml_node point, NavLink& entry) {
    pugi::xml_node label = first_element(point, "text");
    std::string_view title;
    if (!label || !xml_first_child_text(label, title)) return false;
    pugi::xml_node content;
    // Looks at direct children only, so the target of a nested navPoint is not taken for this
    // one's.
    for (pugi::xml_node c = point.first_child(); c; c = c.next_sibling()) {
        if (is_element(c, "content")) {
            content = c;
            break;
        }
    }
    std::string_view src;
    if (!content || !attribute(content, "src", src)) return false;
    entry = NavLink{std::string(src), std::string(trim(title))};
    return true;
}

// Takes one level of navPoints, without descending into nested ones; a point that gives no entry
// is left out.
std::vector<NavLink> ncx_entries(pugi::xml_node parent) {
    std::vector<NavLink> out;
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        NavLink entry;
        if (is_element(c, "navPoint") && ncx_entry(c, entry)) out.push_back(std::move(entry));
    }
    return out;
}

// The links are relative to the document they were read from, which need not lie in the package's
// folder. Order and count are kept.
std::vector<TocEntry> resolve_links(std::string_view document_href,
                                    const std::vector<NavLink>& links) {
    std::string folder = archive_folder(document_href);
    std::vector<TocEntry> out;
    out.reserve(links.size());
    for (const NavLink& l : links) out.push_back(TocEntry{resolve_href(folder, l.href), l.title});
    return out;
}

}  // namespace

// Bytes that are not valid UTF-8 are repaired rather than refused, so a successful result can be
// handed on as text. A failed read, such as one past the budget, is returned as an error.
Result<std::string> read_zip_entry(ZipArchive& archive, std::string_view name, ReadBudget& budget) {
    ASSIGN_OR_RETURN(auto entry, archive.open_entry(name),
                     fmt::format("This .epub file is missing {}.", name));
    ASSIGN_OR_RETURN(auto bytes, entry.read_all(budget));
    if (valid_utf8(bytes)) return bytes;
    return replace_invalid_utf8(bytes);
}

Result<EpubPackage> locate_package(ZipArchive& archive, ReadBudget& budget) {
    ASSIGN_OR_RETURN(auto container_text,
                     read_zip_entry(archive, "META-INF/container.xml", budget));
    ASSIGN_OR_RETURN(auto container, parse_xml(container_text), std::string(kDamaged));
    // With several rootfile elements, the first in document order decides.
    pugi::xml_node rootfile = first_element(*container, "rootfile");
    std::string_view full_path;
    if (!rootfile || !attribute(rootfile, "full-path", full_path))
        return fail(std::string(kDamaged));

    EpubPackage package;
    package.path = std::string(full_path);
    package.folder = archive_folder(package.path);
    ASSIGN_OR_RETURN(auto text, read_zip_entry(archive, package.path, budget));
    ASSIGN_OR_RETURN(auto document, parse_xml(text), std::string(kDamaged));
    package.document = std::move(document);
    return package;
}

// Gives the trimmed text of the first matching element inside a "metadata" element, or an empty
// string when there is none. The search ends at that first match even if its text is empty.
std::string opf_metadata_text(const pugi::xml_document& package, std::string_view local_name) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t metadata_depth = kNone;  // depth of the outermost "metadata" around the walk
    std::string out;
    walk_elements(package, [&](pugi::xml_node n, std::size_t depth) {
        // An element no deeper than the open "metadata" lies outside it. With metadata at depth 2,
        // a title at depth 3 is inside, while a following manifest at depth 2 closes it. This has
        // to run before the name is tested.
        if (metadata_depth != kNone && depth <= metadata_depth) metadata_depth = kNone;
        std::string_view name = xml_local_name(n.name());
        if (name == local_name && metadata_depth != kNone) {
            std::string_view text;
            xml_first_child_text(n, text);
            out = std::string(trim(text));
            return true;
        }
        if (name == "metadata" && metadata_depth == kNone) metadata_depth = depth;
        return false;
    });
    return out;
}

// "OEBPS/content.opf" gives "OEBPS"; a path without a slash gives an empty folder, the archive's
// root.
std::string archive_folder(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Turns an href into an archive path without a leading slash: folder "OEBPS/text" with
// "../img/a%20b.png#x" gives "OEBPS/img/a b.png".
std::string resolve_href(std::string_view folder, std::string_view href) {
    // The fragment is cut before decoding, so an escaped "%23" stays part of the file name.
    href = href.substr(0, href.find('#'));
    std::string bytes;
    bytes.reserve(href.size());
    for (std::size_t i = 0; i < href.size();) {
        // A percent sign without two hex digits after it is kept literally. "%41" gives 4 * 16 + 1
        // = 65, the letter A.
        if (href[i] == '%' && i + 2 < href.size() && hex_value(href[i + 1]) >= 0 &&
            hex_value(href[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(href[i + 1]) * 16 + hex_value(href[i + 2]));
            i += 3;
        } else {
            bytes += href[i++];
        }
    }
    // Checked only once all escapes are decoded, since one character may span several of them, as
    // in "%C3%A9".
    std::string decoded = valid_utf8(bytes) ? std::move(bytes) : replace_invalid_utf8(bytes);

    // The segments are views into `folder` and `decoded`, so both must stay unchanged until the
    // result is joined.
    std::vector<std::string_view> segments;
    auto add_parts = [&](std::string_view path, bool resolve_dots) {
        std::size_t i = 0;
        while (i <= path.size()) {
            std::size_t slash = path.find('/', i);
            if (slash == std::string_view::npos) slash = path.size();
            std::string_view part = path.substr(i, slash - i);
            i = slash + 1;
            if (part.empty()) continue;
            if (resolve_dots && part == ".") continue;
            if (resolve_dots && part == "..") {
                // A ".." may remove segments that came from the folder; one with nothing left to
                // remove is ignored, so the path cannot climb above the archive's root.
                if (!segments.empty()) segments.pop_back();
                continue;
            }
            segments.push_back(part);
        }
    };
    // An href starting with a slash counts from the archive's root and ignores the folder. The
    // folder's own dot segments are kept as plain names.
    if (!decoded.starts_with('/')) add_parts(folder, false);
    add_parts(decoded, true);

    std::string out;
    for (std::string_view s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

// Items lacking an id or href are skipped; a missing media type is stored as empty. Repeated ids
// are all kept, and lookups by id settle on the first.
std::vector<ManifestItem> manifest_items(const pugi::xml_document& package,
                                         std::string_view folder) {
    std::vector<ManifestItem> items;
    walk_elements(package, [&](pugi::xml_node n, std::size_t) {
        std::string_view id, href, media_type, properties;
        if (!is_element(n, "item") || !attribute(n, "id", id) || !attribute(n, "href", href))
            return false;
        attribute(n, "media-type", media_type);
        bool nav = attribute(n, "properties", properties) && has_token(properties, "nav");
        items.push_back(ManifestItem{std::string(id), resolve_href(folder, href),
                                     std::string(media_type), nav});
        return false;
    });
    return items;
}

const ManifestItem* manifest_item_by_id(const std::vector<ManifestItem>& items,
                                        std::string_view id) {
    for (const ManifestItem& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

// Keeps the order of the itemrefs, and an item referenced twice appears twice.
std::vector<const ManifestItem*> spine_items(const pugi::xml_document& package,
                                             const std::vector<ManifestItem>& items) {
    // The first item of each id, so a long spine costs one lookup per itemref.
    std::unordered_map<std::string_view, const ManifestItem*> by_id;
    // emplace leaves an existing key alone, so the first item of an id wins, as in
    // manifest_item_by_id. The keys view the ids stored in `items`.
    for (const ManifestItem& item : items) by_id.emplace(item.id, &item);
    std::vector<const ManifestItem*> spine;
    walk_elements(package, [&](pugi::xml_node n, std::size_t) {
        std::string_view linear, idref;
        if (!is_element(n, "itemref")) return false;
        if (attribute(n, "linear", linear) && linear == "no") return false;
        if (!attribute(n, "idref", idref)) return false;
        auto it = by_id.find(idref);
        // References to unknown ids are passed over, and so is the navigation document, even when
        // the spine lists it.
        if (it == by_id.end() || it->second->is_nav) return false;
        const ManifestItem& item = *it->second;
        std::string_view href = item.href;
        // Either sign is enough: "application/xhtml+xml" contains "html", and the href's ending
        // covers items whose media type is missing or says something else.
        if (item.media_type.find("html") != std::string::npos || href.ends_with("htm") ||
            href.ends_with("html"))
            spine.push_back(&item);
        return false;
    });
    return spine;
}

// Text that does not parse, or has no navMap, gives an empty list.
std::vector<NavLink> parse_ncx(std::string_view text) {
    auto doc = parse_xml(text);
    if (!doc) return {};
    pugi::xml_node nav_map = first_element(**doc, "navMap");
    if (!nav_map) return {};
    std::vector<NavLink> top = ncx_entries(nav_map);
    if (top.size() != 1) return top;
    pugi::xml_node first_point;
    for (pugi::xml_node c = nav_map.first_child(); c; c = c.next_sibling()) {
        if (is_element(c, "navPoint")) {
            first_point = c;
            break;
        }
    }
    std::vector<NavLink> nested = ncx_entries(first_point);
    // A lone top entry is extended with its children only when there are at least two: one entry
    // over 12 chapters gives 13 links, one over a single chapter stays at 1.
    if (nested.size() <= 1) return top;
    top.insert(top.end(), std::make_move_iterator(nested.begin()),
               std::make_move_iterator(nested.end()));
    return top;
}

// Prefers the navigation document and falls back to the NCX named by the spine. Failures are not
// reported: they lead to the fallback or to an empty list.
std::vector<TocEntry> table_of_contents(ZipArchive& archive, const pugi::xml_document& package,
                                        const std::vector<ManifestItem>& items,
                                        ReadBudget& budget) {
    for (const ManifestItem& item : items) {
        if (!item.is_nav) continue;
        if (auto text = read_zip_entry(archive, item.href, budget)) {
            std::vector<TocEntry> toc = resolve_links(item.href, parse_nav_doc(*text));
            if (!toc.empty()) return toc;
        }
        // Only the first navigation item is tried; if it cannot be read or yields no entries,
        // control goes on to the NCX.
        break;
    }
    pugi::xml_node spine = first_element(package, "spine");
    std::string_view toc_id;
    // The "toc" attribute holds a manifest id, not a path, hence the lookup through the items.
    if (!spine || !attribute(spine, "toc", toc_id)) return {};
    const ManifestItem* ncx = manifest_item_by_id(items, toc_id);
    if (!ncx) return {};
    auto text = read_zip_entry(archive, ncx->href, budget);
    if (!text) return {};
    return resolve_links(ncx->href, parse_ncx(*text));
}

}  // namespace quenlo
