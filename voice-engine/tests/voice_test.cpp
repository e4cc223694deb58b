// The Voice file: its exact bytes, the round trip and the reader's refusals.
#include "voice-engine/voice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/system/files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

class VoiceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("voice_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        path = dir / "voice.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    Result<Voice> load_text(std::string_view text) {
        EXPECT_TRUE(write_file(path, text));
        return Voice::load(path);
    }

    fs::path dir, path;
};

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
    for (std::size_t i = 0; i < v.spk_emb.size(); ++i)
        EXPECT_EQ(std::signbit(back->spk_emb[i]), std::signbit(v.spk_emb[i])) << i;

    Voice blank = v;
    blank.ref_text = "";
    ASSERT_TRUE(blank.save(path));
    EXPECT_EQ(Voice::load(path)->ref_text, "");
}

TEST_F(VoiceFile, SavingReplacesALongerFile) {
    ASSERT_TRUE(write_file(path, std::string(10000, 'x')));
    Voice v = sample_voice();
    ASSERT_TRUE(v.save(path));
    EXPECT_EQ(*read_file(path), encode_voice(v));
    EXPECT_EQ(*Voice::load(path), v);
}

TEST_F(VoiceFile, ReaderAcceptsOtherFormsOfTheSameRecord) {
    const std::string cases[] = {
        // Keys in another order, an unknown key, white space around the object.
        " {\"codes\":[1,2],\"ref_t\":1,\"extra\":{\"a\":[1]},\"num_codebooks\":2,"
        "\"spk_emb\":[1,2.5,1e-3],\"ref_text\":\"x\",\"talker\":\"t\",\"version\":7}\n",
        // The seven values in field order.
        "[1,\"t\",\"x\",[1,2.5,0.001],2,1,[1,2]]",
    };
    for (const std::string& text : cases) {
        auto v = load_text(text);
        ASSERT_TRUE(v) << text << ": " << v.error().chain();
        EXPECT_EQ(v->talker, "t");
        EXPECT_EQ(v->ref_text, "x");
        EXPECT_EQ(v->spk_emb, (std::vector<float>{1.0f, 2.5f, 0.001f}));
        EXPECT_EQ(v->num_codebooks, 2);
        EXPECT_EQ(v->ref_t, 1);
        EXPECT_EQ(v->codes, (std::vector<std::int32_t>{1, 2}));
    }
}

TEST_F(VoiceFile, ReaderRefusals) {
    const std::string ok_tail = "\"num_codebooks\":2,\"ref_t\":1,\"codes\":[1,2]}";
    struct Case {
        std::string text;
        std::string inner;  // the message under "parse {path}"
    };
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
        ASSERT_GE(v.error().messages().size(), 2u) << c.text;
        EXPECT_EQ(v.error().message(), "parse " + path.string()) << c.text;
        EXPECT_NE(v.error().messages()[1].find(c.inner), std::string::npos)
            << c.text << ": " << v.error().chain();
    }
}

TEST_F(VoiceFile, NonFiniteEmbeddingIsWrittenAsNullAndCannotBeRead) {
    Voice v = sample_voice();
    v.spk_emb = {1.0f, std::nanf(""), INFINITY};
    ASSERT_TRUE(v.save(path));
    EXPECT_NE(read_file(path)->find("[1.0,null,null]"), std::string::npos);
    EXPECT_FALSE(Voice::load(path));
}

TEST_F(VoiceFile, InputOutputErrorsNameThePath) {
    auto missing = Voice::load(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "read " + (dir / "none.json").string());
    EXPECT_EQ(missing.error().messages().size(), 2u);

    fs::path nowhere = dir / "no-such-folder" / "voice.json";
    auto saved = sample_voice().save(nowhere);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "write " + nowhere.string());
}

}  // namespace
}  // namespace quenlo
