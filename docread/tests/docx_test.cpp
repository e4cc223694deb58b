#include "docread/docx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "docread/xml.h"
#include "docread/zip.h"
#include "fixtures.h"

namespace quenlo {
namespace {

using namespace testing_fixtures;

constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string para(const std::string& inner, const std::string& style = "") {
    std::string ppr = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    return "<w:p>" + ppr + inner + "</w:p>";
}
std::string run(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

std::vector<DocxParagraph> paragraphs_of(const std::string& body,
                                         const DocxHeadingStyles& styles = {}) {
    auto r = docx_paragraphs(docx_document_xml(body), styles);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? *r : std::vector<DocxParagraph>{};
}

std::string style(const std::string& id, const std::string& name) {
    return "<w:style w:type=\"paragraph\" w:styleId=\"" + id +
           "\"><w:basedOn w:val=\"x\"/><w:name w:val=\"" + name + "\"/></w:style>";
}

TEST(DocxHeadingStyles, TitleAndHeadingNames) {
    std::string styles =
        style("Custom2", "heading 2") + style("T", "TITLE") + style("H10", "heading 10") +
        style("Plus", "heading +3") + style("Spaced", "heading  4 ") + style("Big", "heading 256") +
        style("Neg", "heading -1") + style("X", "heading x") + style("Bare", "heading") +
        style("Glued", "heading5") + style("Normal", "Normal") + "<w:style w:styleId=\"NoName\"/>" +
        "<w:style><w:name w:val=\"heading 1\"/></w:style>" + style("Twice", "heading 1") +
        style("Twice", "heading 6");
    std::string xml = std::string("<w:styles xmlns:w=\"") + kW + "\">" + styles + "</w:styles>";
    EXPECT_EQ(
        docx_heading_styles(xml),
        (DocxHeadingStyles{
            {"Custom2", 2}, {"T", 0}, {"H10", 10}, {"Plus", 3}, {"Spaced", 4}, {"Twice", 6}}));
    EXPECT_TRUE(docx_heading_styles("").empty());
    EXPECT_TRUE(docx_heading_styles("<w:styles").empty());
    // Another namespace is not WordprocessingML, whatever its prefix says.
    EXPECT_TRUE(
        docx_heading_styles("<w:styles xmlns:w=\"urn:other\">" + styles + "</w:styles>").empty());
}

TEST(DocxParagraphs, HeadingLevelsFromTheMapOrTheStyleValue) {
    struct Case {
        std::string style;
        bool heading;
        int level;
    };
    const Case cases[] = {
        {"Heading1", true, 1},  {"HEADING1", true, 1},    {"Title", true, 0},
        {"heading+7", true, 7}, {"Heading", false, 0},    {"Heading 1", false, 0},
        {"Normal", false, 0},   {"Heading300", false, 0}, {"Custom2", true, 2},  // from the map
        {"Mapped", true, 3},  // the map wins over the fallback's reading
    };
    DocxHeadingStyles styles{{"Custom2", 2}, {"Mapped", 3}};
    for (const Case& c : cases) {
        std::string style = c.style == "Mapped" ? "Heading1" : c.style;
        DocxHeadingStyles map = styles;
        if (c.style == "Mapped") map["Heading1"] = 3;
        auto ps = paragraphs_of(para(run("x"), style), map);
        ASSERT_EQ(ps.size(), 1u) << c.style;
        EXPECT_EQ(ps[0].heading, c.heading) << c.style;
        if (c.heading) {
            EXPECT_EQ(ps[0].level, c.level) << c.style;
        }
    }
}

TEST(DocxParagraphs, RunText) {
    struct Case {
        std::string body;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {para("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/></w:r>"),
         {"a b\nc\n"}},
        // A tracked deletion is left out, an insertion read.
        {para(run("kept ") +
              "<w:del><w:r><w:delText>gone</w:delText><w:t>gone</w:t></w:r></w:del>" + "<w:ins>" +
              run("new") + "</w:ins>"),
         {"kept new"}},
        // Field instructions are not "t" elements; field results are.
        {para("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE "
              "</w:instrText></w:r>"
              "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
              run("7") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"),
         {"7"}},
        {para(""), {""}},
        {para("<w:r><w:t><!-- note -->text</w:t></w:r>"), {""}},
        {para("<w:r><w:t xml:space=\"preserve\">  </w:t></w:r>"), {"  "}},
        {para(run("a &amp; b &#x263A; &lt;c&gt;")), {"a & b \u263A <c>"}},
        {para("<w:r><w:t><![CDATA[<raw>]]></w:t></w:r>"), {"<raw>"}},
        {para(run("A")) + para("") + para(run("B")), {"A", "", "B"}},
    };
    for (const Case& c : cases) {
        auto ps = paragraphs_of(c.body);
        std::vector<std::string> texts;
        for (const auto& p : ps) texts.push_back(p.text);
        EXPECT_EQ(texts, c.texts) << c.body;
    }
}

TEST(DocxParagraphs, NamespacesByUriNotPrefix) {
    const std::string other_prefix = std::string("<x:document xmlns:x=\"") + kW +
                                     "\"><x:body><x:p><x:pPr><x:pStyle x:val=\"Title\"/>"
                                     "</x:pPr><x:r><x:t>hi</x:t></x:r></x:p></x:body></x:document>";
    auto a = docx_paragraphs(other_prefix, {});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<DocxParagraph>{{true, 0, "hi"}}));

    const std::string default_ns = std::string("<document xmlns=\"") + kW +
                                   "\"><body><p><r><t>hi</t></r></p></body></document>";
    auto b = docx_paragraphs(default_ns, {});
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (std::vector<DocxParagraph>{{false, 0, "hi"}}));

