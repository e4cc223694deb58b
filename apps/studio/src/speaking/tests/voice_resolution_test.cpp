/*
 * Checks how a voice is found by name, loaded through the cache and named for display, and how the
 * speech settings are read. The matcher is tested on plain lists; the other tests run on an app
 * with a real voice library in its data folder and a scripted engine. Voices are made in the
 * library first, then asked for through `voice_for_id` under a chosen engine state. Snapshots of
 * the cache taken before and after show whether a call stored anything.
 */
#include "apps/studio/src/speaking/voice_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/qwen/qwen_fake.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

VoiceMeta voice(std::string id, std::string name, bool builtin) {
    VoiceMeta meta;
    meta.id = std::move(id);
    meta.name = std::move(name);
    meta.builtin = builtin;
    return meta;
}
// Differs from `ready_made` in the `builtin` flag alone, which decides whether the part of the id
// after "preset-" can match.
VoiceMeta user_voice(std::string id, std::string name) {
    return voice(std::move(id), std::move(name), false);
}
VoiceMeta ready_made(std::string id, std::string name) {
    return voice(std::move(id), std::move(name), true);
}

TEST(FindVoice, EachVoiceIsTriedByIdNameAndPresetSuffixInListOrder) {
    const std::vector<VoiceMeta> voices = {
        user_voice("v1700000000-0001", "Ada"),
        user_voice("preset-zed", "Mine"),  // not ready-made: its id matches only in full
        ready_made("preset-ada", "Narrator"),
        ready_made("preset-bo", "Bo \xc3\x84"),  // "Bo Ä"
        ready_made("preset-", "Empty"),
        ready_made("preset", "Short"),
    };
    // `id` is the id of the voice that should be found, or nullopt when the key should match none.
    const struct {
        std::string_view key;
        std::optional<std::string_view> id;
    } cases[] = {
        {"ADA", "v1700000000-0001"},  // an earlier name beats a later "preset-" id
        {"preset-ada", "preset-ada"},
        {"nARRATOR", "preset-ada"},
        {"BO", "preset-bo"},
        {"bO", "preset-bo"},
        {"BO \xc3\x84", "preset-bo"},
        {"bo \xc3\xa4", std::nullopt},  // only A to Z fold
        {"zed", std::nullopt},
        {"preset-zed", "preset-zed"},
        {"MINE", "preset-zed"},
        {"v1700000000-0001", "v1700000000-0001"},
        {"V1700000000-0001", std::nullopt},  // ids compare byte for byte
        {" Ada", std::nullopt},              // nothing is trimmed
        {"Ada ", std::nullopt},
        {"bo\n", std::nullopt},
        {"", "preset-"},  // a 7-byte ready-made id leaves the empty rest
        {"preset", "preset"},
        {"PRESET", std::nullopt},  // too short for the suffix test
        {"SHORT", "preset"},
        {"Adam", std::nullopt},
    };
    for (const auto& c : cases) {
        // The list is passed by value, so a voice moved out of the function's copy leaves `voices`
        // whole for the next case.
        auto found = find_voice(voices, c.key);
        ASSERT_EQ(found.has_value(), c.id.has_value()) << "key '" << c.key << "'";
        if (found) {
            EXPECT_EQ(found->id, *c.id) << "key '" << c.key << "'";
        }
    }
    // Compares the whole record, not just the id. "bo" is not the full name "Bo Ä", so it reaches
    // this voice through the id "preset-bo".
    auto whole = find_voice(voices, "bo");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, voices[3]);
    // An empty key matches the id "preset-" in the table above, but with no voices there is
    // nothing to match.
    EXPECT_FALSE(find_voice({}, ""));
    EXPECT_FALSE(find_voice({}, "Ada"));
}

