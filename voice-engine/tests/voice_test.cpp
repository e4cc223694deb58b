// The Voice file: its exact bytes, the round trip and the reader's refusals.
#include "voice-engine/voice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and the path of a voice file in it. The process id and the
// test name are part of the folder name, so tests running side by side in several processes do not
// touch each other's files.
class VoiceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("voice_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        path = dir / "voice.json";
    }
    // Runs after a failed assertion in the test body too, so the folder does not stay behind.
    void TearDown() override { fs::remove_all(dir); }

    // Goes through a real file, so an error carries the context that load adds around the reader's
    // own message. The check is an EXPECT because ASSERT can only be used in a function that
    // returns void.
    Result<Voice> load_text(std::string_view text) {
        EXPECT_TRUE(write_file(path, text));
        return Voice::load(path);
    }

    fs::path dir, path;
};

// Gathers values that are easily lost in text form: a quote, a backslash, a line break, a control
// character, letters outside ASCII, a negative zero, and the largest and smallest positive floats.
// num_codebooks times ref_t is 4, the number of codes.
Voice sample_voice() {
    Voice v;
    v.talker = "qwen-talker-0.6b-base-Q8_0.gguf";
    v.ref_text = "Say \"hi\"\\\n\x01 — ёж";
    v.spk_emb = {1.0f,
                 0.25f,
                 1e-7f,
                 -0.0f,
                 0.1f,
                 std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::denorm_min(),
                 -123.456f};
    v.num_codebooks = 2;
    v.ref_t = 2;
    // The smallest 32-bit integer is written as -2147483647 - 1 because the literal 2147483648
    // does not fit a 32-bit int.
    v.codes = {0, -1, 2147483647, -2147483647 - 1};
    return v;
}

TEST_F(VoiceFile, WritesCompactJsonInFieldOrder) {
    Voice v;
    v.talker = "t.gguf";
    v.ref_text = "Say \"hi\"\\\n\x01 — ok";
    v.spk_emb = {1.0f, 0.25f, 1e-7f};
    v.num_codebooks = 2;
    v.ref_t = 1;
    v.codes = {3, -4};
    ASSERT_TRUE(v.save(path));
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              "{\"version\":1,\"talker\":\"t.gguf\",\"ref_text\":\"Say \\\"hi\\\"\\\\\\n\\u0001 — "
              "ok\",\"spk_emb\":[1.0,0.25,1e-7],\"num_codebooks\":2,\"ref_t\":1,\"codes\":[3,-4]}");

    // A default Voice already has version 1 and counts of 0, and its lists are written as []
    // instead of being left out.
    Voice empty;
    empty.talker = "t.gguf";
    EXPECT_EQ(encode_voice(empty),
              "{\"version\":1,\"talker\":\"t.gguf\",\"ref_text\":\"\",\"spk_emb\":[],"
              "\"num_codebooks\":0,\"ref_t\":0,\"codes\":[]}");
}

TEST_F(VoiceFile, RoundTripKeepsEveryField) {
    Voice v = sample_voice();
    ASSERT_TRUE(v.save(path));
    auto back = Voice::load(path);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, v);
    // 0.0 and -0.0 compare equal as floats, so comparing values cannot show a lost sign; the sign
    // bit can.
    for (std::size_t i = 0; i < v.spk_emb.size(); ++i)
        EXPECT_EQ(std::signbit(back->spk_emb[i]), std::signbit(v.spk_emb[i])) << i;

    Voice blank = v;
    blank.ref_text = "";
    ASSERT_TRUE(blank.save(path));
    EXPECT_EQ(Voice::load(path)->ref_text, "");
}

TEST_F(VoiceFile, SavingReplacesALongerFile) {
    // 10,000 bytes are far more than the record needs, so whatever remained of the old content
    // would show up behind it.
    ASSERT_TRUE(write_file(path, std::string(10000, 'x')));
    Voice v = sample_voice();
    ASSERT_TRUE(v.save(path));
    EXPECT_EQ(*read_file(path), encode_voice(v));
    EXPECT_EQ(*Voice::load(path), v);
}