    // An unprefixed attribute is in no namespace, so this style value is not read.
    auto c = paragraphs_of("<w:p><w:pPr><w:pStyle val=\"Title\"/></w:pPr></w:p>");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FALSE(c[0].heading);

    // A prefix rebound inside the paragraph properties.
    auto d = paragraphs_of("<w:p><w:pPr xmlns:q=\"" + std::string(kW) +
                           "\"><q:pStyle q:val=\"Heading2\"/></w:pPr></w:p>");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], (DocxParagraph{true, 2, ""}));
}

constexpr const char* kStrictW = "http://purl.oclc.org/ooxml/wordprocessingml/main";

TEST(DocxParagraphs, StrictDocumentsReadLikeTransitionalOnes) {
    // A "Strict Open XML Document": the same elements in the Strict namespace.
    const std::string styles = std::string("<w:styles xmlns:w=\"") + kStrictW + "\">" +
                               style("Chap", "heading 1") + style("T", "Title") + "</w:styles>";
    EXPECT_EQ(docx_heading_styles(styles), (DocxHeadingStyles{{"Chap", 1}, {"T", 0}}));
    const std::string document = std::string("<w:document xmlns:w=\"") + kStrictW + "\"><w:body>" +
                                 para(run("Guide"), "T") + para(run("One"), "Chap") +
                                 para(run("a") + "<w:r><w:tab/><w:t>b</w:t></w:r>") +
                                 "</w:body></w:document>";
    auto ps = docx_paragraphs(document, docx_heading_styles(styles));
    ASSERT_TRUE(ps) << ps.error().chain();
    EXPECT_EQ(
        *ps, (std::vector<DocxParagraph>{{true, 0, "Guide"}, {true, 1, "One"}, {false, 0, "a b"}}));

    TempDir dir;
    const auto path = dir.file("strict.docx");
    write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                     {"word/document.xml", document},
                     {"word/styles.xml", styles}});
    ReadBudget budget;
    auto parts = read_docx_parts(path, true, budget);
    ASSERT_TRUE(parts) << parts.error().chain();
    auto flat = docx_flat_text(parts->document, budget);
    ASSERT_TRUE(flat) << flat.error().chain();
    EXPECT_EQ(*flat, "Guide\n\nOne\n\na b\n\n");
}

std::string text_box(const std::string& inner) {
    return "<w:r><w:pict><v:shape "
           "xmlns:v=\"urn:schemas-microsoft-com:vml\"><v:textbox><w:txbxContent>" +
           inner + "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>";
}

