/*
 * Checks the HTML functions one by one with small inputs: text extraction, entity decoding,
 * tokens, attribute lookup and navigation links. Most checks are tables of input and expected
 * output, with the input printed on failure to identify the row. Broken markup has exact expected
 * results too, so a change in how it is handled shows up here.
 */
#include "docread/html.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenlo {
namespace {

// A row that gives no heading asserts that none is found; it does not skip the check.
struct TextCase {
    std::string source;
    std::string text;
    std::optional<std::string> heading = std::nullopt;
};

// A heading gets a full stop in the text unless it already ends in punctuation, so "Chapter One"
// gains one and "Why?" does not. The separate heading value has no full stop, even where the
// source has one, as in "Part I."
TEST(HtmlToText, BlocksHeadingsAndSkippedElements) {
    // A blank heading is passed over, and the first one with text wins. Skipping has to track
    // nesting: in the footnote row with an inner aside, the inner close must not end the skip, so
    // "y" is dropped and only "z" is left. A comment or script that never closes swallows the rest
    // of the input.
    const TextCase cases[] = {
        {"<p>One</p><p>Two</p>", "One\n\nTwo"},
        {"Line<br/>break", "Line\nbreak"},
        {"<tr><td>a</td><td>b</td></tr>", "a b"},
        {"<h1>Chapter One</h1><p>It was late.</p>", "Chapter One.\n\nIt was late.", "Chapter One"},
        {"<h2>Why?</h2><p>x</p>", "Why?\n\nx", "Why?"},
        {"<h1>Part I.</h1>", "Part I.", "Part I"},
        {"<h1> </h1><h2>First</h2><h2>Second</h2>", "First.\n\nSecond.", "First"},
        {"<aside epub:type='footnote'><h1>Hidden</h1></aside><p>x</p>", "x"},
        {"<aside><h1>Read</h1></aside>", "Read.", "Read"},  // not marked as a note
        {"<sup><h1>Hidden</h1></sup><p>x</p>", "x"},
        {"<p>see<a epub:type='noteref' href='#fn1'>1</a> here</p>", "see here"},
        {"<p>a</p><aside epub:type='footnote'>note</aside><p>b</p>", "a\n\nb"},
        {"x<span role='doc-pagebreak'>12</span>y", "xy"},
        {"x<span epub:type='pagebreak'/>y", "xy"},
        {"E = mc<sup>2</sup>", "E = mc"},
        {"<aside epub:type='footnote'><aside>x</aside>y</aside>z", "z"},
        {"<span epub:type='chapter' role='doc-footnote'>kept</span>", "kept"},  // epub:type wins
        {"<ruby>漢<rt>kan</rt>字<rp>(</rp></ruby>", "漢字"},
        {"<SCRIPT>var a = 1;</SCRIPT>text", "text"},
        {"<svg:svg><svg:text>drawn</svg:text></svg:svg>after", "after"},
        {"a<!-- note -->b", "ab"},
        {"a<!-- never closed <p>b</p>", "a"},
        {"<![CDATA[a < b]]>", "a < b"},
        {"<!DOCTYPE html><?xml version='1.0'?>text", "text"},
        {"a < b and no close", "a < b and no close"},
        {"</p></div>stray ends", "stray ends"},
        {"<p>&amp; &eacute;&#233; &nosuch; AT&T</p>", "& éé &nosuch; AT&T"},
        {"soft&shy;hyphen", "softhyphen"},
        {"a&nbsp;&nbsp;b\u00A0c", "a b c"},
        {"<p>  lots   of\n\tspace  </p>", "lots of space"},
        {"<h1>A<br/>B</h1>", "A\nB.", "A\nB"},
        {"<script>never closed <p>x</p>", ""},
    };
    for (const TextCase& c : cases) {
        HtmlText got = html_to_text(c.source);
        EXPECT_EQ(got.text, c.text) << c.source;
        // Compares optionals, so an empty string would not pass for a missing heading.
        EXPECT_EQ(got.heading, c.heading) << c.source;
    }
}

TEST(HtmlEntities, DecodesOnlyCompleteKnownEntities) {
    // What cannot be decoded must come back unchanged, not vanish. That covers a surrogate
    // (0xD800), a value just above the last code point 0x10FFFF, a number too big for 32 bits, and
    // a missing semicolon. Names are case-sensitive, so "&AMP;" stays. In "&&lt;" the first
    // ampersand is plain text and decoding picks up again at the second.
    const std::pair<std::string, std::string> cases[] = {
        {"&amp;", "&"},
        {"&#233;", "é"},
        {"&#x263A;", "☺"},
        {"&#X263a;", "☺"},
        {"&#+65;", "A"},
        {"&nosuch;", "&nosuch;"},
        {"AT&T", "AT&T"},
        {"&amp", "&amp"},
        {"&amp ;", "&amp ;"},
        {"&;", "&;"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&#99999999999;", "&#99999999999;"},
        {"&#x;", "&#x;"},
        {"&#12a;", "&#12a;"},
        {"&&lt;", "&<"},
        {"&AMP;", "&AMP;"},
        {"&Ntilde;&hellip;&raquo;", "Ñ…»"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
}

TEST(HtmlTokens, TagsCommentsAndBrokenMarkup) {
    auto tokens = tokenize_html("<P Class='x'>a<br/><Svg:Rect / ></P><>");
    // Stops the test on a wrong count, since the checks below index up to token 5.
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_EQ(tokens[0].kind, HtmlToken::Kind::start);
    // Names are lowercased and lose their prefix (Svg:Rect becomes rect), while the attribute text
    // is kept raw, with its case and leading space.
    EXPECT_EQ(tokens[0].name, "p");
    EXPECT_EQ(tokens[0].attributes, " Class='x'");
    EXPECT_FALSE(tokens[0].self_closing);
    EXPECT_EQ(tokens[1].text, "a");
    EXPECT_EQ(tokens[2].name, "br");
    EXPECT_TRUE(tokens[2].self_closing);
    EXPECT_EQ(tokens[3].name, "rect");
    EXPECT_EQ(tokens[3].attributes, " / ");
    EXPECT_FALSE(tokens[3].self_closing);  // the character before '>' is a space
    EXPECT_EQ(tokens[4].kind, HtmlToken::Kind::end);
    EXPECT_EQ(tokens[4].name, "p");
    // The bare "<>" at the end is a start tag with an empty name, not text.
    EXPECT_EQ(tokens[5].kind, HtmlToken::Kind::start);
    EXPECT_EQ(tokens[5].name, "");

    // A '>' inside a quoted value ends the tag; the rest is text.
    auto quoted = tokenize_html("<a title='x>y'>t</a>");
    ASSERT_GE(quoted.size(), 2u);
    EXPECT_EQ(quoted[0].attributes, " title='x");
    EXPECT_EQ(quoted[1].text, "y'>t");
}

TEST(HtmlAttributes, FindsWholeNamesAndQuotedValues) {
    // No value and an empty value are different results: " href=" gives nothing, while " href=''"
    // gives an empty string. A quote that never closes also gives nothing. Names match whole and
    // by case, so xhref, hrefx and HREF are not href.
    const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
        {" href='a b.xhtml'", "href", "a b.xhtml"},
        {" href=c1.xhtml id=x", "href", "c1.xhtml"},
        {" HREF='x'", "href", std::nullopt},
        {" href='x", "href", std::nullopt},
        {" xhref='no' href = \"yes\"", "href", "yes"},
        {" href=", "href", std::nullopt},
        {" href=''", "href", ""},
        {" title='Tom &amp; Jerry'", "title", "Tom & Jerry"},
        {" epub:type=\"noteref\"", "epub:type", "noteref"},
        {" hrefx='a'", "href", std::nullopt},
    };
    for (const auto& [attributes, name, value] : cases)
        EXPECT_EQ(tag_attribute(attributes, name), value) << attributes;
}

TEST(NavDocument, PicksTheTocNavAndItsLevels) {
    const std::string landmarks_first =
        "<nav epub:type='landmarks'><ol><li><a href='cover.xhtml'>Cover</a></li></ol></nav>"
        "<nav epub:type='toc'><ol><li><a href='c1.xhtml#s'>One</a></li>"
        "<li><a href='c2.xhtml'>Two <b>&amp; more</b></a></li></ol></nav>";
    // The landmarks nav comes first but is passed over for the toc one. The fragment stays in the
    // link, and markup inside the title is dropped.
    EXPECT_EQ(parse_nav_doc(landmarks_first),
              (std::vector<NavLink>{{"c1.xhtml#s", "One"}, {"c2.xhtml", "Two & more"}}));

    // Without a toc nav, a plain nav is used, and a ul list works as well as an ol.
    EXPECT_EQ(parse_nav_doc("<nav><ul><li><a href='a.xhtml'>A</a></li></ul></nav>"),
              (std::vector<NavLink>{{"a.xhtml", "A"}}));

    const std::string one_top =
        "<nav epub:type='toc'><ol><li><a href='book.xhtml'>The Book</a><ol>"
        "<li><a href='c1.xhtml'>One</a></li><li><a href='c2.xhtml'>Two</a></li>"
        "</ol></li></ol></nav>";
    // A single top entry is taken as the book itself, so its children are listed too.
    EXPECT_EQ(parse_nav_doc(one_top),
              (std::vector<NavLink>{
                  {"book.xhtml", "The Book"}, {"c1.xhtml", "One"}, {"c2.xhtml", "Two"}}));

    const std::string two_tops =
        "<nav epub:type='toc'><ol><li><a href='p1.xhtml'>Part 1</a><ol>"
        "<li><a href='c1.xhtml'>One</a></li></ol></li><li><a href='p2.xhtml'>Part 2</a></li>"
        "</ol></nav>";
    // With two top entries only the top level is kept, so "One" under Part 1 is missing from the
    // result.
    EXPECT_EQ(parse_nav_doc(two_tops),
              (std::vector<NavLink>{{"p1.xhtml", "Part 1"}, {"p2.xhtml", "Part 2"}}));

    const std::string left_out =
        "<nav epub:type='toc'><ol><li><a>No href</a></li><li><a href=''>Empty</a></li>"
        "<li><a href='x.xhtml'>  </a></li><li><a href='ok.xhtml'>  Kept \n title </a></li>"
        "</ol></nav><a href='after.xhtml'>After nav</a>";
    // A link needs both a target and a visible title. The link after the closing nav tag is not
    // picked up.
    EXPECT_EQ(parse_nav_doc(left_out), (std::vector<NavLink>{{"ok.xhtml", "Kept title"}}));

    // A list outside any nav gives no links.
    EXPECT_TRUE(parse_nav_doc("<ol><li><a href='a'>A</a></li></ol>").empty());
}

}  // namespace
}  // namespace quenlo
