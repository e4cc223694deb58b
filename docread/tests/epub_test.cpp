#include "docread/epub.h"

#include <gtest/gtest.h>

#include "book_fixtures.h"
#include "fixtures.h"

namespace quenlo {
namespace {

using namespace testing_fixtures;

XmlDocument parse(const std::string& text) {
    auto doc = parse_xml(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return std::move(*doc);
}

ZipArchive open_archive(const std::filesystem::path& path) {
    auto archive = ZipArchive::open(path, "This .epub file looks damaged.");
    EXPECT_TRUE(archive.has_value());
    return std::move(*archive);
}

TEST(EpubHref, ResolvesAgainstThePackageFolder) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"OEBPS", "../Text/ch1.xhtml#p3", "Text/ch1.xhtml"},
        {"OEBPS", "/Text/c.xhtml", "Text/c.xhtml"},
        {"", "ch%201.xhtml", "ch 1.xhtml"},
        {"", "a%zzb%4", "a%zzb%4"},
        {"OEBPS", "../../../up.xhtml", "up.xhtml"},
        {"", "content.xhtml", "content.xhtml"},
        {"a/b", "./c/./d.xhtml", "a/b/c/d.xhtml"},
        {"OEBPS", "Text%2Fc.xhtml", "OEBPS/Text/c.xhtml"},
        {"", "%C3%A9.xhtml", "é.xhtml"},
        {"", "%FF.xhtml", "\uFFFD.xhtml"},
        {"a//b/", "c.xhtml", "a/b/c.xhtml"},
    };
    for (const auto& [folder, href, path] : cases)
        EXPECT_EQ(resolve_href(folder, href), path) << folder << " + " << href;
    EXPECT_EQ(archive_folder("OEBPS/content.opf"), "OEBPS");
    EXPECT_EQ(archive_folder("content.opf"), "");
}

TEST(EpubPackage, MetadataManifestAndSpine) {
    XmlDocument opf = parse(
        opf_document("<dc:title>  First\n title </dc:title><dc:title>Second</dc:title>"
                     "<dc:creator>Ann Author</dc:creator>",
                     "<item id='nav' href='nav.xhtml' media-type='application/xhtml+xml' "
                     "properties='scripted nav'/>"
                     "<item id='c1' href='Text/c1.xhtml' media-type='application/xhtml+xml'/>"
                     "<item id='c2' href='c%202.htm'/>"
                     "<item id='c3' href='c3.XHTML'/>"
                     "<item id='pic' href='p.svg' media-type='image/svg+xml'/>"
                     "<item href='noid.xhtml'/><item id='nohref'/>"
                     "<item id='c1' href='duplicate.xhtml'/>",
                     "<itemref idref='nav'/><itemref idref='c1'/><itemref idref='c2' linear='no'/>"
                     "<itemref idref='c2' linear='yes'/><itemref idref='c3'/><itemref idref='pic'/>"
                     "<itemref idref='missing'/><itemref/><itemref idref='c1'/>"));
    EXPECT_EQ(opf_metadata_text(*opf, "title"), "First\n title");
    EXPECT_EQ(opf_metadata_text(*opf, "creator"), "Ann Author");
    EXPECT_EQ(opf_metadata_text(*opf, "publisher"), "");

    std::vector<ManifestItem> items = manifest_items(*opf, "OEBPS");
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0], (ManifestItem{"nav", "OEBPS/nav.xhtml", "application/xhtml+xml", true}));
    EXPECT_EQ(items[2], (ManifestItem{"c2", "OEBPS/c 2.htm", "", false}));
    EXPECT_EQ(manifest_item_by_id(items, "c1")->href, "OEBPS/Text/c1.xhtml");
    EXPECT_EQ(manifest_item_by_id(items, "none"), nullptr);

    std::vector<std::string> spine;
    for (const ManifestItem* item : spine_items(*opf, items)) spine.push_back(item->href);
    EXPECT_EQ(spine, (std::vector<std::string>{"OEBPS/Text/c1.xhtml", "OEBPS/c 2.htm",
                                               "OEBPS/Text/c1.xhtml"}));

    // Only a title inside metadata counts.
    XmlDocument outside = parse(
        "<package><title>Outside</title><metadata><x><title>Inside</title></x></metadata>"
        "</package>");
    EXPECT_EQ(opf_metadata_text(*outside, "title"), "Inside");
    XmlDocument none = parse("<package><title>Outside</title><metadata/></package>");
    EXPECT_EQ(opf_metadata_text(*none, "title"), "");
}