// A voice record in field order with members replaced, left out (an empty value) or added after.
std::string voice_text(std::initializer_list<std::pair<std::string_view, std::string_view>> with) {
    // The base record, which reads without error as it stands. Each case changes only the members
    // it is about.
    std::vector<std::pair<std::string_view, std::string_view>> members = {
        {"version", "1"},       {"talker", "\"t\""}, {"ref_text", "\"x\""}, {"spk_emb", "[1,2.5]"},
        {"num_codebooks", "2"}, {"ref_t", "1"},      {"codes", "[1,-2]"},
    };
    // Replacing in place keeps the field order, and an unknown key goes to the end. A key given
    // twice overwrites its first value, so records with repeated members cannot be built here and
    // are spelled out in the cases.
    for (const auto& [key, value] : with) {
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const auto& m) { return m.first == key; });
        if (it == members.end())
            members.emplace_back(key, value);
        else
            it->second = value;
    }
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (value.empty()) continue;
        // The comma depends on what has been written and not on the position in the list: with
        // version left out, talker comes first and must not get one.
        if (text.size() > 1) text += ',';
        text += fmt::format("\"{}\":{}", key, value);
    }
    return text + "}";
}

Voice voice_of(std::uint32_t version, std::vector<float> spk_emb, std::int32_t num_codebooks,
               std::int32_t ref_t, std::vector<std::int32_t> codes) {
    // Talker and ref_text are the values voice_text uses by default, so a wanted voice names only
    // the numbers and lists.
    return Voice{version, "t", "x", std::move(spk_emb), num_codebooks, ref_t, std::move(codes)};
}

