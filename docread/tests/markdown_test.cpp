#include "docread/markdown.h"

#include <gtest/gtest.h>

#include "docread/normalize.h"

namespace quenlo {
namespace {

TEST(MarkdownToText, Rules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // Headings: a blank line on each side, a full stop unless the title ends a sentence.
        {"# Title", "\nTitle.\n"},
        {"## Why?", "\nWhy?\n"},
        {"#hashtag", "\nhashtag.\n"},
        {"# Title\nText", "\nTitle.\n\nText"},
        // Paragraphs join; blank lines stay.
        {"Line one\nline two\n\nNext", "Line one line two\n\nNext"},
        {"a\r\nb\r\n", "a b"},
        // Lists.
        {"- apple\n- pear", "apple\npear"},
        {"1. first\n2. second", "first\nsecond"},
        {"- [ ] buy milk", "buy milk"},
        {"- [x] buy milk", "buy milk"},
        {"- [X] buy milk", "[X] buy milk"},
        {"- item\n  more of it\nnew paragraph", "item more of it\nnew paragraph"},
        {"2024. A good year", "A good year"},
        {"* star\n+ plus", "star\nplus"},
        // Inline marks.
        {"See [the docs](docs/a.md) now", "See the docs now"},
        {"![logo](l.png) Hi", " Hi"},
        {"[**bold link**](u)", "**bold link**"},
        {"[not a link] here", "[not a link] here"},
        {"a [b](c", "a [b](c"},
        {"a <b>bold</b> move", "a bold move"},
        {"a < b and c > d", "a < b and c > d"},
        {"<!-- note -->", ""},
        {"x <> y", "x <> y"},
        {"**strong** and *weak*", "strong and weak"},
        {"a `code` word", "a code word"},
        {"snake_case", "snake_case"},
        {"_word_", "word"},
        {"\\*escaped", "\\escaped"},
        {"über_straße", "über_straße"},
        // Dropped lines.
        {"| a | b |\ntext", "text"},
        {"a | b", "a | b"},
        {"***\n- - -\n===\n-\n___", ""},
        {"x\n---\ny", "x y"},
        {"Title\n=====\nText", "Title Text"},
        {"---\ntitle: x\n---\nBody", "Body"},
        {"intro\n---\ntitle: x\n---\nBody", "intro title: x Body"},
        {"```\ncode\n```\nafter", "after"},
        {"   ```\ncode\n```\nafter", "after"},
        {"~~~example\ncode\n~~~\nafter", "after"},
        {"```\nnever closed\nstill code", ""},
        {"---\nnever closed", ""},
        // Quotes.
        {"> quoted", "quoted"},
        {"> > nested", "> nested"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(markdown_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(MarkdownToText, CommentsAndReferenceDefinitionsAreNotRead) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // A comment over several lines, as API documentation keeps its change history.
        {"## Class: `net.Server`\n<!-- YAML\nadded: v0.1.90\nchanges:\n  - pr-url: "
         "https://example.org/pull/1\n-->\n\nExtends it.",
         "\nClass: net.Server.\n\n\nExtends it."},
        {"before\n<!-- one\ntwo -->\nafter", "before after"},
        {"a <!-- x > y --> b", "a  b"},
        {"text <!-- opens\nstill comment\ncloses --> tail", "text tail"},
        {"<!-- never closed\nhidden", ""},
        {"```\n<!-- in code\n```\nkept", "kept"},
        {"one\n<!-- alone -->\ntwo", "one two"},
        // Link reference definitions, with and without a title.
        {"Text.\n\n[WHATWG-EventTarget]: https://dom.spec.whatwg.org/#interface-eventtarget\n"
         "[`net.Server`]: net.md#class-netserver \"Server\"",
         "Text.\n"},
        {"  [a]: <https://x.org> 'T'\nafter", "after"},
        {"[Note]: this stays", "[Note]: this stays"},
        {"[^1]: A footnote.", "[^1]: A footnote."},
        // Reference links keep their text.
        {"See [net.Server][] and [the docs][docs] now", "See net.Server and the docs now"},
        {"![logo][l] Hi", " Hi"},
        {"[a][b", "[a][b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(markdown_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(MarkdownToText, LinksGiveTheirWordsAloneWhereverTheyNestOrBreak) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // Badges: a link whose text is an image.
        {"[![version](https://img.example/badge.svg)](https://pkg.example)", ""},
        {"# Quenlo [![build](https://ci.example/b.svg)](https://ci.example) "
         "[![version](https://img.example/v.svg)](https://pkg.example)",
         "\nQuenlo.\n"},
        {"[![logo](l.png) Project](u) here", " Project here"},
        {"[![a][img]](u) b", " b"},
        // Brackets and parentheses nest.
        {"[a [b] c](u)", "a [b] c"},
        {"[a [b](c) d](e)", "a b d"},
        {"![a [b] c](x) d", " d"},
        {"[Foo (bar)](https://en.wikipedia.org/wiki/Foo_(bar)) end", "Foo (bar) end"},
        {"[a](u(x) b", "a b"},
        // Inside a link, tags go and other marks stand.
        {"[<b>bold</b> text](u)", "bold text"},
        {"[**bold link**](u)", "**bold link**"},
        // A link's text or target runs onto the next line of its paragraph.
        {"See [the long\nlink text](https://x.example) here.", "See the long link text here."},
        {"See [text](https://x.example/a\nb) now", "See text now"},
        {"[![version](https://img.example/badge.svg)\n](https://pkg.example) after", "  after"},
        {"- see [the\n  docs](u) now\n- next", "see the docs now\nnext"},
        {"> a [b\n> c](d) e", "a b c e"},
        {"one [two\nthree\nfour](u) five", "one two three four five"},
        // Not past the paragraph, nor into a list item, a heading or an unindented line after an
        // item.
        {"a [b\n\nc](d)", "a [b\n\nc](d)"},
        {"a [b\n- c](d)", "a [b\nc](d)"},
        {"a [b\n# c](d)", "a [b\n\nc](d).\n"},
        {"- a [b\nc](d)", "a [b\nc](d)"},
        // A bracket nothing closes joins its paragraph as before.
        {"a [b\nc d", "a [b c d"},
        {"x[" + std::string(9, '\n') + "y", "x[" + std::string(9, '\n') + "y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(markdown_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(MarkdownToText, CodeSpansAreReadAsWrittenAndEntitiesDecoded) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // A code span's text is the code's own: angle brackets, asterisks, underscores, brackets.
        {"Run `npm run <stage>` first", "Run npm run <stage> first"},
        {"may be `<required>` or `[optional]`", "may be <required> or [optional]"},
        {"`a*b*c` and `__init__`", "a*b*c and __init__"},
        {"`[a](b)` stays", "[a](b) stays"},
        {"`` a `b` c ``", "a `b` c"},
        {"` x `", "x"},
        {"# The `<stage>` step", "\nThe <stage> step.\n"},
        // A backtick that nothing closes goes, and the marks after it are read as before.
        {"a ` b <i>c</i> *d*", "a  b c d"},
        {"`` a ` b", " a  b"},
        // Entities, as the HTML reader decodes them; others stay.
        {"we&#x27;re &amp; they&#39;re", "we're & they're"},
        {"a&nbsp;b", "a\u00A0b"},
        {"&lt;b&gt; is a tag", "<b> is a tag"},
        {"[Q&amp;A](u)", "Q&A"},
        {"AT&T &unknown; & &#xZZ;", "AT&T &unknown; & &#xZZ;"},
        {"`&amp;` in code", "&amp; in code"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(markdown_to_text(c.in), c.out) << testing::PrintToString(c.in);
    // A line that holds only a no-break space is no paragraph of its own once normalised.
    EXPECT_EQ(normalize_document_text(markdown_to_text("one\n\n&nbsp;\n\ntwo")), "one\n\ntwo");
}

TEST(MarkdownToText, UnmatchedMarksOnALongLineStayLinear) {
    // Every "[" and "<" searches forward; the searches never start over, so this is quick.
    std::string line(200'000, '[');
    line += std::string(200'000, '<');
    EXPECT_EQ(markdown_to_text(line), line);
    // Runs of backticks of ever more of them, none closed: each is looked for once.
    std::string runs, words;
    for (std::size_t n = 1; runs.size() < 2'000'000; ++n) {
        runs += std::string(n, '`') + "a";
        words += "a";
    }
    EXPECT_EQ(markdown_to_text(runs), words);
}

}  // namespace
}  // namespace quenlo