TEST(DocxParagraphs, TextBoxParagraphsFollowTheirHolder) {
    auto ps = paragraphs_of(para(run("before ") + text_box(para(run("boxed"))) + run(" after")) +
                            para(run("next")));
    std::vector<std::string> texts;
    for (const auto& p : ps) texts.push_back(p.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"before  after", "boxed", "next"}));
}

// A text box as Word 2010 and later write it: the shape for readers that know it, and the same
// box again as VML for those that do not.
std::string alternate_text_box(const std::string& inner, const std::string& required = "wps") {
    return "<w:r><mc:AlternateContent "
           "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
           "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
           "xmlns:cx=\"http://schemas.microsoft.com/office/drawing/2014/chartex\">"
           "<mc:Choice Requires=\"" +
           required + "\"><w:drawing><wps:wsp><wps:txbx><w:txbxContent>" + inner +
           "</w:txbxContent></wps:txbx></wps:wsp></w:drawing></mc:Choice><mc:Fallback>" +
           text_box(inner) + "</mc:Fallback></mc:AlternateContent></w:r>";
}

TEST(DocxParagraphs, AlternateContentIsReadOnceAsItsOwnParagraph) {
    struct Case {
        std::string body;
        std::vector<std::string> texts;
    };
    const std::string box = para(run("Datum plane"));
    const Case cases[] = {
        // The shape is understood: its box is read, the fallback copy is not.
        {para(run("See") + alternate_text_box(box)), {"See", "Datum plane"}},
        // A Choice that needs what this reader does not know gives way to the fallback.
        {para(alternate_text_box(box, "cx")), {"", "Datum plane"}},
        {para(alternate_text_box(box, "wps nosuch")), {"", "Datum plane"}},
        // Of two understood Choices the first is read.
        {para("<w:r><mc:AlternateContent "
              "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
              "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">"
              "<mc:Choice Requires=\"w14\"><w:t>first</w:t></mc:Choice>"
              "<mc:Choice Requires=\"w14\"><w:t>second</w:t></mc:Choice>"
              "<mc:Fallback><w:t>fallback</w:t></mc:Fallback></mc:AlternateContent></w:r>"),
         {"first"}},
        // Without the compatibility namespace the elements are nothing special.
        {para("<w:r><mc:AlternateContent xmlns:mc=\"urn:other\"><mc:Choice><w:t>a</w:t>"
              "</mc:Choice><mc:Fallback><w:t>b</w:t></mc:Fallback></mc:AlternateContent></w:r>"),
         {"ab"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        for (const auto& p : paragraphs_of(c.body)) texts.push_back(p.text);
        EXPECT_EQ(texts, c.texts) << c.body;
    }
}

TEST(DocxParagraphs, DeepTextBoxNestingIsWalkedWithoutRecursion) {
    constexpr int kDepth = 10'000;
    std::string open, close;
    for (int k = 0; k < kDepth; ++k) {
        open += "<w:p><w:r><w:pict><w:txbxContent>";
        close = "</w:txbxContent></w:pict></w:r></w:p>" + close;
    }
    std::string body = open + para(run("deep")) + close;
    auto ps = paragraphs_of(body);
    ASSERT_EQ(ps.size(), kDepth + 1u);
    EXPECT_EQ(ps.front().text, "");
    EXPECT_EQ(ps.back().text, "deep");

    // Text at every level counts against the budget once, in the paragraph that holds it.
    std::string heavy_open;
    for (int k = 0; k < kDepth; ++k)
        heavy_open += "<w:p>" + run(std::string(100, 'a')) + "<w:r><w:pict><w:txbxContent>";
    const std::string heavy = docx_document_xml(heavy_open + close);
    ReadBudget budget(ReadLimits{1 << 20, 1 << 20});
    auto fits = docx_paragraphs(heavy, {}, budget);
    ASSERT_TRUE(fits) << fits.error().chain();
    EXPECT_EQ(fits->front().text, std::string(100, 'a'));
    EXPECT_EQ(fits->back().text, std::string(100, 'a'));
    ReadBudget small(ReadLimits{1 << 20, 1 << 19});
    auto r = docx_paragraphs(heavy, {}, small);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("That file is too large (")) << r.error().chain();
}

TEST(DocxParagraphs, DamagedXmlAndDeclarationsAreRefused) {
    const std::string cases[] = {
        "",
        "<w:document xmlns:w=\"x\"><w:body>",
        "not xml at all",
        // A document type declaration is refused, whatever it holds; nothing is expanded.
        "<!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><w:document "
        "xmlns:w=\"" +
            std::string(kW) + "\"><w:body>" + para(run("&xxe;")) + "</w:body></w:document>",
        "<?xml version=\"1.0\"?><!DOCTYPE d><d/>",
    };
    for (const std::string& xml : cases) {
        auto r = docx_paragraphs(xml, {});
        ASSERT_FALSE(r) << xml;
        EXPECT_EQ(r.error().message(), "This .docx file looks damaged.") << xml;
        EXPECT_GE(r.error().messages().size(), 2u);
    }
    // An undeclared entity is never resolved.
    auto ps = paragraphs_of(para(run("&custom;")));
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].text.find("passwd"), std::string::npos);
}