// Reads from parsed JSON without a file and compares the complete error text. The cases also fix
// the order of the checks: repeated members come first, then missing ones, then values in field
// order. The object with two talkers lacks version as well, yet the duplicate is reported; a
// talker of 5 goes unmentioned while ref_t is missing.
TEST(VoiceRecord, ReaderAnswersExactly) {
    constexpr float kMax = std::numeric_limits<float>::max();
    struct Case {
        std::string text;
        std::string error;  // the whole chain; empty when the record reads as `want`
        // Looked at only when the record is expected to read, so refused cases leave it as {}.
        Voice want;
    };
    // Many numbers sit at an edge. 18446744073709551615 is 2^64 - 1 and rounds to the float 2^64.
    // 3.40282356e38 lies just above the largest float and rounds down to it, while -1e39 is
    // refused. 4294967296 is 2^32, one too many for 32 unsigned bits. 9223372036854775808 is 2^63
    // and fails as a 64-bit integer, where 2147483648 fails as a 32-bit one. 1.0 does not pass as
    // an integer. The counts are not checked against the codes: the positional record has extreme
    // counts beside two codes.
    const Case cases[] = {
        {voice_text({}), "", voice_of(1, {1.0f, 2.5f}, 2, 1, {1, -2})},
        // Another member order, unknown members (one twice), a version other than 1 kept.
        {R"({"codes":[],"x":1,"ref_t":0,"x":[2],"num_codebooks":0,"spk_emb":[],)"
         R"("ref_text":"","talker":"t","version":7})",
         "", Voice{7, "t", "", {}, 0, 0, {}}},
        // The positional form, with the extremes of each number.
        {"[3,\"t\",\"x\",[-0.0,1e-45,3.4028235e38,3.40282356e38,18446744073709551615],"
         "-2147483648,2147483647,[-2147483648,2147483647]]",
         "",
         voice_of(3, {-0.0f, std::numeric_limits<float>::denorm_min(), kMax, kMax, 0x1p64f},
                  -2147483647 - 1, 2147483647, {-2147483647 - 1, 2147483647})},

        // The shape.
        {"[1,\"t\",\"x\",[],2,1]", "invalid length 6, expected struct Voice with 7 elements", {}},
        {"[]", "invalid length 0, expected struct Voice with 7 elements", {}},
        {"[1,\"t\",\"x\",[],2,1,[],0]", "invalid length 8, expected at most 7 elements", {}},
        {"\"a voice\"", "invalid type: string, expected struct Voice", {}},
        {"null", "invalid type: null, expected struct Voice", {}},
        {"7", "invalid type: number, expected struct Voice", {}},
        {"true", "invalid type: boolean, expected struct Voice", {}},

        // Missing and repeated members: every member is required, and all are looked for
        // before any value is read.
        {"{}", "missing field `version`", {}},
        {voice_text({{"ref_t", ""}}), "missing field `ref_t`", {}},
        {voice_text({{"codes", ""}, {"version", ""}}), "missing field `version`", {}},
        {voice_text({{"talker", "5"}, {"ref_t", ""}}), "missing field `ref_t`", {}},
        {voice_text({{"codes", ""}, {"talker", "\"u\""}}), "missing field `codes`", {}},
        {R"({"talker":"t","talker":"u"})", "duplicate field `talker`", {}},
        {"{\"version\":1,\"version\":1,\"codes\":[]}", "duplicate field `version`", {}},

        // Values, read in field order whatever the member order.
        {voice_text({{"version", "-1"}}),
         "invalid value for `version`: -1, expected an unsigned integer",
         {}},
        {voice_text({{"version", "1.5"}}),
         "invalid type for `version`: number, expected an unsigned integer",
         {}},
        {voice_text({{"version", "1.0"}}),
         "invalid type for `version`: number, expected an unsigned integer",
         {}},
        {voice_text({{"version", "4294967296"}}),
         "invalid value for `version`: 4294967296, expected a 32-bit unsigned integer",
         {}},
        {voice_text({{"version", "null"}}),
         "invalid type for `version`: null, expected an unsigned integer",
         {}},
        {voice_text({{"version", "\"1\""}}),
         "invalid type for `version`: string, expected an unsigned integer",
         {}},
        {voice_text({{"talker", "5"}}), "invalid type for `talker`: number, expected a string", {}},
        {voice_text({{"talker", "null"}}),
         "invalid type for `talker`: null, expected a string",
         {}},
        {voice_text({{"ref_text", "[]"}}),
         "invalid type for `ref_text`: array, expected a string",
         {}},
        {voice_text({{"spk_emb", "\"x\""}}),
         "invalid type for `spk_emb`: string, expected a list of numbers",
         {}},
        {voice_text({{"spk_emb", "{}"}}),
         "invalid type for `spk_emb`: object, expected a list of numbers",
         {}},
        {voice_text({{"spk_emb", "[1,null]"}}),
         "invalid type for `spk_emb`: null, expected a number",
         {}},
        {voice_text({{"spk_emb", "[1e300]"}}),
         "invalid value for `spk_emb`: 1e300, expected a 32-bit float",
         {}},
        {voice_text({{"spk_emb", "[-1e39]"}}),
         "invalid value for `spk_emb`: -1e39, expected a 32-bit float",
         {}},
        {voice_text({{"num_codebooks", "2147483648"}}),
         "invalid value for `num_codebooks`: 2147483648, expected a 32-bit integer",
         {}},
        {voice_text({{"num_codebooks", "-2147483649"}}),
         "invalid value for `num_codebooks`: -2147483649, expected a 32-bit integer",
         {}},
        {voice_text({{"num_codebooks", "9223372036854775808"}}),
         "invalid value for `num_codebooks`: 9223372036854775808, expected a 64-bit integer",
         {}},
        {voice_text({{"ref_t", "1.0"}}),
         "invalid type for `ref_t`: number, expected an integer",
         {}},
        {voice_text({{"ref_t", "false"}}),
         "invalid type for `ref_t`: boolean, expected an integer",
         {}},
        {voice_text({{"codes", "{}"}}),
         "invalid type for `codes`: object, expected a list of integers",
         {}},
        {voice_text({{"codes", "[1,\"2\"]"}}),
         "invalid type for `codes`: string, expected an integer",
         {}},
        {voice_text({{"codes", "[2147483648]"}}),
         "invalid value for `codes`: 2147483648, expected a 32-bit integer",
         {}},
        {voice_text({{"talker", "5"}, {"codes", "\"x\""}}),
         "invalid type for `talker`: number, expected a string",
         {}},
        {R"({"codes":"x","ref_t":1,"num_codebooks":2,"spk_emb":[],"ref_text":"","talker":"t",)"
         R"("version":-1})",
         "invalid value for `version`: -1, expected an unsigned integer",
         {}},
    };
    for (const Case& c : cases) {
        auto json = parse_json(c.text);
        // Each text has to be valid JSON, so that a refusal comes from voice_from_json and not
        // from the parser.
        ASSERT_TRUE(json) << c.text;
        auto v = voice_from_json(*json);
        if (c.error.empty()) {
            ASSERT_TRUE(v) << c.text << ": " << v.error().chain();
            EXPECT_EQ(*v, c.want) << c.text;
            // Both lengths bound the loop because the EXPECT above does not stop the test when the
            // lists differ in size.
            for (std::size_t i = 0; i < v->spk_emb.size() && i < c.want.spk_emb.size(); ++i)
                EXPECT_EQ(std::signbit(v->spk_emb[i]), std::signbit(c.want.spk_emb[i])) << c.text;
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().chain(), c.error) << c.text;
            // One message only: the line with the path is added by Voice::load, as ReaderRefusals
            // checks.
            EXPECT_EQ(v.error().messages().size(), 1u) << c.text;
            EXPECT_EQ(v.error().kind(), ErrorKind::none) << c.text;
        }
    }
}

