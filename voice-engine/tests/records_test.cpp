#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "voice-engine/pronunciation.h"

namespace quenlo {
namespace {

Json parse(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// Each row: the text, and the whole error chain or, when it is empty, the rule it reads as.
struct PronunciationCase {
    const char* text;
    const char* error;
    Pronunciation want;
};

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
        {R"(["one"])", "invalid length 1, expected 2 elements", {}},
        {R"(["a", "b", "c"])", "invalid length 3, expected 2 elements", {}},
        {"[]", "invalid length 0, expected 2 elements", {}},
        {R"(["a", 2])", "invalid type for `say`: number, expected a string", {}},
        {R"([true, 2])", "invalid type for `word`: boolean, expected a string", {}},
        {"null", "invalid type: null, expected a record", {}},
        {"\"a\"", "invalid type: string, expected a record", {}},
        {"5", "invalid type: number, expected a record", {}},
    };
    for (const auto& c : cases) {
        auto p = read_pronunciation(parse(c.text));
        if (*c.error == 0) {
            ASSERT_TRUE(p) << c.text << ": " << p.error().chain();
            EXPECT_EQ(*p, c.want) << c.text;
        } else {
            ASSERT_FALSE(p) << c.text;
            EXPECT_EQ(p.error().chain(), c.error) << c.text;
            EXPECT_EQ(p.error().kind(), ErrorKind::none) << c.text;
        }
    }
}

TEST(Pronunciation, ListReaderAnswersExactly) {
    const struct {
        const char* text;
        const char* error;
        std::vector<Pronunciation> want;
    } cases[] = {
        {R"([["a","b"], {"word": "c", "say": "d"}])", "", {{"a", "b"}, {"c", "d"}}},
        {"[]", "", {}},
        {R"([["a","b"], {"word": 1, "say": "x"}, ["c"]])",
         "invalid type for `word`: number, expected a string"},
        {R"([["a","b"], ["c"]])", "invalid length 1, expected 2 elements"},
        {R"([["a","b"], 7])", "invalid type: number, expected a record"},
        {R"({"word": "a", "say": "b"})", "invalid type for `pronunciations`: expected a list"},
        {"null", "invalid type for `pronunciations`: expected a list"},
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
    EXPECT_EQ(compact.text(), R"({"word":"a\"","say":"b"})");
    JsonWriter pretty(true);
    pretty.begin_array();
    write_pronunciation(pretty, {"a", "b"});
    pretty.end_array();
    EXPECT_EQ(pretty.text(), "[\n  {\n    \"word\": \"a\",\n    \"say\": \"b\"\n  }\n]");
}

TEST(HistoryKeep, ReadersAnswerExactly) {
    struct Case {
        const char* text;
        bool seq;
        const char* error;  // the whole chain; empty when it reads as `want`
        HistoryKeep want;
    };
    const Case cases[] = {
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6, "max_days": 7})",
         false,
         "",
         {false, 5, 6, 7}},
        {R"({"max_days": 7, "x": null, "max_mb": 6, "max_items": 5, "keep_all": true})",
         false,
         "",
         {true, 5, 6, 7}},
        {R"({"keep_all": false, "max_items": 0, "max_mb": 4294967295, "max_days": 0})",
         false,
         "",
         {false, 0, 4294967295u, 0}},
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6})",
         false,
         "missing field `max_days`",
         {}},
        {R"({"max_items": "x"})", false, "missing field `keep_all`", {}},
        {R"({"keep_all": true, "max_items": "x"})",
         false,
         "invalid type for `max_items`: string, expected an unsigned integer",
         {}},
        {R"({"keep_all": 0})",
         false,
         "invalid type for `keep_all`: number, expected a boolean",
         {}},
        {R"({"keep_all": true, "max_items": -5, "max_mb": 6, "max_days": 7})",
         false,
         "invalid value for `max_items`: -5, expected an unsigned integer",
         {}},
        {R"({"keep_all": true, "max_items": 2.0, "max_mb": 6, "max_days": 7})",
         false,
         "invalid type for `max_items`: number, expected an unsigned integer",
         {}},
        {R"({"keep_all": true, "max_items": 4294967296, "max_mb": 6, "max_days": 7})",
         false,
         "invalid value for `max_items`: 4294967296, expected a 32-bit unsigned integer",
         {}},
        {R"({"keep_all": true, "max_items": 1, "max_mb": 6, "max_days": null})",
         false,
         "invalid type for `max_days`: null, expected an unsigned integer",
         {}},
        {R"({"keep_all": true, "keep_all": true})", false, "duplicate field `keep_all`", {}},
        {R"([false, 5, 6, 7])", false, "invalid type for `keep`: expected an object", {}},
        {"null", false, "invalid type for `keep`: expected an object", {}},

        {R"([false, 5, 6, 7])", true, "", {false, 5, 6, 7}},
        {R"([true, 0, 0, 4294967295])", true, "", {true, 0, 0, 4294967295u}},
        {R"([false, 5, 6])", true, "invalid length 3, expected 4 elements", {}},
        {R"([false, 5, 6, 7, 8])", true, "invalid length 5, expected 4 elements", {}},
        {"[]", true, "invalid length 0, expected 4 elements", {}},
        {R"([1, 5, 6, 7])", true, "invalid type for `keep_all`: number, expected a boolean", {}},
        {R"([false, 5, 6, -7])",
         true,
         "invalid value for `max_days`: -7, expected an unsigned integer",
         {}},
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6, "max_days": 7})",
         true,
         "invalid type for `keep`: expected a list",
         {}},
        {"7", true, "invalid type for `keep`: expected a list", {}},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        auto k = c.seq ? read_history_keep_seq(v) : read_history_keep(v);
        if (*c.error == 0) {
            ASSERT_TRUE(k) << c.text << ": " << k.error().chain();
            EXPECT_EQ(*k, c.want) << c.text;
        } else {
            ASSERT_FALSE(k) << c.text;
            EXPECT_EQ(k.error().chain(), c.error) << c.text;
        }
    }
}

TEST(HistoryKeep, LimitsFromKeep) {
    EXPECT_EQ(HistoryLimits::from_keep({false, 0, 0, 0}), HistoryLimits{});
    EXPECT_EQ(HistoryLimits::from_keep({true, 50, 10, 7}), HistoryLimits{});
    HistoryLimits want{50, 10u * 1048576u, 7};
    EXPECT_EQ(HistoryLimits::from_keep({false, 50, 10, 7}), want);
    EXPECT_EQ(HistoryLimits::from_keep({false, 0, 4294967295u, 0}).max_bytes,
              std::optional<std::uint64_t>(4503599626321920ull));
}

}  // namespace
}  // namespace quenlo
