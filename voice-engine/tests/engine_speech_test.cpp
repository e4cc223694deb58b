// The binding on our real speech library, the stand-in models written at build time and the
// watermark generator: a voice made from an espeak-ng recording speaks in every language.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "voice-engine/engine.h"
#include "base/tests/signal_measures.h"
#include "voice-engine/tests/speech_fixture.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The process id in the name keeps test runs that overlap on one machine from writing over each
// other's files.
fs::path scratch(const std::string& name) {
    return fs::temp_directory_path() / ("engine_speech_" + std::to_string(getpid()) + "_" + name);
}

// A recording made by espeak-ng in its voice `voice`, at 24 kHz.
std::vector<float> recording(const std::string& voice) {
    auto speech = espeak_recording(voice, kRecordingTranscript, scratch(voice + ".wav"));
    // A function that returns a value cannot use ASSERT, so a failed recording is only noted here
    // and an empty vector goes back to the caller.
    EXPECT_TRUE(speech) << speech.error().chain();
    return speech ? std::move(*speech) : std::vector<float>();
}

// Loading the models and extracting a voice happen once for the whole suite. The tests share both
// through `engine()` and `voice()`, which hand out const references, so no test can change what
// the next one sees.
class EngineSpeech : public ::testing::Test {
  protected:
    // The engine has to come first because it extracts the voice. A failed ASSERT leaves this
    // function at once with the later pointer still null, which the deletes in `TearDownTestSuite`
    // accept.
    static void SetUpTestSuite() {
        const Language all[] = {Language::En, Language::Es, Language::De, Language::Fr,
                                Language::Pt, Language::It, Language::Ja, Language::Ru};
        auto e = load_speech_engine(all);
        ASSERT_TRUE(e) << e.error().chain();
        // Held through a plain pointer so that the models are released in `TearDownTestSuite`, not
        // during static destruction after main.
        engine_ = new std::shared_ptr<const Engine>(*e);
        // The transcript must be the text spoken in the recording, since the voice keeps it as
        // `ref_text` beside the codes taken from the audio.
        auto v = (*e)->extract_voice(recording("en+m3"), kRecordingTranscript);
        ASSERT_TRUE(v) << v.error().chain();
        voice_ = new Voice(std::move(*v));
    }
    static void TearDownTestSuite() {
        delete voice_;
        delete engine_;
    }
    const Engine& engine() { return **engine_; }
    const Voice& voice() { return *voice_; }

    // What one `speak` call produced. `samples` joins the chunks in order, and `calls` equals
    // `chunks.size()`.
    struct Take {
        Result<bool> result = true;
        std::vector<float> samples;
        std::size_t calls = 0;
        std::vector<std::size_t> chunks;  // samples per sink call
    };
    // Runs one synthesis to its end. The sink accepts every chunk and the cancel flag is local and
    // stays false, so neither can be the cause of a false result. The samples are copied out of
    // the span inside the sink, so nothing depends on the buffer after the call returns.
    Take speak(std::string_view text, Language hint, const Voice& v) {
        Take t;
        std::atomic<bool> cancel{false};
        t.result = engine().synthesize(text, hint, v, cancel, [&](std::span<const float> s) {
            ++t.calls;
            t.chunks.push_back(s.size());
            t.samples.insert(t.samples.end(), s.begin(), s.end());
            return true;
        });
        return t;
    }

    static std::shared_ptr<const Engine>* engine_;
    static Voice* voice_;
};
std::shared_ptr<const Engine>* EngineSpeech::engine_ = nullptr;
Voice* EngineSpeech::voice_ = nullptr;

