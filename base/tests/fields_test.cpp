/*
 * Checks the field tables that drive both the reading and the writing of records. Two sample
 * records, one holding a list of the other, have tables that name each member, say whether it is
 * required and tie it to its field. Text goes through parse_json and read_record into a sample,
 * and record_text turns a sample back into text. The cases cover both layouts, the object and
 * positional forms, defaults, the exact error texts and the order in which faults are reported.
 */
#include "base/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo {
namespace {

struct Part {
    std::string name;
    std::uint32_t count = 0;
    bool operator==(const Part&) const = default;
};

// The defaults of `speed` and `size` are not zero, so a member left at its default can be told
// from one that was zeroed.
struct Sample {
    std::string id;
    std::optional<std::string> note;
    float speed = 1.0f;
    std::vector<Part> parts;
    std::uint64_t size = 7;
    std::map<std::string, std::string> tags;
    bool done = false;
    bool operator==(const Sample&) const = default;
};

constexpr Field<Part> kPartFields[] = {
    required_field<&Part::name>("name"),
    defaulted_field<&Part::count>("count"),
};

// Takes parts in object form only. Without this check an array would be read as the positional
// form, and the error for 7 would be the general one for records.
Result<Part> read_part(const Json& v) {
    if (!v.is_object()) return fail("a part is not an object");
    return read_record(v, kPartFields);
}

// The order of this table is the order of writing, of the positional form and of checking, so
// moving a line changes all three.
constexpr Field<Sample> kSampleFields[] = {
    required_field<&Sample::id>("id"),
    defaulted_field<&Sample::note>("note"),
    required_field<&Sample::speed>("speed"),
    {"parts", Need::required,
     [](const Json& v, std::string_view, Sample& s) {
         // The list reader has its own message for a value that is not a list, so the key passed
         // in goes unused.
         return read_list(v, "`parts` is not a list", read_part, s.parts);
     },
     [](JsonWriter& w, const Sample& s) { write_record_list(w, kPartFields, s.parts); }},
    defaulted_field<&Sample::size>("size"),
    defaulted_field<&Sample::tags>("tags"),
    defaulted_field<&Sample::done>("done"),
};

Result<Sample> read_sample(std::string_view text, CheckOrder order = CheckOrder::by_field) {
    ASSIGN_OR_RETURN(auto v, parse_json(text));
    return read_record(v, kSampleFields, order);
}

// Picks values that are easy to get wrong: a quote inside a name, an absent note, and a size of
// 2^40, which does not fit 32 bits.
Sample full_sample() {
    return Sample{"s1",       std::nullopt, 1.25f, {{"a", 2}, {"b\"c", 0}},
                  1ull << 40, {{"k", "v"}}, true};
}

TEST(FieldTable, WritesEveryMemberInTableOrderInBothLayouts) {
    struct Case {
        Sample sample;
        bool pretty;
        const char* text;
    };
    const Case cases[] = {
        {full_sample(), false,
         R"({"id":"s1","note":null,"speed":1.25,"parts":[{"name":"a","count":2},)"
         R"({"name":"b\"c","count":0}],"size":1099511627776,"tags":{"k":"v"},"done":true})"},
        {Sample{"", "n\n", 0.1f, {}, 0, {}, false}, true,
         "{\n"
         "  \"id\": \"\",\n"
         "  \"note\": \"n\\n\",\n"
         "  \"speed\": 0.1,\n"
         "  \"parts\": [],\n"
         "  \"size\": 0,\n"
         "  \"tags\": {},\n"
         "  \"done\": false\n"
         "}"},
    };
    for (const auto& c : cases) {
        const std::string text = record_text(kSampleFields, c.sample, c.pretty);
        // The exact text is compared first, then read back and written again, so reader and writer
        // must agree on every value. The 0.1f case also shows that a float is written in its short
        // form, not with the digits of its double.
        EXPECT_EQ(text, c.text);
        auto back = read_sample(text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().chain();
        EXPECT_EQ(*back, c.sample) << c.text;
        EXPECT_EQ(record_text(kSampleFields, *back, c.pretty), text);
    }
}

