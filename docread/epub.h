// The EPUB package: archive entries as text, the package document the container names, its
// metadata, manifest and spine, and the table of contents from the navigation document or the NCX.
//
// Every operation reads and returns values and keeps no state. Every entry read counts against the
// document's budget, so a book cannot unpack past it however often its spine names one item.
// XML documents are read by `parse_xml`: one with a document type declaration is unreadable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docread/html.h"
#include "docread/limits.h"
#include "docread/xml.h"
#include "docread/zip.h"
#include "base/error.h"

namespace quenlo {

struct ManifestItem {
    std::string id;
    std::string href;        // the archive path of the item
    std::string media_type;  // empty when the item has none
    bool is_nav = false;     // "properties" holds the token "nav"
    bool operator==(const ManifestItem&) const = default;
};

struct TocEntry {
    std::string path;  // archive path of the content document, without fragment
    std::string title;
    bool operator==(const TocEntry&) const = default;
};

struct EpubPackage {
    std::string path;    // the archive path of the package document, as the container writes it
    std::string folder;  // `path` up to its last "/", or empty
    XmlDocument document;
};

// The entry's text, invalid UTF-8 replaced by U+FFFD. A missing, encrypted or damaged entry gives
// "This .epub file is missing {}." over the archive error; a read failure the archive reader's
// error text ("too large" past the budget).
Result<std::string> read_zip_entry(ZipArchive& archive, std::string_view name, ReadBudget& budget);

// The package document named by "META-INF/container.xml". Errors: "This .epub file is missing
// {}." for either document; "This .epub file looks damaged." when one does not parse or the
// container names no package.
Result<EpubPackage> locate_package(ZipArchive& archive, ReadBudget& budget);

// The trimmed text of the first element of that local name under "metadata"; empty when none.
std::string opf_metadata_text(const pugi::xml_document& package, std::string_view local_name);

// The archive path an href names, seen from `folder`: fragment cut, percent escapes decoded,
// "." and ".." segments resolved (never above the root); an href starting with "/" ignores the
// folder.
std::string resolve_href(std::string_view folder, std::string_view href);

// The folder of an archive path: up to its last "/", or empty.
std::string archive_folder(std::string_view path);

std::vector<ManifestItem> manifest_items(const pugi::xml_document& package,
                                         std::string_view folder);
const ManifestItem* manifest_item_by_id(const std::vector<ManifestItem>& items,
                                        std::string_view id);

// The content documents to read, in spine order; an item named twice is listed twice. The
// pointers point into `items`.
std::vector<const ManifestItem*> spine_items(const pugi::xml_document& package,
                                             const std::vector<ManifestItem>& items);

// The (href, title) entries of an NCX: its top navPoints, or the single top navPoint followed by
// its children when there is one top entry. Unreadable text gives no entries.
std::vector<NavLink> parse_ncx(std::string_view text);

// From the navigation document when it gives entries, else from the NCX the spine names; empty
// when neither can be read.
std::vector<TocEntry> table_of_contents(ZipArchive& archive, const pugi::xml_document& package,
                                        const std::vector<ManifestItem>& items, ReadBudget& budget);

}  // namespace quenlo
