// The binding's policies against the scripted speech library: what it passes, in which order, and
// what it makes of the library's answers.
#include "voice-engine/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qwen_fake.h"
#include "base/utf.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// The generator has to be a real file, because `Engine::load` reads it before it calls the
// library: a missing one fails with no `qt_init` at all.
const fs::path kModels = QUENLO_MODELS_DIR;
const fs::path kTalker = "/models/qwen-talker-0.6b-base-Q8_0.gguf";
const fs::path kTokenizer = "/models/qwen-tokenizer-12hz-F32.gguf";
const fs::path kGenerator = kModels / "audioseal-16bit-generator.onnx";
// The file name part of `kTalker`. The engine takes it as its name, and a voice must carry the
// same name to be accepted.
constexpr std::string_view kName = "qwen-talker-0.6b-base-Q8_0.gguf";

// 40 characters: the streaming path.
constexpr std::string_view kLong = "The weather is lovely today in the park.";

// A chunk is a sample count and a level. At 24 kHz a 50 ms window is 1,200 samples, so 4,800
// samples are just enough for a short text's take to be accepted.
constexpr qt_fake_chunk kSpeech{4800, 0.1f};  // four 50 ms windows of speech
constexpr qt_fake_chunk kSilence{4800, 0.0f};

// `n` counts copies, not bytes: 29 copies of "é" are 29 characters in 58 bytes. Zero or less gives
// an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Queues `repeat` equal takes, each with its chunks and the code and error text it ends with.
// Later pushes line up behind earlier ones, and each synthesis call uses up one take, so three
// silent takes followed by a spoken one script four attempts.
void push(std::initializer_list<qt_fake_chunk> chunks, int repeat = 1, int result = QT_OK,
          const char* error = nullptr) {
    std::vector<qt_fake_chunk> v(chunks);
    qt_fake_push_takes(v.data(), static_cast<std::int32_t>(v.size()), result, error, repeat);
}

// Gives the record of call `i`, counted from zero since the last reset. If there was no such call
// the test is marked failed and an empty record is returned, so the caller's reference stays valid
// and its remaining checks can run.
const qt_fake_synth_record& synth(int i) {
    const qt_fake_synth_record* r = qt_fake_synth_at(i);
    EXPECT_NE(r, nullptr) << "no synthesis call " << i;
    static const qt_fake_synth_record kNone{};
    return r != nullptr ? *r : kNone;
}

// Collects what the sink hears.
struct Heard {
    std::vector<std::size_t> calls;  // samples per sink call
    std::size_t samples = 0;
    // The sink holds a pointer to this object, so the `Heard` must stay alive and in place while a
    // call uses it. It accepts everything; tests of refusal write their own sink.
    SpeechSink sink() {
        return [this](std::span<const float> s) {
            calls.push_back(s.size());
            samples += s.size();
            return true;
        };
    }
};

// Each test starts from a scripted library without history, a loaded engine and a voice that fits
// it. A test then breaks a single condition by changing `voice`, `cancel` or the script, so a
// different outcome can be put down to that change.
class EngineFake : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before the load, so that the fixture's own `qt_init` is record 0 and the call
        // counts start from zero.
        qt_fake_reset();
        const Language all[] = {Language::En, Language::Es, Language::De, Language::Fr,
                                Language::Pt, Language::It, Language::Ja, Language::Ru};
        set_languages(all, Language::En);
        auto e = Engine::load(kTalker, kTokenizer, kGenerator);
        ASSERT_TRUE(e) << e.error().chain();
        engine = *e;
        voice.talker = std::string(kName);
        voice.ref_text = "A reference transcript.";
        voice.spk_emb = {0.5f, -1.25f, 3.0f};
        voice.num_codebooks = 16;
        // Two frames of 16 codebooks need 32 codes, the size set below. The values 0 to 31 are all
        // different, so a shifted or shortened copy would be noticed.
        voice.ref_t = 2;
        voice.codes.resize(32);
        for (std::size_t i = 0; i < voice.codes.size(); ++i) voice.codes[i] = static_cast<int>(i);
    }
    // The fixture's engine is dropped before the count, so an engine still alive at that point is
    // a leak. The language set is not part of the fixture and would outlast it, so it is put back
    // for later tests.
    void TearDown() override {
        engine.reset();
        EXPECT_EQ(qt_fake_live_engines(), 0);
        set_languages({}, Language::En);
    }

    // Uses the fixture's voice and cancel flag as they are at the time of the call, so a flag set
    // by an earlier call also ends the next one unless it is cleared.
    Result<bool> say(std::string_view text, Language hint, Heard& heard) {
        return engine->synthesize(text, hint, voice, cancel, heard.sink());
    }

    std::shared_ptr<const Engine> engine;
    Voice voice;
    std::atomic<bool> cancel{false};
};