// Gives each test its own app. The engine state is set by the test through `set_engine`, as most
// cases depend on it.
class VoiceResolution : public testing::Test {
  protected:
    void SetUp() override {
        // The scripted library is shared by the whole process, so what an earlier test left is
        // cleared before the new script goes in.
        qt_fake_reset();
        script_voice_ref();
    }
    AppState& state() { return app_.state(); }
    void set_engine(EngineState s) { state().engine_state.replace(std::move(s)); }
    // A user voice in the real store, made with the scripted engine.
    VoiceMeta make_voice(std::string_view name) {
        const std::vector<float> samples(2400, 0.1f);
        // The engine is passed in directly, so a voice can be made before the test gives the app a
        // ready engine.
        auto made = state().voices.create(*fake_engine(), name, samples, "Some words.", "own");
        EXPECT_TRUE(made) << made.error().chain();
        // A failed creation has been recorded above; the empty record lets the test run on without
        // reading a missing value.
        return made ? made->meta : VoiceMeta{};
    }
    // A snapshot. Its shared pointers compare by address, so two equal snapshots hold the very
    // same voice objects, not just equal ones.
    std::map<std::string, std::shared_ptr<const Voice>> cache() {
        return state().voice_cache.copy();
    }

    TestApp app_{"voice_resolution"};
};

TEST_F(VoiceResolution, LoadsOnceAndThenServesTheSharedCachedVoice) {
    const VoiceMeta meta = make_voice("Ada");
    set_engine(EngineReady{fake_engine()});
    auto first = voice_for_id(state(), meta.id, mark);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ((*first)->ref_text, "Some words.");
    // The caller and the cache share one object.
    EXPECT_EQ(cache().at(meta.id), *first);

    // With the files gone the voice can only come from the cache.
    fs::remove_all(app_.data() / "voices" / meta.id);
    auto second = voice_for_id(state(), meta.id, mark);
    ASSERT_TRUE(second) << second.error().chain();
    // The same address as the first answer, so nothing was loaded a second time.
    EXPECT_EQ(second->get(), first->get());
}

TEST_F(VoiceResolution, ACachedVoiceIsServedWhateverTheEngineState) {
    Voice made;
    made.ref_text = "cached";
    auto cached = std::make_shared<const Voice>(std::move(made));
    // Put straight into the cache; the library has no such voice, so a hit cannot come from there.
    state().voice_cache.lock()->emplace("v1700000000-0001", cached);
    // `message` is what a miss should answer in that state. For the download, 1 of 4 gives the
    // 25%.
    const struct {
        EngineState engine;
        std::string message;
    } cases[] = {
        {EngineDownloading{1, 4},
         mark("Still downloading the voice model (25%). It's needed once.")},
        {EngineLoading{}, mark("Still getting ready, one moment.")},
        {EngineDownloadFailed{model_damaged_error()},
         mark("The downloaded voice model was damaged.")},
        {EngineFailed{"bad file"}, mark("The voice engine failed to load: bad file")},
    };
    for (const auto& c : cases) {
        set_engine(c.engine);
        auto hit = voice_for_id(state(), "v1700000000-0001", mark);
        ASSERT_TRUE(hit) << c.message;
        EXPECT_EQ(hit->get(), cached.get());
        // The id is taken exactly as asked for: another spelling is a miss.
        for (std::string_view miss :
             {"v1700000000-0002", "V1700000000-0001", "v1700000000-0001 "}) {
            auto answer = voice_for_id(state(), miss, mark);
            ASSERT_FALSE(answer) << miss;
            // The whole chain is compared: the engine's message stands alone, with nothing about
            // the voice added.
            EXPECT_EQ(answer.error().chain(), c.message) << miss;
        }
        // A miss that ends in an error adds no entry.
        EXPECT_EQ(cache().size(), 1u);
    }
}

