/*
 * Checks a table that pairs enum values with words, a stored form that keeps a word even when the
 * table lacks it, and record fields built on that form. The table's rules are asserted at compile
 * time, the lookups at run time. The last tests take whole records through reading and writing,
 * where an unknown word must come out exactly as it went in.
 */
#include "base/words.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fields.h"

namespace quenlo {
namespace {

enum class Pace { slow, fast };
constexpr WordTable<Pace, 2> kPaceWords{{{Pace::slow, "slow"}, {Pace::fast, "fast"}}};
static_assert(kPaceWords.one_row_each());

// A value twice, a word twice, an empty word: each refused where the table is defined.
static_assert(!WordTable<Pace, 2>{{{Pace::slow, "slow"}, {Pace::slow, "fast"}}}.one_row_each());
static_assert(!WordTable<Pace, 2>{{{Pace::slow, "slow"}, {Pace::fast, "slow"}}}.one_row_each());
static_assert(!WordTable<Pace, 2>{{{Pace::slow, "slow"}, {Pace::fast, ""}}}.one_row_each());

TEST(WordTable, EveryValueToItsWordAndBack) {
    for (const auto& [value, word] : kPaceWords.rows) {
        EXPECT_EQ(kPaceWords.word(value), word);
        EXPECT_EQ(kPaceWords.find(word), value) << word;
    }
    EXPECT_EQ(kPaceWords.word(Pace::fast), "fast");
}

TEST(WordTable, OnlyTheExactWordNamesAValue) {
    for (const char* word : {"Slow", "FAST", "slow ", " fast", "", "medium"})
        EXPECT_EQ(kPaceWords.find(word), std::nullopt) << '"' << word << '"';
}

using StoredPace = StoredWord<kPaceWords>;

TEST(StoredWord, KeepsAWordTheTableDoesNotKnow) {
    struct Case {
        std::string word;
        std::optional<Pace> value;
    };
    // An empty optional marks a word the table lacks. Matching is exact: neither the capital in
    // `Fast` nor the newline after `fast` is forgiven.
    const Case cases[] = {
        {"slow", Pace::slow}, {"fast", Pace::fast}, {"Fast", {}}, {"", {}}, {"fast\n", {}},
    };
    for (const auto& c : cases) {
        const StoredPace stored = StoredPace::from_word(c.word);
        EXPECT_EQ(stored.value(), c.value) << c.word;
        EXPECT_EQ(stored.word(), c.word);
        // A kept word equals no value, and two kept words are equal only when they are the same.
        EXPECT_EQ(stored == Pace::slow, c.value == Pace::slow) << c.word;
        EXPECT_EQ(stored, StoredPace::from_word(c.word)) << c.word;
        // The added `x` makes a word outside the table, so this compares known values with kept
        // words as well as kept words with each other.
        EXPECT_NE(stored, StoredPace::from_word(c.word + "x")) << c.word;
    }
    StoredPace assigned = StoredPace::from_word("brisk");
    // Assigning a value must also replace the kept word, or word() would still say `brisk`.
    assigned = Pace::fast;
    EXPECT_EQ(assigned.value(), Pace::fast);
    EXPECT_EQ(assigned.word(), "fast");
}

struct Walk {
    StoredPace pace = Pace::slow;
    StoredPace back = Pace::fast;
    bool operator==(const Walk&) const = default;
};

// A record without `back` keeps the member's initial value, Pace::fast; one without `pace` is
// refused.
constexpr Field<Walk> kWalkFields[] = {
    word_field<&Walk::pace>("pace", Need::required),
    word_field<&Walk::back>("back", Need::defaulted),
};

TEST(WordField, ReadsAndWritesEveryWordUnchanged) {
    // The texts are compact and list the fields in table order, because the output is compared
    // with them as a whole.
    for (const char* text : {R"({"pace":"slow","back":"fast"})", R"({"pace":"fast","back":"slow"})",
                             R"({"pace":"Slow","back":""})", R"({"pace":"run","back":"fast"})"}) {
        auto doc = parse_json(text);
        ASSERT_TRUE(doc);
        auto walk = read_record(*doc, kWalkFields);
        ASSERT_TRUE(walk) << text << ": " << walk.error().chain();
        EXPECT_EQ(record_text(kWalkFields, *walk, false), text);
    }
    auto doc = parse_json(R"({"pace":"fast"})");
    auto walk = read_record(*doc, kWalkFields);
    ASSERT_TRUE(walk);
    EXPECT_EQ(*walk, (Walk{Pace::fast, Pace::fast}));
}

TEST(WordField, RefusesWhatIsNotAString) {
    // A null does not count as a field left out: it is an error of type, and only an absent key is
    // reported as missing.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pace":1})", "invalid type for `pace`: number, expected a string"},
        {R"({"pace":null})", "invalid type for `pace`: null, expected a string"},
        {R"({"back":"slow"})", "missing field `pace`"},
    };
    for (const auto& [text, error] : cases) {
        auto walk = read_record(*parse_json(text), kWalkFields);
        ASSERT_FALSE(walk) << text;
        EXPECT_EQ(walk.error().chain(), error) << text;
    }
}

}  // namespace
}  // namespace quenlo