// Checks the bytes from `from` up to but not including `to`. The library's defaults carry the fill
// byte in fields that mean nothing to the binding, so a byte that still has it was not written. An
// empty range passes.
bool is_fill(const void* record, std::size_t from, std::size_t to) {
    const auto* b = static_cast<const unsigned char*>(record);
    for (std::size_t i = from; i < to; ++i)
        if (b[i] != QT_FAKE_FILL) return false;
    return true;
}

TEST_F(EngineFake, LoadPassesThePathsAndNoExtraText) {
    EXPECT_EQ(engine->name(), kName);
    EXPECT_NE(engine->watermarker(), nullptr);
    ASSERT_EQ(qt_fake_init_count(), 1);
    const qt_fake_init_record& r = *qt_fake_init_at(0);
    EXPECT_STREQ(r.talker_path, kTalker.c_str());
    EXPECT_STREQ(r.tokenizer_path, kTokenizer.c_str());
    EXPECT_EQ(r.params.extra, nullptr);  // the default is overwritten with null
    // Bytes 0x00 to 0x07 and 0x18 to 0x27 must come through untouched, which shows that load
    // starts from the library's defaults and not from a zeroed record.
    EXPECT_TRUE(is_fill(&r.params, 0, 8));
    EXPECT_TRUE(is_fill(&r.params, 0x18, 0x28));
    EXPECT_EQ(qt_fake_calls("qt_init_default_params"), 1);

    auto with_extra = Engine::load(kTalker, kTokenizer, kGenerator, "speaker=eric");
    ASSERT_TRUE(with_extra);
    // Record 1, since the fixture's own load was record 0.
    EXPECT_STREQ(qt_fake_init_at(1)->extra, "speaker=eric");
    // A path that ends in a slash has no file name part, so the engine's name is empty and the
    // load still succeeds.
    auto no_name = Engine::load("/models/", kTokenizer, kGenerator);
    ASSERT_TRUE(no_name);
    EXPECT_EQ((*no_name)->name(), "");
}

TEST_F(EngineFake, LoadFailuresLeaveNothingBehind) {
    // The fixture's engine would count as one live engine and one `qt_init` in every row, so it
    // goes first and the counters are cleared after it.
    engine.reset();
    qt_fake_reset();
    using namespace std::string_literals;
    // `inits` tells the two kinds of failure apart: 0 when the binding refuses before it calls the
    // library, 1 when it acts on the library's answer. An empty `init_error` lets `qt_init`
    // succeed.
    struct Case {
        const char* what;
        fs::path talker, tokenizer, generator;
        std::optional<std::string> extra;
        std::string model_type, init_error;
        bool null_last_error;
        std::vector<std::string> chain;
        int inits;
    };
    // The NUL rows need the `s` suffix: a plain literal would end at the NUL and pass as an
    // ordinary shorter path. In the row with a null last error, the message ends after the colon,
    // so the missing text is treated as empty.
    const Case cases[] = {
        {"missing watermark model",
         kTalker,
         kTokenizer,
         kModels / "missing.onnx",
         {},
         "base",
         "",
         false,
         {"load the watermark model " + (kModels / "missing.onnx").string()},
         0},
        {"NUL in talker path",
         fs::path("/models/a\0b.gguf"s),
         kTokenizer,
         kGenerator,
         {},
         "base",
         "",
         false,
         {"string contains a NUL byte"},
         0},
        {"NUL in tokenizer path",
         kTalker,
         fs::path("/m/t\0.gguf"s),
         kGenerator,
         {},
         "base",
         "",
         false,
         {"string contains a NUL byte"},
         0},
        {"NUL in extra text",
         kTalker,
         kTokenizer,
         kGenerator,
         "a\0b"s,
         "base",
         "",
         false,
         {"string contains a NUL byte"},
         0},
        {"library refuses",
         kTalker,
         kTokenizer,
         kGenerator,
         {},
         "base",
         "no such file",
         false,
         {"failed to load model: no such file"},
         1},
        {"null last error",
         kTalker,
         kTokenizer,
         kGenerator,
         {},
         "base",
         "x",
         true,
         {"failed to load model: "},
         1},
        {"not a base model",
         "/m/custom.gguf",
         kTokenizer,
         kGenerator,
         {},
         "custom_voice",
         "",
         false,
         {"custom.gguf is a 'custom_voice' model; voice cloning needs a 'base' model"},
         1},
    };
    for (const Case& c : cases) {
        qt_fake_reset();
        qt_fake_set_model_type(c.model_type.c_str());
        qt_fake_set_init_error(c.init_error.empty() ? nullptr : c.init_error.c_str());
        qt_fake_set_null_last_error(c.null_last_error);
        // The view carries its length, so a NUL inside the extra text reaches the check. It points
        // into the row, which outlives the call.
        auto e = Engine::load(c.talker, c.tokenizer, c.generator,
                              c.extra ? std::optional<std::string_view>(*c.extra) : std::nullopt);
        ASSERT_FALSE(e) << c.what;
        EXPECT_EQ(e.error().messages().front(), c.chain.front()) << c.what;
        EXPECT_EQ(qt_fake_calls("qt_init"), c.inits) << c.what;
        // This matters most in the "not a base model" row: there `qt_init` succeeded, so load has
        // to free the library's engine itself before it returns the error.
        EXPECT_EQ(qt_fake_live_engines(), 0) << c.what;
    }
}

