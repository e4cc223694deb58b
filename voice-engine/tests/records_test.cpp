/*
 * Feeds JSON text to the pronunciation readers and compares the rule, or the whole error chain,
 * with a table; then checks the exact text the writer produces. Each reader test loops over its
 * rows through `parse`, so the JSON has to be valid before a reader sees it. The wording of the
 * errors is pinned here, and changing a message means changing its row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "voice-engine/pronunciation.h"

namespace quenlo {
namespace {

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. On a
// parse failure the test is marked failed and the reader gets a default Json instead of an empty
// result being dereferenced.
Json parse(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// Each row: the text, and the whole error chain or, when it is empty, the rule it reads as.
struct PronunciationCase {
    const char* text;
    const char* error;
    // Compared on success rows; rows with an error leave it as {}.
    Pronunciation want;
};

// The rows also fix which error wins. `word` is judged before `say`, so {"say": 1} reports the
// missing `word`, not the number. A repeated field beats a wrong type, null counts as a wrong type
// rather than as missing, and names are case-sensitive. Unknown fields are ignored, even when
// repeated.
TEST(Pronunciation, ReaderAnswersExactly) {
    const PronunciationCase cases[] = {
        {R"({"word": "AI", "say": "A.I.", "note": 5})", "", {"AI", "A.I."}},
        {R"({"say": "b", "word": "a", "note": 1, "note": 2})", "", {"a", "b"}},
        {R"(["GUI", "gooey"])", "", {"GUI", "gooey"}},
        {R"({"word": "", "say": ""})", "", {"", ""}},
        {R"({"word": "AI"})", "missing field `say`", {}},
        {R"({"say": "x"})", "missing field `word`", {}},
        {R"({"say": 1})", "missing field `word`", {}},
        {R"({"word": 1})", "invalid type for `word`: number, expected a string", {}},
        {R"({"word": "AI", "say": 1})", "invalid type for `say`: number, expected a string", {}},
        {R"({"word": null, "say": 1})", "invalid type for `word`: null, expected a string", {}},
        {R"({"say": "x", "word": ["a"]})", "invalid type for `word`: array, expected a string", {}},
        {R"({"word": "a", "say": "b", "word": "c"})", "duplicate field `word`", {}},
        {R"({"word": 1, "word": "c"})", "duplicate field `word`", {}},
        {R"({"Word": "a", "say": "b"})", "missing field `word`", {}},
        {"{}", "missing field `word`", {}},
        {R"(["one"])", "invalid length 1, expected struct Pronunciation with 2 elements", {}},
        {R"(["a", "b", "c"])",
         "invalid length 3, expected struct Pronunciation with 2 elements",
         {}},
        {"[]", "invalid length 0, expected struct Pronunciation with 2 elements", {}},
        {R"(["a", 2])", "invalid type for `say`: number, expected a string", {}},
        {R"([true, 2])", "invalid type for `word`: boolean, expected a string", {}},
        {"null", "invalid type: null, expected struct Pronunciation", {}},
        {"\"a\"", "invalid type: string, expected struct Pronunciation", {}},
        {"5", "invalid type: number, expected struct Pronunciation", {}},
    };
    for (const auto& c : cases) {
        auto p = read_pronunciation(parse(c.text));
        if (*c.error == 0) {
            // ASSERT, since the next line dereferences the result; a failure here ends the test
            // and leaves later rows unrun.
            ASSERT_TRUE(p) << c.text << ": " << p.error().chain();
            EXPECT_EQ(*p, c.want) << c.text;
        } else {
            ASSERT_FALSE(p) << c.text;
            EXPECT_EQ(p.error().chain(), c.error) << c.text;
            // These errors carry a message but no kind that a caller could branch on.
            EXPECT_EQ(p.error().kind(), ErrorKind::none) << c.text;
        }
    }
}

// One bad element fails the whole list, and the first one in order is reported: in the third row
// the number in element two hides the short array in element three. The element's message comes
// through unchanged, with no index added.
TEST(Pronunciation, ListReaderAnswersExactly) {
    const struct {
        const char* text;
        const char* error;
        std::vector<Pronunciation> want;
    } cases[] = {
        {R"([["a","b"], {"word": "c", "say": "d"}])", "", {{"a", "b"}, {"c", "d"}}},
        {"[]", "", {}},
        {R"([["a","b"], {"word": 1, "say": "x"}, ["c"]])",
         "invalid type for `word`: number, expected a string",
         {}},
        {R"([["a","b"], ["c"]])",
         "invalid length 1, expected struct Pronunciation with 2 elements",
         {}},
        {R"([["a","b"], 7])", "invalid type: number, expected struct Pronunciation", {}},
        {R"({"word": "a", "say": "b"})", "invalid type for `pronunciations`: expected a list", {}},
        {"null", "invalid type for `pronunciations`: expected a list", {}},
    };
    for (const auto& c : cases) {
        auto list = read_pronunciations(parse(c.text));
        if (*c.error == 0) {
            ASSERT_TRUE(list) << c.text << ": " << list.error().chain();
            EXPECT_EQ(*list, c.want) << c.text;
        } else {
            ASSERT_FALSE(list) << c.text;
            EXPECT_EQ(list.error().chain(), c.error) << c.text;
        }
    }
}

TEST(Pronunciation, WritesWordThenSay) {
    JsonWriter compact(false);
    write_pronunciation(compact, {"a\"", "b"});
    // In the raw string the backslash is literal: the quote inside the word must come out escaped.
    EXPECT_EQ(compact.text(), R"({"word":"a\"","say":"b"})");
    JsonWriter pretty(true);
    // The array is opened by the caller, which shows that the writer indents the object by its
    // nesting depth, two spaces a level.
    pretty.begin_array();
    write_pronunciation(pretty, {"a", "b"});
    pretty.end_array();
    EXPECT_EQ(pretty.text(), "[\n  {\n    \"word\": \"a\",\n    \"say\": \"b\"\n  }\n]");
}

}  // namespace
}  // namespace quenlo