TEST_F(VoiceResolution, ALibraryFailureGivesItsTranslatedMessageAndCachesNothing) {
    const VoiceMeta kept = make_voice("Kept");
    set_engine(EngineReady{fake_engine()});
    // Fills the cache with one voice, so that the comparison below would also notice an entry
    // being lost or replaced.
    ASSERT_TRUE(voice_for_id(state(), kept.id, mark));
    const auto before = cache();
    // Both halves are translated separately and then joined, so the mark stands around each of
    // them.
    const std::string gone_text =
        mark("That voice isn't there any more.") + ": " + mark("The file or folder isn't there.");
    // A well-formed id without a voice gives the kind `missing`. A malformed id gives "bad voice
    // id" without the translation mark and with no kind.
    const struct {
        std::string id;
        std::string message;  // what the user reads: the store's words and the cause's sentence
        ErrorKind kind;
    } cases[] = {
        {"v1700000000-0009", gone_text, ErrorKind::missing},
        {"preset-nobody", gone_text, ErrorKind::missing},
        {"a/b", "bad voice id", ErrorKind::none},
        {"", "bad voice id", ErrorKind::none},
    };
    for (const auto& c : cases) {
        auto answer = voice_for_id(state(), c.id, mark);
        ASSERT_FALSE(answer) << c.id;
        EXPECT_EQ(answer.error().chain(), c.message) << c.id;
        EXPECT_EQ(answer.error().kind(), c.kind) << c.id;
    }
    EXPECT_EQ(cache(), before);

    // A voice deleted from the library and from the cache is looked up in the library again.
    ASSERT_TRUE(state().voices.remove(kept.id));
    // `voice_for_id` looks in the cache first, so an entry left there would be answered without
    // asking the library.
    state().voice_cache.lock()->erase(kept.id);
    auto gone = voice_for_id(state(), kept.id, mark);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain(), gone_text);
    EXPECT_TRUE(cache().empty());
}

TEST_F(VoiceResolution, ActiveVoiceIdIsTheSettingUnchecked) {
    auto none = active_voice_id(state(), mark);
    ASSERT_FALSE(none);
    // Unset is the only case that is refused.
    EXPECT_EQ(none.error(), Error(mark("Set up a voice first.")));
    state().settings.lock()->active_voice = "v1700000000-0042";  // no such voice
    EXPECT_EQ(active_voice_id(state(), mark), "v1700000000-0042");
    // An empty text still counts as set, so it is returned as it is and not refused.
    state().settings.lock()->active_voice = "";
    EXPECT_EQ(active_voice_id(state(), mark), "");
}

TEST_F(VoiceResolution, SpeechPrefsCopyTheRulesAndTheSpeed) {
    EXPECT_EQ(speech_prefs(state()), (SpeechPrefs{{}, 1.0f}));
    {
        // The lock is held by this variable, so the inner block ends before `speech_prefs` takes
        // the same lock.
        auto settings = state().settings.lock();
        settings->pronunciations = {{"Quenlo", "kwen low"}, {"GIF", "jif"}};
        settings->speed = 1.75f;
    }
    const SpeechPrefs prefs = speech_prefs(state());
    // Emptying the original shows that `prefs` holds its own copy of the rules.
    state().settings.lock()->pronunciations.clear();
    EXPECT_EQ(prefs, (SpeechPrefs{{{"Quenlo", "kwen low"}, {"GIF", "jif"}}, 1.75f}));
}

TEST_F(VoiceResolution, DisplayNameIsEmptyForAnyFailure) {
    // The blanks around the name are gone when it is read back.
    const VoiceMeta meta = make_voice("  Ada  ");
    EXPECT_EQ(voice_display_name(state(), meta.id), "Ada");
    for (std::string_view id : {"v1700000000-0009", "preset-nobody", "a/b", ""})
        EXPECT_EQ(voice_display_name(state(), id), "") << id;
    ASSERT_TRUE(fs::exists(app_.data() / "voices" / meta.id / "meta.json"));
    // "{" is broken JSON. The unnamed stream closes at the end of this statement, so the file is
    // written before it is read below.
    std::ofstream(app_.data() / "voices" / meta.id / "meta.json") << "{";
    EXPECT_EQ(voice_display_name(state(), meta.id), "");
}

TEST_F(VoiceResolution, VoiceIdByNameSearchesTheLibrary) {
    const VoiceMeta meta = make_voice("Ada");
    // The name matches in any ASCII case, and the next line shows that a full id works as the key
    // too.
    EXPECT_EQ(voice_id_by_name(state(), "aDA"), meta.id);
    EXPECT_EQ(voice_id_by_name(state(), meta.id), meta.id);
    EXPECT_EQ(voice_id_by_name(state(), "Ada "), std::nullopt);
    EXPECT_EQ(voice_id_by_name(state(), "Bo"), std::nullopt);
}

}  // namespace
}  // namespace quenlo