TEST_F(EngineFake, TheLastHolderFreesTheLibraryEngine) {
    // With two holders, dropping the first frees nothing; the second brings exactly one `qt_free`.
    auto copy = engine;
    engine.reset();
    EXPECT_EQ(qt_fake_calls("qt_free"), 0);
    copy.reset();
    EXPECT_EQ(qt_fake_calls("qt_free"), 1);
    EXPECT_EQ(qt_fake_calls("bad qt_free"), 0);
}

TEST_F(EngineFake, VoiceOfAnotherTalkerIsRefusedWithoutALibraryCall) {
    // Only the name is changed; the embedding and codes are still the valid ones of the fixture,
    // so the name alone decides.
    voice.talker = "qwen-talker-1.7b-base-Q8_0.gguf";
    Heard heard;
    auto r = say(kLong, Language::En, heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "voice was made with qwen-talker-1.7b-base-Q8_0.gguf but the loaded model is "
              "qwen-talker-0.6b-base-Q8_0.gguf");
    EXPECT_EQ(qt_fake_calls("qt_synthesize"), 0);
}

TEST_F(EngineFake, ShortTextThresholdCountsCharacters) {
    // 29 characters (58 bytes) take the retry path: five silent takes, nothing heard.
    push({kSilence}, 5);
    Heard heard;
    // Counted in bytes, this text would be 58 long, well past the threshold of 30, and would be
    // streamed.
    auto r = say(repeat("é", 29), Language::En, heard);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(qt_fake_synth_count(), 5);
    EXPECT_TRUE(heard.calls.empty());

    // 30 characters stream: one call, every chunk heard as it comes.
    qt_fake_reset();
    // Silence is enough here: a streamed text is not judged, so both chunks reach the sink and no
    // second attempt follows.
    push({kSilence, kSilence});
    Heard streamed;
    r = say(repeat("é", 30), Language::En, streamed);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(qt_fake_synth_count(), 1);
    EXPECT_EQ(streamed.calls, (std::vector<std::size_t>{4800, 4800}));
}

