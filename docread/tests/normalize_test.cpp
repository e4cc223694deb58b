/*
 * Checks normalize_document_text against a table of inputs with their expected texts, and then
 * checks that a second pass changes nothing.
 */
#include "docread/normalize.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

TEST(NormalizeDocumentText, LinesAndWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    // Three CR in a row count as three breaks and shrink to one blank line, while CR LF counts as
    // a single break.
    const Case cases[] = {
        {"a\r\nb\rc", "a\nb\nc"},
        {"  x \t y  ", "x y"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"\n\n a \n\n", "a"},
        {"a\n \t \nb", "a\n\nb"},
        {" \t\r\n \u3000\n", ""},
        {"", ""},
        {"a\r\r\rb", "a\n\nb"},
        {"a\u00A0\u2028\u3000\fb\vc", "a b c"},  // white space inside a line, not line breaks
        {"\u200Bkeep\uFEFF", "\u200Bkeep\uFEFF"},
        {"one two\nthree\n\nfour", "one two\nthree\n\nfour"},  // already normal
        {"Ünï cödé \n\n\n Ω", "Ünï cödé\n\nΩ"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_document_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(NormalizeDocumentText, IsIdempotent) {
    // The first pass has to alter this text, so the second starts from real output.
    const std::string text = " A  b\t\r\n\r\n\r\nc\u00A0d \n e\n";
    std::string once = normalize_document_text(text);
    EXPECT_EQ(normalize_document_text(once), once);
}

}  // namespace
}  // namespace quenlo