TEST(EpubNcx, TopLevelOrSingleEntryWithChildren) {
    auto point = [](const std::string& label, const std::string& src,
                    const std::string& inner = "") {
        return "<navPoint><navLabel><text>" + label + "</text></navLabel><content src='" + src +
               "'/>" + inner + "</navPoint>";
    };
    auto ncx = [](const std::string& points) {
        return "<?xml version='1.0'?><ncx xmlns='http://www.daisy.org/z3986/2005/ncx/'><navMap>" +
               points + "</navMap></ncx>";
    };
    EXPECT_EQ(parse_ncx(ncx(point("Book", "b.xhtml",
                                  point("One", "c1.xhtml") + point("Two", "c2.xhtml") +
                                      point("Three", "c3.xhtml#x")))),
              (std::vector<NavLink>{{"b.xhtml", "Book"},
                                    {"c1.xhtml", "One"},
                                    {"c2.xhtml", "Two"},
                                    {"c3.xhtml#x", "Three"}}));
    EXPECT_EQ(parse_ncx(ncx(point("A", "a.xhtml", point("A1", "a1.xhtml")) +
                            point("B", "b.xhtml", point("B1", "b1.xhtml")))),
              (std::vector<NavLink>{{"a.xhtml", "A"}, {"b.xhtml", "B"}}));
    // No label text, no content or no src: no entry; a blank label still is one.
    EXPECT_EQ(
        parse_ncx(ncx("<navPoint><content src='x'/></navPoint>" +
                      std::string("<navPoint><navLabel><text>T</text></navLabel></navPoint>") +
                      "<navPoint><navLabel><text>T</text></navLabel><content/></navPoint>" +
                      point(" ", "blank.xhtml") + point(" Kept ", "k.xhtml"))),
        (std::vector<NavLink>{{"blank.xhtml", ""}, {"k.xhtml", "Kept"}}));
    // A document type declaration makes the NCX unreadable.
    EXPECT_TRUE(parse_ncx("<?xml version='1.0'?><!DOCTYPE ncx SYSTEM 'x.dtd'><ncx><navMap>" +
                          point("A", "a.xhtml") + "</navMap></ncx>")
                    .empty());
    EXPECT_TRUE(parse_ncx("not xml").empty());
}

TEST(EpubPackage, LocateAndReadErrors) {
    TempDir dir;
    auto error_of = [&](const EpubParts& parts) {
        write_epub(dir.file("b.epub"), parts);
        ZipArchive archive = open_archive(dir.file("b.epub"));
        ReadBudget budget;
        auto r = locate_package(archive, budget);
        return r ? std::string("ok") : r.error().message();
    };
    EpubParts good;
    good.package = opf_document("<dc:title>T</dc:title>", "", "");
    EXPECT_EQ(error_of(good), "ok");

    EpubParts missing_package = good;
    missing_package.package_path = "OEBPS/content.opf";
    missing_package.container =
        "<container><rootfiles><rootfile full-path='OPS/book.opf'/></rootfiles></container>";
    EXPECT_EQ(error_of(missing_package), "This .epub file is missing OPS/book.opf.");

    EpubParts no_rootfile = good;
    no_rootfile.container = "<container><rootfiles/></container>";
    EXPECT_EQ(error_of(no_rootfile), "This .epub file looks damaged.");

    EpubParts no_full_path = good;
    no_full_path.container = "<container><rootfile path='x'/><rootfile full-path='" +
                             good.package_path + "'/></container>";
    EXPECT_EQ(error_of(no_full_path), "This .epub file looks damaged.");

    EpubParts doctype_container = good;
    doctype_container.container =
        "<!DOCTYPE c [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><container><rootfile "
        "full-path='" +
        good.package_path + "'/></container>";
    EXPECT_EQ(error_of(doctype_container), "This .epub file looks damaged.");

    EpubParts broken_package = good;
    broken_package.package = "<package><metadata>";
    EXPECT_EQ(error_of(broken_package), "This .epub file looks damaged.");

    write_zip(dir.file("empty.epub"), {{"mimetype", "application/epub+zip"}});
    ZipArchive archive = open_archive(dir.file("empty.epub"));
    ReadBudget budget;
    auto r = locate_package(archive, budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "This .epub file is missing META-INF/container.xml.");
    EXPECT_GT(r.error().messages().size(), 1u);  // the archive's own error below it
}