TEST_F(EngineFake, LanguageChoice) {
    const std::string spanish = "¿Dónde está la biblioteca? Quiero leer un libro esta tarde.";
    struct Case {
        std::string text;
        Language hint;
        Language default_language;
        const char* expect;
    };
    // The digit rows give detection nothing to work with, so the choice falls to the hint, then to
    // the default language, then to English when both are None. All texts have at least 30
    // characters, so they stream and each row makes exactly one call to inspect.
    const Case cases[] = {
        {spanish, Language::Fr, Language::En, "french"},  // the hint wins among es/fr/pt/it
        {spanish, Language::It, Language::En, "italian"},
        {spanish, Language::En, Language::En, "spanish"},  // otherwise detection wins
        {spanish, Language::None, Language::En, "spanish"},
        {"12345 67890 12345 67890 12345 67890", Language::Ja, Language::En, "japanese"},
        {"12345 67890 12345 67890 12345 67890", Language::None, Language::De, "german"},
        {"12345 67890 12345 67890 12345 67890", Language::None, Language::None, "english"},
        {"12345 67890 12345 67890 12345 67890", static_cast<Language>(9), Language::Ru,
         "russian"},  // a hint out of range counts as none
    };
    const Language all[] = {Language::En, Language::Es, Language::De, Language::Fr,
                            Language::Pt, Language::It, Language::Ja, Language::Ru};
    for (const Case& c : cases) {
        qt_fake_reset();
        // Set again in each row because the default language is part of what the row tests.
        set_languages(all, c.default_language);
        Heard heard;
        auto r = say(c.text, c.hint, heard);
        ASSERT_TRUE(r) << c.expect;
        ASSERT_EQ(qt_fake_synth_count(), 1) << c.expect;
        EXPECT_STREQ(synth(0).language, c.expect) << c.text;
    }
}

TEST_F(EngineFake, ShortTextRetriesInContextThenEmbeddingOnly) {
    push({kSilence}, 5);
    Heard heard;
    auto r = say("Hi there.", Language::En, heard);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    ASSERT_EQ(qt_fake_synth_count(), 5);
    // The first three attempts speak in context, with the transcript and the codes. The codes
    // pointer is the voice's own memory, not a copy, so the voice must stay alive and unchanged
    // during the call.
    for (int i = 0; i < 3; ++i) {
        const qt_fake_synth_record& s = synth(i);
        EXPECT_STREQ(s.ref_text, "A reference transcript.") << i;
        EXPECT_EQ(s.params.ref_codes, voice.codes.data()) << i;
        EXPECT_EQ(s.params.ref_frames, 2) << i;
        ASSERT_EQ(s.codes_count, 32);
        EXPECT_EQ(std::vector<int>(s.codes, s.codes + 32), voice.codes);
    }
    // The last two attempts leave the reference out. Pointers are compared, not contents, to show
    // that the library's defaults were kept and not replaced by null or an empty text.
    for (int i = 3; i < 5; ++i) {
        const qt_fake_synth_record& s = synth(i);
        EXPECT_EQ(s.params.ref_text, qt_fake_default_ref_text()) << i;
        EXPECT_EQ(s.params.ref_codes, qt_fake_default_codes()) << i;
        EXPECT_EQ(s.params.ref_frames, QT_FAKE_DEFAULT_REF_FRAMES) << i;
    }
    // The embedding goes along in both modes, so the speaker stays the same when the reference is
    // dropped.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::vector<float>(synth(i).embedding, synth(i).embedding + 3), voice.spk_emb);
        EXPECT_EQ(synth(i).params.speaker_embedding_length, 3);
    }
    EXPECT_TRUE(heard.calls.empty());
    // Each of the five takes is freed, the rejected ones included.
    EXPECT_EQ(qt_fake_calls("qt_audio_free"), 5);
}

TEST_F(EngineFake, ShortTextTakeIsJudgedWholeThenDeliveredOnce) {
    struct Case {
        std::vector<qt_fake_chunk> take;
        bool accepted;
    };
    // A take needs four windows of speech. 4,799 samples are three full windows and one of 1,199,
    // which still counts. The windows need not be adjacent: in the fourth row one comes before the
    // silence and the rest after it, and the 20,000 silent samples stay under the 24,000 that
    // would stop a short take.
    const Case cases[] = {
        {{{3600, 0.1f}}, false},               // three windows of speech
        {{{4799, 0.1f}}, true},                // four, the last one shorter
        {{{2400, 0.1f}, {2400, 0.1f}}, true},  // chunks joined into one take
        {{{1200, 0.1f}, {20000, 0.0f}, {3600, 0.1f}}, true},
        {{{4800, 0.015f}}, false},  // too quiet to count as speech
    };
    for (const Case& c : cases) {
        qt_fake_reset();
        // Five copies, one for each possible attempt: an accepted row uses only the first, a
        // rejected row uses them all.
        qt_fake_push_takes(c.take.data(), static_cast<int>(c.take.size()), QT_OK, nullptr, 5);
        Heard heard;
        auto r = say("Hi there.", Language::En, heard);
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
        std::size_t total = 0;
        // An accepted take arrives in a single sink call, so the two 2,400-sample chunks must be
        // heard as one of 4,800.
        for (const qt_fake_chunk& k : c.take) total += k.count;
        if (c.accepted) {
            EXPECT_EQ(qt_fake_synth_count(), 1) << total;
            EXPECT_EQ(heard.calls, std::vector<std::size_t>{total});
        } else {
            EXPECT_EQ(qt_fake_synth_count(), 5) << total;
            EXPECT_TRUE(heard.calls.empty());
        }
    }
    // Accepted on the fourth attempt, in embedding-only mode; the sink's answer is the result.
    qt_fake_reset();
    push({kSilence}, 3);
    push({kSpeech});
    // The sink counts the call and then returns `!refuse`, which is false. The fourth take is
    // good, so the false result can only be the sink's answer, and the refusal does not start a
    // fifth attempt.
    bool refuse = true;
    int calls = 0;
    auto r = engine->synthesize("Hi there.", Language::En, voice, cancel,
                                [&](std::span<const float>) { return ++calls, !refuse; });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(qt_fake_synth_count(), 4);
}