TEST(FieldTable, ReadsPositionalFormAndLeavesAbsentMembersAtDefaults) {
    // Five elements for seven fields: `tags` and `done` keep their defaults. The integer 2 is
    // taken for the float `speed`, and the part without a count gets 0.
    auto positional = read_sample(R"(["p", "x", 2, [{"name": "q"}], 9])");
    ASSERT_TRUE(positional) << positional.error().chain();
    EXPECT_EQ(*positional, (Sample{"p", "x", 2.0f, {{"q", 0}}, 9, {}, false}));

    // Members may come in any order and an unknown one is skipped. `size` is absent and stays 7,
    // the default of the struct.
    auto sparse = read_sample(R"({"unknown": [1], "parts": [], "speed": 3, "id": "o"})");
    ASSERT_TRUE(sparse) << sparse.error().chain();
    EXPECT_EQ(*sparse, (Sample{"o", std::nullopt, 3.0f, {}, 7, {}, false}));
}

// Some texts hold more than one fault, and the expected message shows which is met first. Those
// about a repeated member or too many elements concern the record as a whole and not the value of
// one field.
TEST(FieldTable, RefusesTheFirstFaultWithItsText) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"speed": 1, "parts": []})", "missing field `id`"},
        {R"({"id": "a", "parts": []})", "missing field `speed`"},
        {R"({"id": 5, "parts": []})", "invalid type for `id`: number, expected a string"},
        {R"({"id": "a", "speed": 1, "parts": [], "note": 1})",
         "invalid type for `note`: number, expected a string or null"},
        {R"({"id": "a", "speed": "1", "parts": []})",
         "invalid type for `speed`: string, expected a number"},
        {R"({"id": "a", "speed": 1, "parts": {}})", "`parts` is not a list"},
        {R"({"id": "a", "speed": 1, "parts": [7]})", "a part is not an object"},
        {R"({"id": "a", "speed": 1, "parts": [{"count": 1}]})", "missing field `name`"},
        {R"({"id": "a", "speed": 1, "parts": [], "size": -1})",
         "invalid value for `size`: -1, expected an unsigned integer"},
        {R"({"id": "a", "speed": 1, "parts": [], "tags": {"k": 1}})",
         "invalid type for `tags`: number, expected a string"},
        {R"({"id": "a", "id": "b", "speed": 1, "parts": []})", "duplicate field `id`"},
        {R"(["a", null, 1, [], 0, {}, false, 8])", "invalid length 8, expected at most 7 elements"},
        {R"(["a", null, 1])", "missing field `parts`"},
        // The members are checked in table order, whatever order the text gives them in.
        {R"({"parts": 1, "speed": "x", "id": "a"})",
         "invalid type for `speed`: string, expected a number"},
    };
    for (const auto& c : cases) {
        // Uses the default order, by_field: with a bad `id` and no `speed`, the error is about
        // `id`, which stands earlier in the table.
        auto r = read_sample(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

TEST(FieldTable, RequiredFirstReportsAnAbsentMemberBeforeAnyValue) {
    // Two faults in one text: `id` has the wrong type and `speed` is absent. The order alone
    // decides which of them is reported.
    const char* text = R"({"id": 5, "parts": []})";
    auto by_field = read_sample(text, CheckOrder::by_field);
    auto required_first = read_sample(text, CheckOrder::required_first);
    ASSERT_FALSE(by_field);
    ASSERT_FALSE(required_first);
    EXPECT_EQ(by_field.error().chain(), "invalid type for `id`: number, expected a string");
    EXPECT_EQ(required_first.error().chain(), "missing field `speed`");
}

TEST(FieldTable, KeysAndPositionalPrefixFollowTheTable) {
    constexpr auto keys = field_keys(kSampleFields);
    static_assert(keys.size() == 7);
    EXPECT_EQ(keys[3], "parts");
    EXPECT_EQ(keys[6], "done");
    // Counts the fields up to and including the last required one. `parts` is fourth, so the
    // answer is 4 although `note` before it has a default; for a part only `name` is required,
    // which gives 1.
    static_assert(required_prefix(kSampleFields) == 4);
    static_assert(required_prefix(kPartFields) == 1);
}

}  // namespace
}  // namespace quenlo