TEST(EpubPackage, EntriesAreReadLossilyAndAgainstTheBudget) {
    TempDir dir;
    write_zip(dir.file("b.epub"),
              {{"bad.xhtml", "ok \xC3\x28 \xE2\x82"}, {"big", std::string(5000, 'x')}});
    ZipArchive archive = open_archive(dir.file("b.epub"));
    ReadBudget budget(ReadLimits{.entry_cap = 100'000, .document_budget = 8'000});
    EXPECT_EQ(*read_zip_entry(archive, "bad.xhtml", budget), "ok \uFFFD( \uFFFD");
    EXPECT_TRUE(read_zip_entry(archive, "big", budget).has_value());
    auto again = read_zip_entry(archive, "big", budget);  // a second read of it overruns
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "That file is too large (0 MB).");
}

TEST(EpubToc, NavigationDocumentFirstThenNcx) {
    TempDir dir;
    const std::string nav =
        "<html><body><nav epub:type='toc'><ol><li><a href='Text/c1.xhtml#top'>One</a></li>"
        "<li><a href='Text/c%202.xhtml'>Two</a></li></ol></nav></body></html>";
    const std::string ncx =
        "<ncx><navMap><navPoint><navLabel><text>From NCX</text></navLabel>"
        "<content src='../Text/c1.xhtml'/></navPoint></navMap></ncx>";
    const std::string manifest =
        "<item id='nav' href='Nav/nav.xhtml' properties='nav'/>"
        "<item id='ncx' href='toc/toc.ncx' media-type='application/x-dtbncx+xml'/>";
    XmlDocument opf = parse(opf_document("", manifest, "", " toc='ncx'"));
    std::vector<ManifestItem> items = manifest_items(*opf, "OEBPS");

    auto toc_of = [&](const std::vector<std::pair<std::string, std::string>>& files) {
        write_zip(dir.file("b.epub"), files);
        ZipArchive archive = open_archive(dir.file("b.epub"));
        ReadBudget budget;
        return table_of_contents(archive, *opf, items, budget);
    };
    EXPECT_EQ(toc_of({{"OEBPS/Nav/nav.xhtml", nav}, {"OEBPS/toc/toc.ncx", ncx}}),
              (std::vector<TocEntry>{{"OEBPS/Nav/Text/c1.xhtml", "One"},
                                     {"OEBPS/Nav/Text/c 2.xhtml", "Two"}}));
    EXPECT_EQ(toc_of({{"OEBPS/toc/toc.ncx", ncx}}),
              (std::vector<TocEntry>{{"OEBPS/Text/c1.xhtml", "From NCX"}}));
    EXPECT_EQ(toc_of({{"OEBPS/Nav/nav.xhtml", "<nav></nav>"}, {"OEBPS/toc/toc.ncx", ncx}}),
              (std::vector<TocEntry>{{"OEBPS/Text/c1.xhtml", "From NCX"}}));
    EXPECT_TRUE(toc_of({{"other", "x"}}).empty());
}

}  // namespace
}  // namespace quenlo