// The nodes of a document as lines of text, from parse_xml's tree or from an XmlStreamReader;
// empty when the document is refused.
std::string tree_nodes(const std::string& xml) {
    auto doc = parse_xml(xml);
    if (!doc) return "";
    std::string out;
    auto walk = [&](auto&& self, pugi::xml_node parent) -> void {
        for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
            switch (n.type()) {
                case pugi::node_element:
                    out += std::string("<") + n.name();
                    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                        out += std::string(" ") + a.name() + "=[" + a.value() + "]";
                    out += ">\n";
                    self(self, n);
                    out += std::string("</") + n.name() + ">\n";
                    break;
                case pugi::node_pcdata:
                    out += std::string("text [") + n.value() + "]\n";
                    break;
                case pugi::node_cdata:
                    out += std::string("cdata [") + n.value() + "]\n";
                    break;
                case pugi::node_comment:
                    out += "comment\n";
                    break;
                case pugi::node_pi:
                    out += "instruction\n";
                    break;
                default:
                    out += "other\n";
            }
        }
    };
    walk(walk, **doc);
    return out;
}

class NodeLines final : public XmlHandler {
  public:
    std::string out;
    void start_element(std::string_view name, std::span<const XmlAttribute> attributes) override {
        end_text();
        out += "<" + std::string(name);
        for (const XmlAttribute& a : attributes)
            out += " " + std::string(a.name) + "=[" + std::string(a.value) + "]";
        out += ">\n";
    }
    void end_element(std::string_view name) override {
        end_text();
        out += "</" + std::string(name) + ">\n";
    }
    void start_node(XmlNodeKind kind) override {
        end_text();
        if (kind == XmlNodeKind::kText) text_ = "text [";
        if (kind == XmlNodeKind::kCdata) text_ = "cdata [";
        if (kind == XmlNodeKind::kComment) out += "comment\n";
        if (kind == XmlNodeKind::kInstruction) out += "instruction\n";
    }
    void text(std::string_view piece) override {
        if (text_.empty()) out += "(text outside a node)";
        text_ += piece;
    }
    void end_text() {
        if (!text_.empty()) out += text_ + "]\n";
        text_.clear();
    }

  private:
    std::string text_;
};

// `xml` fed in the pieces that begin at `cuts`.
std::string stream_nodes(const std::string& xml, const std::vector<std::size_t>& cuts) {
    NodeLines lines;
    XmlStreamReader reader(lines);
    Status s;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (s) s = reader.feed(std::string_view(xml).substr(from, cut - from));
        from = cut;
    }
    if (s) s = reader.feed(std::string_view(xml).substr(from));
    if (s) s = reader.finish();
    lines.end_text();
    return s ? lines.out : "";
}

