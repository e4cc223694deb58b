/*
 * Pins down how voice records, preset lists and the table of retired ids are read from and written
 * to JSON, and how voice names are cleaned. Most tests feed a table of inputs through one function
 * and compare the result or the exact error text. Records go both ways, so text that was written
 * must read back equal. The retired id table outlives a single call, so the test that fills it
 * also empties it.
 */
#include <gtest/gtest.h>

#include "apps/studio/src/stores/voices.h"

namespace quenlo {
namespace {

TEST(VoiceRecords, MetaDefaultsAndFailures) {
    // The unknown key `extra`, nested array included, is skipped without an error. `builtin` and
    // `category` are absent and take their defaults, false and the empty string.
    auto ok = read_voice_meta_json(
        R"({"id":"v1-abcd","name":"Me","created":5,"transcript":"hi","consent":{"kind":"own","confirmed_at":6},"extra":{"a":[1]}})");
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_FALSE(ok->builtin);
    EXPECT_EQ(ok->category, "");
    EXPECT_EQ(ok->consent, (Consent{"own", 6}));

    struct Case {
        const char* text;
        // Null means that the input must fail but its wording is not pinned.
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":"v","name":"n","created":1,"transcript":"t"})", "missing field `consent`"},
        {R"({"id":"v","name":"n","created":-1,"transcript":"t","consent":["own",1]})", nullptr},
        {R"({"id":"v","name":"n","created":1.5,"transcript":"t","consent":["own",1]})", nullptr},
        {R"({"id":"v","id":"w","name":"n","created":1,"transcript":"t","consent":["own",1]})",
         "duplicate field `id`"},
        {R"(["v","n",1,"t"])", "invalid length 4, expected struct VoiceMeta with 9 elements"},
        {R"("v")", "invalid type: string, expected struct VoiceMeta"},
        {R"({"id":"v","name":"n","created":1,"transcript":"t","consent":["own",1]} x)", nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_voice_meta_json(c.text);
        ASSERT_FALSE(r) << c.text;
        if (c.error) {
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
    // A record may also be an array in field order. Five elements are enough, since the last four
    // have defaults, while the four-element case above fails. Consent takes the same positional
    // form.
    auto arr = read_voice_meta_json(R"(["v","n",1,"t",["permission",2]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->consent.kind, "permission");
}

TEST(VoiceRecords, PrettyAndCompactRoundTrip) {
    // The name holds a quote, a backslash, a tab and a two-byte letter. The first three must come
    // out escaped; the letter and the 0x7F byte are written as they are.
    VoiceMeta m{"v1-abcd", "Q\"\\\t\xC3\xA9", 7, "say \x7f", {"own", 8}, false, "", "", ""};
    std::string pretty = voice_meta_pretty_json(m);
    EXPECT_EQ(
        pretty,
        "{\n  \"id\": \"v1-abcd\",\n  \"name\": \"Q\\\"\\\\\\t\xC3\xA9\",\n  \"created\": 7,\n"
        "  \"transcript\": \"say \x7f\",\n  \"consent\": {\n    \"kind\": \"own\",\n"
        "    \"confirmed_at\": 8\n  },\n  \"builtin\": false,\n  \"category\": \"\",\n"
        "  \"summary\": \"\",\n  \"gender\": \"\"\n}");
    EXPECT_EQ(*read_voice_meta_json(pretty), m);
    EXPECT_EQ(*read_voice_meta_json(write_voice_meta_json(m)), m);
}

TEST(VoiceRecords, PresetList) {
    // The two entries differ in their optional fields: the first has a null `preview` and no
    // `gender` or `voice`, the second has them all.
    auto list = read_preset_list_json(R"([
      {"id":"preset-ada","name":"Ada","summary":"s","category":"c","transcript":"t","audio":"a.wav","preview":null},
      {"id":"preset-bo","name":"Bo","summary":"s","category":"c","gender":"male","transcript":"t","audio":"b.wav","voice":"b.json","preview":"b.mp3"}
    ])");
    ASSERT_TRUE(list) << list.error().chain();
    EXPECT_EQ((*list)[0].preview, std::nullopt);
    EXPECT_EQ((*list)[0].gender, "");
    EXPECT_EQ((*list)[1].voice, "b.json");
    // A preset turned into a voice record gets time 0, consent kind `designed` and `builtin` true.
    // Its file names (audio, voice, preview) are not carried over.
    auto meta = (*list)[1].to_meta();
    EXPECT_EQ(
        write_voice_meta_json(meta),
        R"({"id":"preset-bo","name":"Bo","created":0,"transcript":"t","consent":{"kind":"designed","confirmed_at":0},"builtin":true,"category":"c","summary":"s","gender":"male"})");
    // `audio` is the one required field left out here; `gender`, `voice` and `preview` may be
    // absent.
    EXPECT_FALSE(read_preset_list_json(
        R"([{"id":"p","name":"n","summary":"s","category":"c","transcript":"t"}])"));
}

TEST(VoiceNames, Cleaning) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Trimming comes before control characters are dropped. So "\x01 lead" keeps its space,
    // because the control character shields it from the trim, and a name of only blanks and
    // controls ends up empty and gets the default. The long name shows that the limit is 40
    // characters and not bytes: 40 two-byte letters make 80 bytes.
    const Case cases[] = {
        {"  Anna  ", "Anna"},
        {" \x01 \t ", "My voice"},
        {"", "My voice"},
        {"two\twords", "twowords"},
        {"\x01 lead", " lead"},
        {"ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ",
         "ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ"},
        {"a\xC2\x85z", "az"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_voice_name(c.in), c.want) << c.in;
}

TEST(VoiceNames, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in;
        std::string want;
    };
    // A cut-short but valid beginning such as E2 82 gives one replacement, while bytes that cannot
    // continue a sequence give one each: ED may not be followed by A0, hence three. The first
    // literal is split because `b` is a hex digit and would be read as part of the \xFF escape.
    const Case cases[] = {
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"x\xE2\x82", "x" + r},  // a three-byte sequence cut short
        {"\xE2\x82"
         "z",
         r + "z"},
        {"\xF0\x9F\x98!", r + "!"},
        {"\xC0\xAF", r + r},                  // overlong: no sequence starts with C0
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"ab \x80", "ab " + r},               // not white space, so not trimmed
        {"\x01\x80\x02", r},
        {std::string(41, '\xFF'),
         [&] {
             // 41 bad bytes become 41 replacements, and the limit then keeps 40, so replacements
             // count as characters.
             std::string s;
             for (int i = 0; i < 40; ++i) s += r;
             return s;
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_voice_name(c.in), c.want) << c.in;
}

TEST(RetiredIds, MigrationTable) {
    auto table =
        read_retired_ids_json(R"({"preset-old": "preset-new", "preset-older": "preset-new"})");
    ASSERT_TRUE(table);
    set_retired_preset_ids(*table);
    // Matching is exact and case-sensitive, and an id that is not in the table comes back
    // unchanged.
    EXPECT_EQ(migrate_preset_id("preset-older"), "preset-new");
    EXPECT_EQ(migrate_preset_id("preset-OLD"), "preset-OLD");
    EXPECT_EQ(migrate_preset_id("v1-abcd"), "v1-abcd");
    // The table is shared by the whole process, so it is emptied for the tests that follow; the
    // lookup also proves that setting replaces the old entries.
    set_retired_preset_ids({});
    EXPECT_EQ(migrate_preset_id("preset-old"), "preset-old");
}

TEST(VoiceRecords, PresetsAndConsentRefuseTheFirstFaultWithItsText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Some inputs hold two faults to fix which one is reported. With `gender` a number and `audio`
    // missing, `gender` wins; a repeated `id` wins over the missing fields after it.
    const Case presets[] = {
        {"{}", "invalid type: object, expected a sequence"},
        {"[5]", "invalid type: number, expected struct Preset"},
        {R"([["a","b","c","d","e","f"]])",
         "invalid length 6, expected struct Preset with 9 elements"},
        {R"([["a","b","c","d","e","f","g","h","i","j"]])",
         "invalid length 10, expected struct Preset with 9 elements"},
        {R"([{"id":"a","name":"b","summary":"c","category":"d","transcript":"f"}])",
         "missing field `audio`"},
        {R"([{"id":"a","name":"b","summary":"c","category":"d","gender":1,"transcript":"f"}])",
         "invalid type for `gender`: number, expected a string"},
        {R"([{"id":"a","name":"b","summary":"c","category":"d","transcript":"f","audio":"g","voice":1}])",
         "invalid type for `voice`: number, expected a string or null"},
        {R"([["a","b","c","d","e","f","g"],{"id":"a","id":"a"}])", "duplicate field `id`"},
    };
    for (const auto& c : presets) {
        auto r = read_preset_list_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
    // Seven elements are the shortest array accepted, six being refused above. `audio` is the
    // seventh, and `voice` stays unset.
    auto positional = read_preset_list_json(R"([["a","b","c","d","e","f","g"]])");
    ASSERT_TRUE(positional) << positional.error().chain();
    ASSERT_EQ(positional->size(), 1u);
    EXPECT_EQ((*positional)[0].audio, "g");
    EXPECT_FALSE((*positional)[0].voice);

    // In the last case `created` is missing and `consent` has the wrong type; the missing field is
    // reported, as it comes before `consent` in the record.
    const Case consents[] = {
        {R"({"id":"v","name":"n","created":1,"transcript":"t","consent":"own"})",
         "invalid type: string, expected struct Consent"},
        {R"({"id":"v","name":"n","created":1,"transcript":"t","consent":["own"]})",
         "invalid length 1, expected struct Consent with 2 elements"},
        {R"({"id":"v","name":"n","created":1,"transcript":"t","consent":{"kind":"own"}})",
         "missing field `confirmed_at`"},
        {R"({"id":"v","name":"n","created":1,"transcript":"t","consent":{"kind":"own","confirmed_at":1},"builtin":"no"})",
         "invalid type for `builtin`: string, expected a boolean"},
        {R"({"id":"v","name":"n","transcript":"t","consent":"own"})", "missing field `created`"},
    };
    for (const auto& c : consents) {
        auto r = read_voice_meta_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quenlo
