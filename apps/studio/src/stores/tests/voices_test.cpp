/*
 * Runs the voice store on real files in a fresh test folder, with a fake speech library behind the
 * engine. The fixture lays out two presets, one with a recording and preview clips and one
 * without, and a retired id that points to the first. Tests then create, load, rename and delete
 * voices, or damage files by hand, and look at both the answers and what is left on disk. The fake
 * counts reference extractions, which tells a cached reference from one that was rebuilt. Changes
 * to the preset list are followed by opening a new store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "apps/studio/src/stores/voices.h"
#include "platform/qwen/qwen_fake.h"
#include "voice-engine/audio.h"
#include "voice-engine/engine.h"
#include "platform/system/files.h"
#include "base/tests/temp_dir.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const fs::path kGenerator = fs::path(QUENLO_MODELS_DIR) / "audioseal-16bit-generator.onnx";

// A quiet sine wave within -0.3 to 0.3, so every sample is a finite number. At 24000 samples a
// second, `tone(24000)` lasts one second.
std::vector<float> tone(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return s;
}

class VoiceStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        qt_fake_reset();
        // Static, so the arrays outlive this call in case the fake keeps the pointers. The 32
        // codes match the 2 by 16 passed with them.
        static const float emb[] = {0.25f, -0.5f};
        static const std::int32_t codes[32] = {};
        qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
        root_ = fresh_test_dir();
        data_ = root_ / "data";
        presets_ = root_ / "presets";
        fs::create_directories(presets_ / "voices");
        ASSERT_TRUE(write_wav(presets_ / "voices" / "ada.wav", tone(24000), 24000));
        // The doubled ending is deliberate: the German clip is found as `ada.de.mp3`, so both
        // `.mp3` endings must go before the language is put in.
        ASSERT_TRUE(write_file(presets_ / "voices" / "ada.mp3.mp3", "EN"));
        ASSERT_TRUE(write_file(presets_ / "voices" / "ada.de.mp3", "DE"));
        // `preset-bo` names a recording that is never written and has no preview, so it can be
        // listed but has no clip to play.
        write_presets(R"([
          {"id":"preset-ada","name":"Ada","summary":"calm","category":"Narration","gender":"female",
           "transcript":"Hello there.","audio":"ada.wav","preview":"ada.mp3.mp3"},
          {"id":"preset-bo","name":"Bo","summary":"s","category":"c","transcript":"Hi.","audio":"bo.wav"}])");
        ASSERT_TRUE(write_file(presets_ / "retired.json", R"({"preset-old": "preset-ada"})"));
    }
    void TearDown() override {
        engine_.reset();
        other_.reset();
        // The retired ids are process-wide and would otherwise leak into the next test.
        set_retired_preset_ids({});
    }
    void write_presets(std::string_view text) {
        ASSERT_TRUE(write_file(presets_ / "voices.json", text));
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns one. Tests that need fixed ids pass their own clock.
    VoiceStore open(Clock clock = system_clock()) {
        auto s = VoiceStore::open(data_, presets_, std::move(clock));
        EXPECT_TRUE(s) << s.error().chain();
        return std::move(*s);
    }
    // Loaded on first use and kept for the rest of the test, so repeated calls hand the store the
    // same engine.
    const Engine& engine() {
        if (!engine_)
            engine_ =
                *Engine::load("/m/qwen-talker-0.6b-base-Q8_0.gguf", "/m/tok.gguf", kGenerator);
        return *engine_;
    }
    // Differs from `engine()` only in the talker file. A stored reference records that file's
    // name, so switching engines makes it stale.
    const Engine& other_engine() {
        if (!other_) other_ = *Engine::load("/m/qwen-talker-next.gguf", "/m/tok.gguf", kGenerator);
        return *other_;
    }
    // Counts from the reset in `SetUp`, so each test starts at 0.
    static int extractions() { return qt_fake_calls("qt_extract_voice_ref"); }

    fs::path root_;
    fs::path data_;
    fs::path presets_;
    std::shared_ptr<const Engine> engine_, other_;
};

TEST_F(VoiceStoreTest, ListsUserVoicesThenPresets) {
    auto store = open();
    auto list = store.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "preset-ada");
    EXPECT_TRUE(list[0].builtin);
    auto made = store.create(engine(), "  Me  ", tone(48000), " My words. ", "own");
    ASSERT_TRUE(made) << made.error().chain();
    // Its `meta.json` is valid JSON but lacks required fields. The folder is passed over and the
    // list has three entries, not four.
    fs::create_directories(data_ / "voices" / "broken");
    ASSERT_TRUE(write_file(data_ / "voices" / "broken" / "meta.json", R"({"id":"broken"})"));
    list = store.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], made->meta);
    EXPECT_EQ(made->meta.name, "Me");
    EXPECT_EQ(made->meta.transcript, "My words.");
    EXPECT_EQ(made->meta.consent.kind, "own");
    for (const char* f : {"meta.json", "sample.wav", "voice.json"})
        EXPECT_TRUE(fs::exists(data_ / "voices" / made->meta.id / f)) << f;
    auto sample = decode_file(data_ / "voices" / made->meta.id / "sample.wav");
    ASSERT_TRUE(sample);
    // 48000 samples went in and 48000 come back at 24000 a second: the samples are stored at that
    // rate without resampling.
    EXPECT_EQ(sample->sample_rate, 24000u);
    EXPECT_EQ(sample->samples.size(), 48000u);
}

TEST_F(VoiceStoreTest, ConsentIsCheckedBeforeAnythingIsDone) {
    auto store = open();
    // The kind is matched exactly, so a capital letter fails. `designed` is what presets carry,
    // and a user's voice may not claim it.
    for (const char* kind : {"Own", "", "designed"}) {
        auto r = store.create(engine(), "x", tone(100), "t", kind);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "consent is required");
    }
    // No extraction and an empty folder show that the refusal comes before any costly work or
    // writing.
    EXPECT_EQ(extractions(), 0);
    EXPECT_TRUE(fs::is_empty(data_ / "voices"));
    auto r = store.create(engine(), "x", tone(100), "t", "permission");
    ASSERT_TRUE(r);
    EXPECT_EQ(store.meta(r->meta.id)->consent.kind, "permission");
}

TEST_F(VoiceStoreTest, DamagedSamplesAreRefusedBeforeAnythingIsWritten) {
    auto store = open();
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        auto samples = tone(48000);
        // Only one sample in the middle is bad, so checking just the ends would miss it.
        samples[24000] = bad;
        auto r = store.create(engine(), "x", samples, "t", "own");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "damaged audio (samples that are not numbers)") << bad;
        // The consent is still checked first.
        r = store.create(engine(), "x", samples, "t", "designed");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "consent is required");
    }
    EXPECT_EQ(extractions(), 0);
    EXPECT_TRUE(fs::is_empty(data_ / "voices"));
}

TEST_F(VoiceStoreTest, IdsNeverClashWithinASecond) {
    // With the clock standing still, both voices get the same starting id. The first takes suffix
    // 0000, and the second must move on to 0001 because that folder is taken.
    auto fixed = [] { return system_clock::time_point{seconds(1700000000) + nanoseconds(0)}; };
    auto store = open(fixed);
    auto a = store.create(engine(), "a", tone(100), "t", "own");
    auto b = store.create(engine(), "b", tone(100), "t", "own");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->meta.id, "v1700000000-0000");
    EXPECT_EQ(b->meta.id, "v1700000000-0001");
    EXPECT_EQ(store.meta(a->meta.id)->name, "a");
    // The expected suffix equals the upper and lower halves combined by XOR: 0x1234 ^ 0x5678 =
    // 0x444c.
    EXPECT_EQ(voice_id_suffix(0x12345678u), 0x444cu);
}

TEST_F(VoiceStoreTest, PresetReferenceIsCachedAndRebuiltWhenStale) {
    auto store = open();
    auto first = store.load_voice(engine(), "preset-ada");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(extractions(), 1);
    EXPECT_TRUE(fs::exists(data_ / "presets" / "preset-ada.json"));
    ASSERT_TRUE(store.load_voice(engine(), "preset-old"));  // retired id, same cache
    EXPECT_EQ(extractions(), 1);

    // The cached reference was made with another talker, so it is extracted again and the file is
    // overwritten, as the talker name read back shows.
    auto rebuilt = store.load_voice(other_engine(), "preset-ada");
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(extractions(), 2);
    EXPECT_EQ(Voice::load(data_ / "presets" / "preset-ada.json")->talker, "qwen-talker-next.gguf");

    write_presets(R"([{"id":"preset-ada","name":"Ada","summary":"s","category":"c",
                       "transcript":"  Hello there.\n","audio":"ada.wav"}])");
    ASSERT_TRUE(open().load_voice(other_engine(), "preset-ada"));
    EXPECT_EQ(extractions(), 2);  // only white space at the ends changed
    // The words themselves now differ from those the cached reference was made with, so it no
    // longer fits and the count rises to 3.
    write_presets(R"([{"id":"preset-ada","name":"Ada","summary":"s","category":"c",
                       "transcript":"Hello again.","audio":"ada.wav"}])");
    ASSERT_TRUE(open().load_voice(other_engine(), "preset-ada"));
    EXPECT_EQ(extractions(), 3);
}

TEST_F(VoiceStoreTest, UserReferenceIsRebuiltFromTheSample) {
    auto store = open();
    auto made = store.create(engine(), "me", tone(24000), "words", "own");
    ASSERT_TRUE(made);
    // `create` already did the one extraction and saved it, so loading with the same engine adds
    // none.
    ASSERT_TRUE(store.load_voice(engine(), made->meta.id));
    EXPECT_EQ(extractions(), 1);
    ASSERT_TRUE(store.load_voice(other_engine(), made->meta.id));
    EXPECT_EQ(extractions(), 2);
    // A damaged meta.json hides the voice from the list, but a fitting voice.json still serves.
    ASSERT_TRUE(write_file(data_ / "voices" / made->meta.id / "meta.json", "{"));
    EXPECT_EQ(store.user_voices().size(), 0u);
    EXPECT_TRUE(store.load_voice(other_engine(), made->meta.id));
    // `voice.json` now fits the other engine only. Serving this one would take a rebuild, which
    // fails while `meta.json` is damaged.
    EXPECT_FALSE(store.load_voice(engine(), made->meta.id));
}

TEST_F(VoiceStoreTest, ReadyMadeVoicesCannotBeChanged) {
    auto store = open();
    // Retired ids are resolved before the lookup, in `remove` as well, so an old id meets the same
    // refusal as the current one.
    EXPECT_EQ(store.meta("preset-old")->id, "preset-ada");
    EXPECT_EQ(store.remove("preset-old").error().message(), "Ready-made voices can't be deleted.");
    EXPECT_EQ(store.rename("preset-ada", "x").error().message(),
              "Ready-made voices can't be renamed.");
    EXPECT_EQ(store.meta("preset-zed").error().message(), "That voice isn't there any more.");
    EXPECT_EQ(store.preview("preset-zed", "en", root_).error().message(), "no preview");
    auto made = store.create(engine(), "me", tone(100), "t", "own");
    // The leading tab is trimmed and the control character dropped, leaving "New name": renaming
    // cleans names as creation does.
    auto renamed = store.rename(made->meta.id, "\tNew\x01 name");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(store.meta(made->meta.id)->name, "New name");
    ASSERT_TRUE(store.remove(made->meta.id));
    auto again = store.remove(made->meta.id);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("delete "));
    // An id becomes a folder name, so separators, dots, blanks, underscores and letters outside
    // ASCII are refused before a path is built.
    for (const char* bad : {"", "a.b", "a/b", "a\\b", "a b", "a_b", "é"})
        EXPECT_EQ(VoiceStore::voice_dir(data_, bad).error().message(), "bad voice id") << bad;
}

TEST_F(VoiceStoreTest, PreviewsFallBackToEnglish) {
    auto store = open();
    // This folder does not exist yet, and the first lookups must cope with that.
    auto languages = root_ / "languages";
    auto preview = [&](const char* lang) {
        auto r = store.preview("preset-ada", lang, languages);
        return r ? *r : "error: " + r.error().chain();
    };
    EXPECT_EQ(preview("en"), "EN");
    EXPECT_EQ(preview("de"), "DE");
    EXPECT_EQ(preview("fr"), "EN");
    // Text that is not a plain language code gets the English clip, not an error.
    EXPECT_EQ(preview("../../x"), "EN");
    fs::create_directories(languages / "voices-fr-1");
    ASSERT_TRUE(write_file(languages / "voices-fr-1" / "ada.fr.mp3", "FR"));
    // The same store finds the new clip, so language folders are looked up on each request and not
    // remembered from opening.
    EXPECT_EQ(preview("fr"), "FR");
    EXPECT_TRUE(store.has_builtin_previews("de"));
    // French exists only in the separate languages folder; this question concerns clips that ship
    // with the presets.
    EXPECT_FALSE(store.has_builtin_previews("fr"));
    EXPECT_EQ(store.preview("preset-bo", "en", languages).error().message(), "no preview");
    write_presets("[]");
    // The German clip is still on disk, but no preset refers to it any more.
    EXPECT_FALSE(open().has_builtin_previews("de"));
}

// The list says of each voice whether a preview can be asked for it: exactly the voices whose
// preview the store then finds (a user's voice and a ready-made one without a clip have none).
TEST_F(VoiceStoreTest, TheListSaysWhichVoicesHaveAPreview) {
    auto store = open();
    auto made = store.create(engine(), "me", tone(100), "t", "own");
    ASSERT_TRUE(made) << made.error().chain();
    std::vector<std::pair<std::string, bool>> flags;
    for (const ListedVoice& v : store.listed()) {
        flags.emplace_back(v.meta.id, v.preview);
        EXPECT_EQ(v.preview, store.preview(v.meta.id, "en", root_).has_value()) << v.meta.id;
        EXPECT_EQ(v.meta, *store.meta(v.meta.id));
    }
    // The loop only proves that flag and lookup agree, which would also hold if both always said
    // no. The spelled-out list fixes the values, and the order with the user's voices first.
    EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>>{
                         {made->meta.id, false}, {"preset-ada", true}, {"preset-bo", false}}));
    EXPECT_TRUE(store.has_preview("preset-old"));  // a retired id of a voice with a clip
}

TEST_F(VoiceStoreTest, OpeningRemovesOldHalfMadeVoiceFoldersOnly) {
    // Made before the half-finished folders exist, because opening a store is what cleans them up.
    auto made = open().create(engine(), "me", tone(100), "t", "own");
    ASSERT_TRUE(made);
    auto voices = data_ / "voices";
    // Crashes after the recording and the reference, before meta.json: one long ago, one now.
    for (const char* id : {"v1-0000", "v2-0000"}) {
        fs::create_directories(voices / id);
        ASSERT_TRUE(write_wav(voices / id / "sample.wav", tone(100), 24000));
        ASSERT_TRUE(made->voice.save(voices / id / "voice.json"));
    }
    auto then = fs::file_time_type::clock::now() - hours(1);
    // The finished voice is aged too, so its survival must come from having a `meta.json` and not
    // from being recent. `v2-0000` stays new, like a voice that is still being made.
    for (const auto& folder : {voices / "v1-0000", voices / made->meta.id}) {
        for (const auto& f : fs::directory_iterator(folder)) fs::last_write_time(f.path(), then);
        fs::last_write_time(folder, then);
    }

    auto store = open();
    EXPECT_FALSE(fs::exists(voices / "v1-0000"));
    EXPECT_TRUE(fs::exists(voices / "v2-0000" / "sample.wav"));
    ASSERT_EQ(store.user_voices().size(), 1u);
    EXPECT_EQ(store.user_voices()[0], made->meta);
}

TEST_F(VoiceStoreTest, FilesLinkedToADeviceAreRefused) {
    auto store = open();
    auto made = store.create(engine(), "me", tone(100), "t", "own");
    ASSERT_TRUE(made);
    auto dir = data_ / "voices" / made->meta.id;
    fs::rename(dir / "meta.json", dir / "meta.saved");
    // Reading `/dev/zero` never reaches an end, so the link must be refused and not read. The
    // voice then counts as absent.
    fs::create_symlink("/dev/zero", dir / "meta.json");
    EXPECT_TRUE(store.user_voices().empty());
    EXPECT_EQ(store.meta(made->meta.id).error().message(), "That voice isn't there any more.");
    fs::remove(dir / "meta.json");
    // The record has to be back in place, since making the reference again below depends on it.
    fs::rename(dir / "meta.saved", dir / "meta.json");

    // A reference that cannot be read is passed over and made again from the recording.
    fs::remove(dir / "voice.json");
    fs::create_symlink("/dev/zero", dir / "voice.json");
    ASSERT_TRUE(store.load_voice(engine(), made->meta.id));
    // One extraction from `create` and one from the rebuild. The preset adds two more below, its
    // first load and its own rebuild, which makes 4.
    EXPECT_EQ(extractions(), 2);
    ASSERT_TRUE(store.load_voice(engine(), "preset-ada"));
    fs::remove(data_ / "presets" / "preset-ada.json");
    fs::create_symlink("/dev/zero", data_ / "presets" / "preset-ada.json");
    ASSERT_TRUE(store.load_voice(engine(), "preset-ada"));
    EXPECT_EQ(extractions(), 4);
}

TEST_F(VoiceStoreTest, DamagedPresetsAndFailedWrites) {
    // An `id` that is a number spoils the whole list, yet the store still opens, just without
    // presets. A missing list has the same effect.
    write_presets("[{\"id\": 1}]");
    EXPECT_TRUE(open().presets().empty());
    fs::remove(presets_ / "voices.json");
    EXPECT_TRUE(open().list().empty());

    auto store = open();
    auto made = store.create(engine(), "me", tone(100), "t", "own");
    ASSERT_TRUE(made);
    auto dir = data_ / "voices" / made->meta.id;
    fs::remove(dir / "meta.json");
    fs::create_directories(dir / "meta.json" / "x");  // the rename over it must fail
    EXPECT_FALSE(VoiceStore::write_meta(data_, made->meta));
    // The record is written to `meta.tmp` first and then renamed into place. When the rename
    // fails, that file stays behind and whatever was at `meta.json` is untouched.
    EXPECT_TRUE(fs::exists(dir / "meta.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "meta.json"));
}

}  // namespace
}  // namespace quenlo