TEST(XmlStreamReader, SameNodesAsTheTreeWhateverTheCuts) {
    using namespace std::string_literals;
    const std::string read[] = {
        "<a/>",
        "<a>text</a>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- before --><a b='1' c=\"2\"/> after",
        "<a>  <b/>\n\t<c>x</c>  </a>",
        "<a>&amp;&lt;&gt;&quot;&apos;&#65;&#x263A;&#x1F600;&#128512;&#4294967361;</a>",
        "<a>&amp &am; &; &#; &#x; &#12 &#x1g; &unknown; & &</a>",
        "<a>one&#0;gone<b/>back</a>",
        "<a>l1\r\nl2\rl3\n</a>",
        "<a><![CDATA[<raw> & ]] ]]]>\r\n]]><![CDATA[]]>text<![CDATA[x]]></a>",
        "<a><!----><!-- - -- --><?pi data?><?pi?><?xml inside?>x<?XmL x?></a>",
        "<a x='&amp;&#65;&#0;gone' y=\"t\tn\nr\r\nend\" z='<>' w=\"'\" v='\"'/>",
        "<a\tx = '1'\n y\r\n=\"2\" ></a >",
        "<p:a xmlns:p='u' _b.c-d:e=''><\xC3\xA9/></p:a>",
        "<a/><b>two roots</b>",
        "<a/>\0 <junk"s,  // a NUL ends the document
    };
    const std::string refused[] = {
        "",
        "   ",
        "just text",
        "<a>",
        "<a></b>",
        "</a>",
        "<a></a></a>",
        "<a><b></a></b>",
        "<a b></a>",
        "<a b=c></a>",
        "<a b='1'c='2'/>",
        "<a/ >",
        "< a/>",
        "<1/>",
        "<a>\0</a>"s,
        "<a>x<</a>",
        "<a><!-x--></a>",
        "<a><!-- open</a>",
        "<a><![CDAT[x]]></a>",
        "<a><![CDATA[open</a>",
        "<a><!x></a>",
        "<a><?1?></a>",
        "<a><?"
        "?></a>",  // split: "??>" is a trigraph
        "<a><?pi open</a>",
        "<!DOCTYPE a><a/>",
        "<a><!DOCTYPE a></a>",
        "<a></a ",
        "<a",
        "<a/>x<",
    };
    auto same = [](const std::string& xml) {
        const std::string tree = tree_nodes(xml);
        EXPECT_EQ(stream_nodes(xml, {}), tree) << testing::PrintToString(xml);
        std::vector<std::size_t> bytes;
        for (std::size_t k = 1; k < xml.size(); ++k) bytes.push_back(k);
        EXPECT_EQ(stream_nodes(xml, bytes), tree)
            << "byte by byte: " << testing::PrintToString(xml);
        for (std::size_t k = 1; k < xml.size(); ++k)
            EXPECT_EQ(stream_nodes(xml, {k}), tree) << k << ": " << testing::PrintToString(xml);
        return !tree.empty();
    };
    for (const std::string& xml : read) EXPECT_TRUE(same(xml)) << testing::PrintToString(xml);
    for (const std::string& xml : refused) EXPECT_FALSE(same(xml)) << testing::PrintToString(xml);
}

TEST(XmlStreamReader, RefusalsAndTheFewDepartures) {
    NodeLines lines;
    XmlStreamReader reader(lines);
    ASSERT_TRUE(reader.feed("<a><b>"));
    auto end = reader.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "XML error: Start-end tags mismatch at byte 6");
    EXPECT_FALSE(reader.feed("</b></a>"));  // an error is final

    XmlStreamReader doctype(lines);
    auto d = doctype.feed("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(),
              "XML error: document type declarations are not allowed at byte 0");

    // pugixml writes these references as bytes that are not UTF-8.
    const std::string long_reference = "&#" + std::string(70, '0') + "65;";
    EXPECT_EQ(stream_nodes("<a>&#xD800;&#x110000;" + long_reference + "</a>", {}),
              "<a>\ntext [\uFFFD\uFFFD" + long_reference + "]\n</a>\n");
}