TEST(VoiceRecord, WritesEveryValueExactly) {
    Voice v = sample_voice();
    // A version other than 1 is written as it stands, just as the reader keeps it.
    v.version = 7;
    // The largest float is written as 3.4028235e38 and the smallest as 1e-45, short forms that
    // still read back to the same values.
    EXPECT_EQ(encode_voice(v),
              "{\"version\":7,\"talker\":\"qwen-talker-0.6b-base-Q8_0.gguf\",\"ref_text\":"
              "\"Say \\\"hi\\\"\\\\\\n\\u0001 — ёж\",\"spk_emb\":[1.0,0.25,1e-7,-0.0,0.1,"
              "3.4028235e38,1e-45,-123.456],\"num_codebooks\":2,\"ref_t\":2,"
              "\"codes\":[0,-1,2147483647,-2147483648]}");
}

TEST_F(VoiceFile, ReaderRefusals) {
    // Closes the object with good values, so a case can spoil an earlier member. Cases about these
    // three members write their own ending.
    const std::string ok_tail = "\"num_codebooks\":2,\"ref_t\":1,\"codes\":[1,2]}";
    struct Case {
        std::string text;
        std::string inner;  // the message under "parse {path}"
    };
    // Besides records the reader refuses, there are texts that are not valid JSON: a raw 0xFF byte
    // inside a string, and an x after the closing brace. Both must end in the same kind of error.
    const Case cases[] = {
        {"{\"version\":1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[],\"num_codebooks\":2,"
         "\"codes\":[]}",
         "missing field `ref_t`"},
        {"{\"version\":1,\"talker\":\"t\",\"talker\":\"u\",\"ref_text\":\"\",\"spk_emb\":[]," +
             ok_tail,
         "duplicate field `talker`"},
        {"[1,\"t\",\"x\",[1],2,1]", "struct Voice with 7 elements"},
        {"\"a voice\"", "struct Voice"},
        {"{\"version\":-1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[]," + ok_tail, "version"},
        {"{\"version\":1.5,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[]," + ok_tail,
         "version"},
        {"{\"version\":1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[null]," + ok_tail,
         "spk_emb"},
        {"{\"version\":1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[1e300]," + ok_tail,
         "spk_emb"},
        {"{\"version\":1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[],\"num_codebooks\":2,"
         "\"ref_t\":1,\"codes\":[2147483648]}",
         "codes"},
        {"{\"version\":1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[],\"num_codebooks\":2,"
         "\"ref_t\":1.0,\"codes\":[]}",
         "ref_t"},
        {"{\"version\":1,\"talker\":5,\"ref_text\":\"\",\"spk_emb\":[]," + ok_tail, "talker"},
        {"{\"version\":1,\"talker\":\"\xff\",\"ref_text\":\"\",\"spk_emb\":[]," + ok_tail, ""},
        {"{\"version\":1,\"talker\":\"t\",\"ref_text\":\"\",\"spk_emb\":[]," + ok_tail + "x", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto v = load_text(c.text);
        ASSERT_FALSE(v) << c.text;
        // Guards the access to messages()[1] below. The first entry names the file, and the second
        // gives the cause.
        ASSERT_GE(v.error().messages().size(), 2u) << c.text;
        EXPECT_EQ(v.error().message(), "parse " + path.string()) << c.text;
        // Part of the message is enough here, since ReaderAnswersExactly compares the full
        // wording.
        EXPECT_NE(v.error().messages()[1].find(c.inner), std::string::npos)
            << c.text << ": " << v.error().chain();
    }
}

TEST_F(VoiceFile, NonFiniteEmbeddingIsWrittenAsNullAndCannotBeRead) {
    Voice v = sample_voice();
    // JSON has no number for NaN or infinity. Saving still succeeds and writes null in their
    // place, which the reader refuses as "expected a number", so a successful save does not
    // promise that the file can be loaded.
    v.spk_emb = {1.0f, std::nanf(""), INFINITY};
    ASSERT_TRUE(v.save(path));
    EXPECT_NE(read_file(path)->find("[1.0,null,null]"), std::string::npos);
    EXPECT_FALSE(Voice::load(path));
}

TEST_F(VoiceFile, InputOutputErrorsNameThePath) {
    auto missing = Voice::load(dir / "none.json");
    ASSERT_FALSE(missing);
    // A failed read is told apart from a failed parse by the first word of the outer message. The
    // second message is the cause beneath it.
    EXPECT_EQ(missing.error().message(), "read " + (dir / "none.json").string());
    EXPECT_EQ(missing.error().messages().size(), 2u);

    // The folder is never created, and save does not make it, so the write fails. The error names
    // the full target path.
    fs::path nowhere = dir / "no-such-folder" / "voice.json";
    auto saved = sample_voice().save(nowhere);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "write " + nowhere.string());
}

}  // namespace
}  // namespace quenlo