TEST_F(EngineFake, ShortTextErrorsAndStopsEndTheRetry) {
    // The second take holds enough speech to be accepted, but it ends with an error. The error
    // wins: nothing of the take is delivered and no third attempt is made.
    push({kSilence});
    push({kSpeech}, 1, QT_ERR_SYNTHESIS, "the model broke");
    Heard heard;
    auto r = say("Hi there.", Language::En, heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "synthesis failed (-3): the model broke");
    EXPECT_EQ(qt_fake_synth_count(), 2);
    EXPECT_TRUE(heard.calls.empty());

    qt_fake_reset();
    push({kSilence});
    // A stop reported by the library is not an error: the result is false and the remaining
    // attempts are dropped.
    push({kSpeech}, 1, QT_ERR_STOPPED);
    r = say("Hi there.", Language::En, heard);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(qt_fake_synth_count(), 2);
}

TEST_F(EngineFake, ShortTextWithoutSpeechStopsAfterOneSecond) {
    // Normalised text under 30 characters: 24,000 silent samples are allowed, the chunk beyond
    // them stops the take, which is then rejected.
    push({{12000, 0.0f}, {12000, 0.0f}, {12000, 0.0f}, {12000, 0.0f}}, 5);
    Heard heard;
    auto r = say("Hi there.", Language::En, heard);
    ASSERT_TRUE(r);
    // The take was stopped by the binding's own silence limit, so it counts as one rejected
    // attempt. Unlike a stop that comes from elsewhere, it does not make the result false or end
    // the retry.
    EXPECT_TRUE(*r);
    ASSERT_EQ(qt_fake_synth_count(), 5);
    // Two chunks of 12,000 samples reach 24,000 exactly and pass; the third goes over and is not
    // counted.
    EXPECT_EQ(synth(0).chunks, 2);
    EXPECT_EQ(synth(0).result, QT_ERR_STOPPED);
    EXPECT_TRUE(heard.calls.empty());

    // A long text is not held to that: all its silence is delivered.
    qt_fake_reset();
    // 36,000 silent samples, more than a short text may have, and every one is delivered.
    push({{12000, 0.0f}, {12000, 0.0f}, {12000, 0.0f}});
    Heard streamed;
    r = say(kLong, Language::En, streamed);
    ASSERT_TRUE(r);
    EXPECT_EQ(streamed.samples, 36000u);
}

TEST_F(EngineFake, SilenceGuardDropsTheChunkThatExceedsIt) {
    // After speech, 3 x 9,600 silent samples make exactly 28,800, which is allowed; the fourth
    // silent chunk exceeds it and is not delivered.
    push({kSpeech, {9600, 0.0f}, {9600, 0.0f}, {9600, 0.0f}, {9600, 0.0f}, kSpeech});
    Heard heard;
    auto r = say(kLong, Language::En, heard);
    ASSERT_TRUE(r);
    // Cutting off trailing silence is a normal end of speech, so the result stays true even though
    // the library reports a stop. The speech queued after the silence is never heard.
    EXPECT_TRUE(*r);
    EXPECT_EQ(heard.calls, (std::vector<std::size_t>{4800, 9600, 9600, 9600}));
    EXPECT_EQ(synth(0).result, QT_ERR_STOPPED);

    // Silence before any speech does not count.
    qt_fake_reset();
    // 30,000 samples are more than the 28,800 allowed after speech, so this chunk would be dropped
    // if the guard were already counting.
    push({{30000, 0.0f}, kSpeech});
    Heard lead;
    r = say(kLong, Language::En, lead);
    ASSERT_TRUE(r);
    EXPECT_EQ(lead.calls, (std::vector<std::size_t>{30000, 4800}));
}