TEST_F(EngineSpeech, LoadsTheGeneratedModels) {
    EXPECT_EQ(engine().name(), "qwen-talker-0.6b-base-Q8_0.gguf");
    ASSERT_NE(engine().watermarker(), nullptr);
    // This file can be loaded, but its model type is wrong for cloning, so the refusal comes from
    // the type check and names the file and the type it found.
    auto custom =
        Engine::load(fs::path(QUENLO_TEST_MODELS_DIR) / "qwen-talker-0.6b-customvoice-Q8_0.gguf",
                     kTokenizerModel, kGeneratorModel);
    ASSERT_FALSE(custom);
    EXPECT_EQ(custom.error().message(),
              "qwen-talker-0.6b-customvoice-Q8_0.gguf is a 'custom_voice' model; voice cloning "
              "needs a 'base' model");
    // Only the start of the message is compared; the text after it is left open.
    auto missing = Engine::load(kModelsDir / "none.gguf", kTokenizerModel, kGeneratorModel);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("failed to load model: talker model "))
        << missing.error().message();
}

TEST_F(EngineSpeech, ExtractedVoiceSurvivesTheFile) {
    EXPECT_EQ(voice().talker, engine().name());
    EXPECT_EQ(voice().ref_text, kRecordingTranscript);
    EXPECT_EQ(voice().spk_emb.size(), 40u);
    EXPECT_EQ(voice().num_codebooks, 16);
    EXPECT_GT(voice().ref_t, 50);
    // Codes are stored as 16 values for each of the `ref_t` frames, so a length that is not
    // exactly `ref_t` * 16 would mean a torn reference.
    EXPECT_EQ(voice().codes.size(), static_cast<std::size_t>(voice().ref_t) * 16);

    fs::path file = scratch("voice.json");
    ASSERT_TRUE(voice().save(file));
    auto back = Voice::load(file);
    // Removed before `back` is checked, so a failed load does not leave the file behind.
    fs::remove(file);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, voice());

    // Two seconds of zeros at 24 kHz must give an error, not a voice with a meaningless embedding.
    auto silent = engine().extract_voice(std::vector<float>(48000, 0.0f), "nothing");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "voice extraction failed: the recording is silent");
}

TEST_F(EngineSpeech, SpeaksEveryLanguageAt24kHz) {
    struct Case {
        Language lang;
        const char* text;
    };
    const Case cases[] = {
        {Language::En, "Good morning, this is a test of the speech engine."},
        {Language::Es, "Buenos días, esta es una prueba del motor de voz."},
        {Language::De, "Guten Morgen, dies ist ein Test der Sprachausgabe."},
        {Language::Fr, "Bonjour, ceci est un essai du moteur de synthèse, à 9 heures."},
        {Language::Pt, "Bom dia, este é um teste do motor de voz em 2024."},
        {Language::It, "Buongiorno, questa è una prova del motore vocale."},
        {Language::Ja, "おはようございます。これは音声合成のテストです。今日はいい天気ですね。"},
        {Language::Ru, "Доброе утро, это проверка синтеза речи в 10 часов."},
    };
    // The loop speaks with a voice that has been through a file, so a loss in saving or loading
    // would show in synthesis as well as in a comparison. The lambda writes the file and returns
    // its path to `Voice::load`.
    auto loaded = Voice::load([&] {
        fs::path f = scratch("every.json");
        EXPECT_TRUE(voice().save(f));
        return f;
    }());
    ASSERT_TRUE(loaded);
    for (const Case& c : cases) {
        Take t = speak(c.text, c.lang, *loaded);
        ASSERT_TRUE(t.result) << c.text << ": " << t.result.error().chain();
        EXPECT_TRUE(*t.result) << c.text;
        // Streamed: the first sound at once, then chunks of four 80 ms frames at 24 kHz; at least
        // a second of speech.
        EXPECT_GT(t.calls, 1u) << c.text;
        EXPECT_GT(t.samples.size(), static_cast<std::size_t>(kSpeechRate)) << c.text;
        EXPECT_GT(rms(t.samples), 0.02) << c.text;
        // The first and last chunks are left out because they may have other lengths; those
        // between must hold 4 * 1920 = 7680 samples, or 320 ms. Writing `i + 1 < size()` also
        // avoids the unsigned wrap that `size() - 1` would give for an empty list.
        for (std::size_t i = 1; i + 1 < t.chunks.size(); ++i)
            ASSERT_EQ(t.chunks[i], 4u * 1920u) << c.text;
    }
    fs::remove(scratch("every.json"));

    // A short text is judged and then heard whole.
    Take hello = speak("Hello.", Language::En, voice());
    ASSERT_TRUE(hello.result);
    EXPECT_EQ(hello.calls, 1u);
    EXPECT_GT(rms(hello.samples), 0.02);

    // The loaded generator marks the speech without changing its length.
    auto marked = watermark_clip(engine().watermarker(), hello.samples);
    ASSERT_TRUE(marked) << marked.error().chain();
    EXPECT_EQ(marked->size(), hello.samples.size());
}