TEST(ReadDocxParts, ArchiveErrors) {
    TempDir dir;
    const auto missing = dir.file("missing.docx");
    auto r0 = [&] {
        ReadBudget b;
        return read_docx_parts(missing, true, b);
    }();
    ASSERT_FALSE(r0);
    EXPECT_TRUE(r0.error().message().starts_with("No such file or directory"))
        << r0.error().chain();

    const auto random = dir.file("random.docx");
    std::string noise;
    for (int k = 0; k < 5000; ++k) noise += static_cast<char>((k * 7919 + 13) % 251);
    write_bytes(random, noise);
    ReadBudget b1;
    auto r1 = read_docx_parts(random, true, b1);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message(), "This .docx file looks damaged.");

    const auto nobody = dir.file("nobody.docx");
    write_zip(nobody, {{"word/other.xml", "<x/>"}});
    ReadBudget b2;
    auto r2 = read_docx_parts(nobody, true, b2);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "This .docx file has no document body.");

    const auto bad_utf8 = dir.file("bad.docx");
    write_zip(bad_utf8, {{"word/document.xml", "<a>\xFF\xFE</a>"}});
    ReadBudget b3;
    auto r3 = read_docx_parts(bad_utf8, true, b3);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().message(), "stream did not contain valid UTF-8");

    // A truncated archive fails one way or another and never crashes.
    const auto whole = dir.file("whole.docx");
    write_docx(whole, para(run(std::string(20'000, 'q'))));
    std::string bytes = [&] {
        auto f = std::ifstream(whole, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    for (std::size_t cut : {bytes.size() / 2, bytes.size() - 30, std::size_t{40}}) {
        const auto truncated = dir.file("cut.docx");
        write_bytes(truncated, bytes.substr(0, cut));
        ReadBudget b;
        EXPECT_FALSE(read_docx_parts(truncated, true, b)) << cut;
    }
}

TEST(ReadDocxParts, ReadsBothPartsAndToleratesMissingStyles) {
    TempDir dir;
    const auto path = dir.file("book.docx");
    write_docx(path, para(run("Title text"), "T") + para(run("Body")), style("T", "Title"));
    ReadBudget budget;
    auto parts = read_docx_parts(path, true, budget);
    ASSERT_TRUE(parts) << parts.error().chain();
    auto ps = docx_paragraphs(parts->document, docx_heading_styles(parts->styles), budget);
    ASSERT_TRUE(ps);
    EXPECT_EQ(*ps, (std::vector<DocxParagraph>{{true, 0, "Title text"}, {false, 0, "Body"}}));
    EXPECT_EQ(docx_flat_text(*ps), "Title text\n\nBody\n\n");

    const auto plain = dir.file("plain.docx");
    write_docx(plain, para(run("A")) + para("") + para(run("B")));
    ReadBudget b2;
    auto p2 = read_docx_parts(plain, true, b2);
    ASSERT_TRUE(p2);
    EXPECT_TRUE(p2->styles.empty());
    EXPECT_EQ(docx_flat_text(*docx_paragraphs(p2->document, {})), "A\n\n\n\nB\n\n");
}

TEST(ReadDocxParts, FlatTextOfThePartMatchesItsParagraphs) {
    TempDir dir;
    const auto path = dir.file("boxed.docx");
    write_docx(path, para(run("before ") + text_box(para(run("boxed"))) + run(" after")) +
                         para("") + para(run("next")));
    ReadBudget budget;
    auto parts = read_docx_parts(path, false, budget);
    ASSERT_TRUE(parts) << parts.error().chain();
    auto flat = docx_flat_text(parts->document, budget);
    ASSERT_TRUE(flat) << flat.error().chain();
    EXPECT_EQ(*flat, "before  after\n\nboxed\n\n\n\nnext\n\n");
    EXPECT_EQ(*flat, docx_flat_text(*docx_paragraphs(parts->document, {})));

    // The text counts against the budget once: 22 bytes.
    ReadBudget small(ReadLimits{1 << 20, 1 << 20});
    auto small_parts = read_docx_parts(path, false, small);
    ASSERT_TRUE(small_parts);
    ReadBudget tight(ReadLimits{1 << 20, 21});
    EXPECT_FALSE(docx_flat_text(small_parts->document, tight));
    ReadBudget exact(ReadLimits{1 << 20, 22});
    EXPECT_TRUE(docx_flat_text(small_parts->document, exact));
}

TEST(ReadDocxParts, TheDocumentPartIsReadAgainInPiecesFromTheArchive) {
    // Enough paragraphs that the pieces the archive gives end inside tags, references, CDATA
    // sections, line ends and characters of two, three and four bytes.
    std::string wide;
    for (int k = 0; k < 30'000; ++k) wide += "\u00E9\u263A\U0001F600";
    std::string body = para(run(wide));
    for (int k = 0; k < 4000; ++k)
        body += para(run("p" + std::to_string(k) + " &amp; &#x263A;\r\n") +
                         "<w:r><w:t><![CDATA[c\r\nd]]></w:t><w:tab/></w:r>",
                     k % 50 == 0 ? "Heading1" : "") +
                "<!-- note -->";
    TempDir dir;
    const auto path = dir.file("long.docx");
    write_docx(path, body, style("Heading1", "heading 3"));
    const std::string xml = docx_document_xml(body);
    ASSERT_GT(xml.size(), 6u << 16);

    ReadBudget budget;
    auto parts = read_docx_parts(path, true, budget);
    ASSERT_TRUE(parts) << parts.error().chain();
    EXPECT_EQ(budget.used(), xml.size() + parts->styles.size());
    const DocxHeadingStyles styles = docx_heading_styles(parts->styles);
    ASSERT_EQ(styles, (DocxHeadingStyles{{"Heading1", 3}}));
    auto from_archive = docx_paragraphs(parts->document, styles, budget);
    ASSERT_TRUE(from_archive) << from_archive.error().chain();
    auto from_text = docx_paragraphs(xml, styles);
    ASSERT_TRUE(from_text);
    ASSERT_EQ(from_archive->size(), 4001u);
    EXPECT_EQ(*from_archive, *from_text);
    EXPECT_EQ((*from_archive)[0].text, wide);
    EXPECT_EQ((*from_archive)[51], (DocxParagraph{true, 3, "p50 & \u263A\nc\nd "}));
    // The text was charged after the part; the part reads again the same.
    std::uint64_t text = 0;
    for (const DocxParagraph& p : *from_archive) text += p.text.size();
    EXPECT_EQ(budget.used(), xml.size() + parts->styles.size() + text);
    auto again = docx_paragraphs(parts->document, styles);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *from_text);

    // Rewritten after the check, the archive no longer reads: its error, not a damaged part.
    std::string bytes(std::filesystem::file_size(path), 'x');
    write_bytes(path, bytes);
    auto changed = docx_paragraphs(parts->document, styles);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().message(), "This .docx file looks damaged.");

    // A part made by default reads as an empty text: no document element.
    DocxDocumentPart none;
    auto empty = docx_paragraphs(none, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "This .docx file looks damaged.");
}

TEST(ReadDocxParts, ZipBombsStopAtTheCap) {
    TempDir dir;
    const auto bomb = dir.file("bomb.docx");
    write_zip(bomb,
              {{"word/document.xml", docx_document_xml(para(run(std::string(8 << 20, 'a'))))}});
    ReadBudget small(ReadLimits{1 << 20, 4 << 20});
    auto r = read_docx_parts(bomb, false, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "That file is too large (8 MB).");

    // The same bomb whose directory claims a small size: the data is cut off at the cap.
    std::string bytes = [&] {
        auto f = std::ifstream(bomb, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    for (std::size_t at = 0; (at = bytes.find("PK\x01\x02", at)) != std::string::npos; ++at)
        put_u32(bytes, at + 24, 100);
    for (std::size_t at = 0; (at = bytes.find("PK\x03\x04", at)) != std::string::npos; ++at)
        put_u32(bytes, at + 22, 100);
    const auto liar = dir.file("liar.docx");
    write_bytes(liar, bytes);
    ReadBudget small2(ReadLimits{1 << 20, 4 << 20});
    EXPECT_FALSE(read_docx_parts(liar, false, small2));
    EXPECT_LE(small2.used(), 1u << 20);

    // Entries and text share one budget: a document whose text pushes past it fails.
    const auto fits = dir.file("fits.docx");
    write_docx(fits, para(run(std::string(600'000, 'b'))));
    ReadBudget shared(ReadLimits{1 << 20, 1 << 20});
    auto parts = read_docx_parts(fits, false, shared);
    ASSERT_TRUE(parts);
    auto ps = docx_paragraphs(parts->document, {}, shared);
    ASSERT_FALSE(ps);
    EXPECT_EQ(ps.error().message(), "That file is too large (1 MB).");
}

}  // namespace
}  // namespace quenlo