TEST_F(EngineFake, CancelAndRefusalGiveFalse) {
    push({kSpeech, kSpeech, kSpeech});
    int calls = 0;
    // The sink accepts the chunk and sets the flag, so the end of this call comes from the flag
    // and not from a refusal.
    auto r = engine->synthesize(kLong, Language::En, voice, cancel, [&](std::span<const float>) {
        ++calls;
        cancel = true;
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(synth(0).cancel_polls, 2);  // the fake's poll before its second chunk saw the flag

    qt_fake_reset();
    // The flag belongs to the fixture and is still set from the first half; left so, it would end
    // the next call and hide what the refusal does.
    cancel = false;
    push({kSpeech, kSpeech});
    r = engine->synthesize(kLong, Language::En, voice, cancel,
                           [](std::span<const float>) { return false; });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(synth(0).result, QT_ERR_STOPPED);
}

// A sink that throws stops the library at once and ends the call as an Error; nothing is
// rethrown. The short text's take is handed over outside the library, under the same rule.
TEST_F(EngineFake, SinkThatThrowsEndsTheCallAsAnError) {
    struct Case {
        std::string_view text;
        bool std_exception;
        std::string_view chain;
    };
    // An exception that is not a `std::exception` has no text to quote, so its message ends
    // without a colon.
    const Case cases[] = {
        {kLong, true, "the audio sink failed: sink"},
        {kLong, false, "the audio sink failed"},
        {"Hi there.", true, "the audio sink failed: sink"},
        {"Hi there.", false, "the audio sink failed"},
    };
    for (const Case& c : cases) {
        const std::string row = std::string(c.text) + (c.std_exception ? ", std" : ", other");
        qt_fake_reset();
        // Eight windows of speech, so the short text's first take is accepted and reaches the
        // sink. For the long text the sink throws on the first chunk, before the second.
        push({kSpeech, kSpeech});
        int calls = 0;
        // Starts as true so that a call which let the exception through would leave it unchanged
        // and fail the ASSERT below.
        Result<bool> r = true;
        EXPECT_NO_THROW(r = engine->synthesize(c.text, Language::En, voice, cancel,
                                               [&](std::span<const float>) -> bool {
                                                   ++calls;
                                                   if (c.std_exception)
                                                       throw std::runtime_error("sink");
                                                   throw 7;
                                               }))
            << row;
        ASSERT_FALSE(r) << row;
        EXPECT_EQ(r.error().chain(), c.chain) << row;
        EXPECT_EQ(calls, 1) << row;
        // The failure also ends the short text's retry: one attempt, although its sink never
        // returned an answer.
        EXPECT_EQ(qt_fake_synth_count(), 1) << row;
        // The streaming call is stopped by the sink; the short text's take was complete.
        EXPECT_EQ(synth(0).result, c.text == kLong ? QT_ERR_STOPPED : QT_OK) << row;
    }
}

TEST_F(EngineFake, FailureCodesAndTheOutputRecord) {
    // The code goes into the message as a number, so one that is given here without a name is
    // reported like the others. The output record is freed after a failure too.
    push({kSpeech}, 1, -2, "out of memory");
    Heard heard;
    auto r = say(kLong, Language::En, heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "synthesis failed (-2): out of memory");
    EXPECT_EQ(heard.calls, std::vector<std::size_t>{4800});  // delivered before the failure stays
    EXPECT_EQ(qt_fake_calls("qt_audio_free"), 1);
}

// The budget grows with the number of characters and starts at 25 frames for none. From 10 to 200
// English characters it rises by 2 frames each: 45 + 190 * 2 = 425. One character gives 28 and not
// 27, as the result is rounded up in float arithmetic. Japanese gets more for the same count, 82
// against 45. A huge count ends at the largest 32-bit value and does not overflow.
TEST(EngineBudget, FrameBudgetIn32BitFloats) {
    struct Case {
        std::size_t chars;
        Language lang;
        std::int32_t frames;
    };
    const Case cases[] = {
        {0, Language::En, 25},
        {1, Language::En, 28},
        {10, Language::En, 45},
        {10, Language::Ja, 82},
        {200, Language::En, 425},
        {200, Language::Ru, 425},
        {std::size_t(1) << 40, Language::En, 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_budget(c.chars, c.lang), c.frames) << c.chars;
}

TEST_F(EngineFake, FrameLimitIsLoweredNeverRaised) {
    // Six copies of 39 characters make 234, cut to 200 to match a row of the budget table. The
    // text is plain ASCII, so cutting by bytes cannot split a character.
    const std::string text200 = repeat("All work and no play makes a dull day. ", 6).substr(0, 200);
    ASSERT_EQ(char_count(text200), 200u);
    Heard heard;
    ASSERT_TRUE(say(text200, Language::En, heard));
    EXPECT_EQ(synth(0).params.max_frames, 425);

    qt_fake_reset();
    // Twelve characters take the retry path, so silent takes are queued for all five attempts; the
    // limit is read from the first.
    push({kSilence}, 5);
    ASSERT_TRUE(say("こんにちは、元気ですか。", Language::Ja, heard));  // 12 characters
    EXPECT_STREQ(synth(0).language, "japanese");
    EXPECT_EQ(synth(0).params.max_frames, frame_budget(12, Language::Ja));

    qt_fake_reset();
    // The text's budget is 425, but the library's own default of 300 is lower and stays: the
    // smaller of the two is sent.
    qt_fake_set_default_max_frames(300);
    ASSERT_TRUE(say(text200, Language::En, heard));
    EXPECT_EQ(synth(0).params.max_frames, 300);
}

TEST_F(EngineFake, TextIsNormalisedAndCountedAfterwards) {
    const std::string text = "Il y a 21 chats et 3 chiens dans la maison de ma grand-mère.";
    Heard heard;
    ASSERT_TRUE(say(text, Language::Fr, heard));
    const qt_fake_synth_record& s = synth(0);
    EXPECT_STREQ(s.language, "french");
    std::string sent = s.text;
    EXPECT_NE(sent.find("vingt"), std::string::npos) << sent;
    // The budget is worked out from the text that was sent, with its numbers spelled out. Counting
    // the original would give the longer spoken text too few frames.
    EXPECT_EQ(s.params.max_frames, frame_budget(char_count(sent), Language::Fr));
}

TEST_F(EngineFake, OnlyTheListedFieldsAreSet) {
    Heard heard;
    ASSERT_TRUE(say(kLong, Language::En, heard));
    const qt_fake_synth_record& s = synth(0);
    const QtTtsParams& p = s.params;
    EXPECT_STREQ(s.text, std::string(kLong).c_str());
    EXPECT_STREQ(s.language, "english");
    EXPECT_STREQ(s.ref_text, "A reference transcript.");
    // The library reads the embedding straight from the voice and, below, polls the caller's own
    // cancel flag through `cancel_user`; neither is copied, so both must outlive the call.
    EXPECT_EQ(p.speaker_embedding, voice.spk_emb.data());
    EXPECT_EQ(p.ref_frames, 2);
    EXPECT_NE(p.cancel, nullptr);
    EXPECT_EQ(p.cancel_user, &cancel);
    EXPECT_NE(p.audio, nullptr);
    // Everything else keeps the defaults' bytes.
    EXPECT_TRUE(is_fill(&p, 0x00, 0x08));
    // The ranges leave gaps for the fields that the binding writes. If it starts to set another
    // field inside one of them, that check fails and the range has to be split around the field.
    EXPECT_TRUE(is_fill(&p, 0x18, 0x38));
    EXPECT_TRUE(is_fill(&p, 0x40, 0x48));
    EXPECT_TRUE(is_fill(&p, 0x4c, 0x70));
    EXPECT_TRUE(is_fill(&p, 0x9c, 0xa0));
    EXPECT_TRUE(is_fill(&p, 0xac, 0xb0));
}

TEST_F(EngineFake, EmptyTranscriptMeansEmbeddingOnly) {
    // Without a transcript the codes are held back too, although the voice still has them: text
    // and codes are passed together or not at all.
    voice.ref_text = "";
    Heard heard;
    ASSERT_TRUE(say(kLong, Language::En, heard));
    EXPECT_EQ(synth(0).params.ref_text, qt_fake_default_ref_text());
    EXPECT_EQ(synth(0).params.ref_frames, QT_FAKE_DEFAULT_REF_FRAMES);
    EXPECT_EQ(synth(0).params.ref_codes, qt_fake_default_codes());

    // Codes that do not hold ref_t frames are not handed over either.
    voice.ref_text = "A reference transcript.";
    // Three frames would need 48 codes and the voice has 32. The reference is dropped as a whole,
    // not cut down to the two frames that would fit.
    voice.ref_t = 3;
    ASSERT_TRUE(say(kLong, Language::En, heard));
    // Record 1 is the second `say`; the library is not reset between them, and each long text
    // makes one call.
    EXPECT_EQ(synth(1).params.ref_frames, QT_FAKE_DEFAULT_REF_FRAMES);
}

TEST_F(EngineFake, NulInAnyTextIsRefusedBeforeTheLibrary) {
    using namespace std::string_literals;
    Heard heard;
    // The `s` suffix keeps the text after the NUL. This text is long enough to stream and the next
    // one takes the retry path, so both ways into the library are covered.
    auto r = say("Hello\0world, this is a long enough text."s, Language::En, heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "string contains a NUL byte");
    r = say("Short\0one"s, Language::En, heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "string contains a NUL byte");
    // The transcript is tested in embedding-only attempts too.
    voice.ref_text = "ref\0text"s;
    r = say(kLong, Language::En, heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "string contains a NUL byte");
    EXPECT_EQ(qt_fake_calls("qt_synthesize"), 0);
}

TEST_F(EngineFake, ExtractVoiceCopiesTheReference) {
    // The values include a negative and a very small one, which must arrive unchanged.
    const float emb[] = {0.25f, -3.5f, 1e-7f, 8.0f};
    std::vector<std::int32_t> codes(3 * 16);
    // 48 codes from 0 to 329 in steps of 7, all different, so a wrong order or offset in the copy
    // would show.
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int>(i * 7 % 2048);
    qt_fake_set_voice_ref(QT_OK, nullptr, emb, 4, codes.data(), 3, 16);
    std::vector<float> samples(48000, 0.1f);
    // The blanks and the newline around the transcript are trimmed before it is stored.
    auto v = engine->extract_voice(samples, "  Hello there.\n");
    ASSERT_TRUE(v) << v.error().chain();
    EXPECT_EQ(v->version, 1u);
    EXPECT_EQ(v->talker, kName);
    EXPECT_EQ(v->ref_text, "Hello there.");
    EXPECT_EQ(v->spk_emb, std::vector<float>(emb, emb + 4));
    EXPECT_EQ(v->num_codebooks, 16);
    EXPECT_EQ(v->ref_t, 3);
    EXPECT_EQ(v->codes, codes);
    EXPECT_EQ(qt_fake_extract_samples(), 48000);
    // The library's reference is freed once, after the binding has taken its own copies, so the
    // voice does not depend on it.
    EXPECT_EQ(qt_fake_calls("qt_voice_ref_free"), 1);

    // A failed extraction comes with null arrays and zero counts, so the status has to be checked
    // before any of them is read.
    qt_fake_set_voice_ref(QT_ERR_AUDIO, "the recording is silent", nullptr, 0, nullptr, 0, 0);
    auto bad = engine->extract_voice(samples, "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "voice extraction failed: the recording is silent");
}

TEST_F(EngineFake, LogMessagesGoToStandardErrorFromTheMinimumLevel) {
    // With a minimum of 2, level 1 is dropped and levels 2 and 3 are written. A null message
    // prints nothing, not even the prefix, and the invalid byte 0xff comes out as the UTF-8
    // replacement character.
    set_engine_log_level(2);
    EXPECT_EQ(qt_fake_log_user(), nullptr);
    ::testing::internal::CaptureStderr();
    qt_fake_log(1, "too quiet");
    qt_fake_log(2, "loaded");
    qt_fake_log(4, nullptr);
    qt_fake_log(3, "bad \xff byte");
    // Lowers the minimum below zero, so the message at level -3 passes, as -3 is above -5.
    set_engine_log_level(-5);
    qt_fake_log(-3, "negative levels compare signed");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[engine] loaded\n[engine] bad \xef\xbf\xbd byte\n"
              "[engine] negative levels compare signed\n");
    // The level is not tied to a fixture, so it is set to 2 again for the tests that follow.
    set_engine_log_level(2);
}

}  // namespace
}  // namespace quenlo
