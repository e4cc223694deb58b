#include <gtest/gtest.h>

#include <filesystem>

#include "voice-engine/pronunciation.h"

namespace quenlo {
namespace {

Json parse(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

TEST(Pronunciation, ReadsObjectAndArrayForms) {
    struct Case {
        const char* text;
        bool ok;
        Pronunciation want;
    };
    const Case cases[] = {
        {R"({"word": "AI", "say": "A.I.", "note": 5})", true, {"AI", "A.I."}},
        {R"({"say": "b", "word": "a"})", true, {"a", "b"}},
        {R"(["GUI", "gooey"])", true, {"GUI", "gooey"}},
        {R"({"word": "", "say": ""})", true, {"", ""}},
        {R"({"word": "AI"})", false, {}},
        {R"({"word": "AI", "say": 1})", false, {}},
        {R"({"word": "a", "say": "b", "word": "c"})", false, {}},
        {R"({"Word": "a", "say": "b"})", false, {}},
        {R"(["one"])", false, {}},
        {R"(["a", "b", "c"])", false, {}},
        {R"(["a", 2])", false, {}},
        {"null", false, {}},
        {"\"a\"", false, {}},
    };
    for (const auto& c : cases) {
        auto p = read_pronunciation(parse(c.text));
        EXPECT_EQ(p.has_value(), c.ok) << c.text;
        if (p && c.ok) {
            EXPECT_EQ(*p, c.want) << c.text;
        }
    }
}

TEST(Pronunciation, OneBadRuleFailsTheList) {
    EXPECT_FALSE(read_pronunciations(parse(R"([["a","b"], {"word": 1, "say": "x"}, ["c","d"]])")));
    auto ok = read_pronunciations(parse(R"([["a","b"], {"word": "c", "say": "d"}])"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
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

TEST(HistoryKeep, ReadsBothFormsStrictly) {
    struct Case {
        const char* text;
        bool seq;
        bool ok;
    };
    const Case cases[] = {
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6, "max_days": 7})", false, true},
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6})", false, false},
        {R"({"keep_all": 0, "max_items": 5, "max_mb": 6, "max_days": 7})", false, false},
        {R"({"keep_all": true, "max_items": -5, "max_mb": 6, "max_days": 7})", false, false},
        {R"({"keep_all": true, "max_items": 2.0, "max_mb": 6, "max_days": 7})", false, false},
        {R"({"keep_all": true, "max_items": 4294967296, "max_mb": 6, "max_days": 7})", false,
         false},
        {R"([false, 5, 6, 7])", true, true},
        {R"([false, 5, 6])", true, false},
        {R"([false, 5, 6, 7, 8])", true, false},
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6, "max_days": 7})", true, false},
        {R"([false, 5, 6, 7])", false, false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        auto k = c.seq ? read_history_keep_seq(v) : read_history_keep(v);
        EXPECT_EQ(k.has_value(), c.ok) << c.text;
    }
    auto k = read_history_keep(
        parse(R"({"max_days": 7, "max_mb": 6, "max_items": 5, "keep_all": true})"));
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, (HistoryKeep{true, 5, 6, 7}));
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
