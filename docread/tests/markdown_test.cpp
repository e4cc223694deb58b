#include "docread/markdown.h"

#include <gtest/gtest.h>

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

TEST(MarkdownToText, UnmatchedMarksOnALongLineStayLinear) {
    // Every "[" and "<" searches forward; the searches never start over, so this is quick.
    std::string line(200'000, '[');
    line += std::string(200'000, '<');
    EXPECT_EQ(markdown_to_text(line), line);
}

}  // namespace
}  // namespace quenlo