TEST_F(EngineSpeech, VoicesFromDifferentRecordingsDiffer) {
    auto other = engine().extract_voice(recording("en+f4"), kRecordingTranscript);
    ASSERT_TRUE(other);
    const char text[] = "Two people can say the very same words and still sound different.";
    Take a = speak(text, Language::En, voice());
    Take b = speak(text, Language::En, *other);
    ASSERT_TRUE(a.result && b.result);
    // New voices are extracted from the synthesized speech, so the comparison is of what a
    // listener would hear and not of the two reference recordings. Only the embeddings are needed,
    // hence the empty transcript.
    auto va = engine().extract_voice(a.samples, "");
    auto vb = engine().extract_voice(b.samples, "");
    ASSERT_TRUE(va && vb);
    // The pitch slot: the second voice speaks clearly higher.
    EXPECT_GT(vb->spk_emb[0] - va->spk_emb[0], 0.3);
}

TEST_F(EngineSpeech, LongTextIsBoundedAndCancelStops) {
    // The sentence has 44 characters, so the text ends at 100,012, far more than the frame limit
    // lets the engine speak.
    std::string huge;
    while (huge.size() < 100000) huge += "A rather long sentence that goes on and on. ";
    Take t = speak(huge, Language::En, voice());
    ASSERT_TRUE(t.result) << t.result.error().chain();
    EXPECT_TRUE(*t.result);
    EXPECT_GT(t.samples.size(), 0u);
    // 2048 frames of 1920 samples are 3,932,160 samples, about 164 seconds. Reaching the limit
    // counts as a normal end, so the result above is still true.
    EXPECT_LE(t.samples.size(), 2048u * 1920u);  // the library's default frame limit

    // The sink sets the flag and still returns true, so only the flag can end this call, and the
    // result is false without being an error.
    std::atomic<bool> cancel{false};
    std::size_t heard = 0;
    auto r =
        engine().synthesize(huge, Language::En, voice(), cancel, [&](std::span<const float> s) {
            heard += s.size();
            cancel = true;
            return true;
        });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_LT(heard, 4u * 1920u);  // the first chunk only

    // No text is a success with nothing to hear: true, because nobody stopped it, and no sink
    // call.
    Take empty = speak("", Language::None, voice());
    ASSERT_TRUE(empty.result);
    EXPECT_TRUE(*empty.result);
    EXPECT_EQ(empty.calls, 0u);
}

TEST_F(EngineSpeech, FourThreadsShareTheEngine) {
    const char* texts[] = {"The first thread reads this sentence aloud for us.",
                           "La segunda hebra lee esta frase en voz alta.",
                           "Der dritte Faden liest diesen Satz laut vor.",
                           "Le quatrième fil lit cette phrase à voix haute."};
    // Sized before the threads start, so each one writes its own slot and the vector never
    // reallocates under them.
    std::vector<Take> got(4);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while the threads run. Each `speak` has
    // its own cancel flag and sink, which leaves the engine and the voice as the shared objects.
    // No hint is given, so the language must come from the text.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { got[i] = speak(texts[i], Language::None, voice()); });
    for (std::thread& t : threads) t.join();
    // Read only after all threads are joined, which also keeps the test assertions on the main
    // thread.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(got[i].result) << texts[i];
        EXPECT_TRUE(*got[i].result);
        EXPECT_GT(rms(got[i].samples), 0.02) << texts[i];
    }
}

}  // namespace
}  // namespace quenlo
