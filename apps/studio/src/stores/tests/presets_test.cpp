// The presets folder the build ships, read through the voice store with the real speech library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "apps/studio/src/stores/voices.h"
#include "voice-engine/engine.h"
#include "voice-engine/tests/speech_fixture.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

const fs::path kPresets = QUENLO_PRESETS_DIR;

TEST(ShippedPresets, EightDistinctReadyMadeVoicesWithPreviews) {
    // The process id keeps test runs going on at the same time out of each other's folders, and
    // the removal clears what an earlier run with the same id left behind.
    auto data = fs::path(testing::TempDir()) / ("shipped_presets_" + std::to_string(getpid()));
    fs::remove_all(data);
    auto store = VoiceStore::open(data, kPresets);
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_GE(store->presets().size(), 8u);
    std::set<std::string> ids, names, genders;
    for (const auto& p : store->presets()) {
        EXPECT_TRUE(p.id.starts_with("preset-")) << p.id;
        // The prefix "preset-" is seven characters, so the loop starts right after it. A digit, a
        // capital or a second hyphen in the rest of the id fails.
        for (char c : p.id.substr(7)) EXPECT_TRUE(c >= 'a' && c <= 'z') << p.id;
        ids.insert(p.id);
        names.insert(p.name);
        genders.insert(p.gender);
        EXPECT_FALSE(p.summary.empty());
        EXPECT_FALSE(p.category.empty());
        for (const char* lang : {"en", "es", "de", "fr", "pt", "it", "ja", "ru"}) {
            auto mp3 = store->preview(p.id, lang, data / "languages");
            ASSERT_TRUE(mp3) << p.id << " " << lang;
            EXPECT_GT(mp3->size(), 1000u);
        }
    }
    // The sets drop duplicates, so two presets sharing an id or a name would leave a set smaller
    // than the list.
    EXPECT_EQ(ids.size(), store->presets().size());
    EXPECT_EQ(names.size(), store->presets().size());
    EXPECT_EQ(genders, (std::set<std::string>{"female", "male"}));
    for (const char* lang : {"es", "de", "fr", "pt", "it", "ja", "ru"})
        EXPECT_TRUE(store->has_builtin_previews(lang)) << lang;
}

TEST(ShippedPresets, ShippedReferencesFitTheShippedModelsAndTheVoicesDiffer) {
    auto engine = testing_support::load_speech_engine();
    ASSERT_TRUE(engine) << engine.error().chain();
    auto data = fs::path(testing::TempDir()) / ("shipped_presets_refs_" + std::to_string(getpid()));
    // The folder must start out absent: the last checks take a "presets" folder inside it as proof
    // that this run rebuilt a reference.
    fs::remove_all(data);
    auto store = VoiceStore::open(data, kPresets);
    ASSERT_TRUE(store);
    // Embeddings are compared value by value, so this catches two presets with the very same
    // embedding, not two that merely sound alike.
    std::set<std::vector<float>> embeddings;
    for (const auto& p : store->presets()) {
        auto voice = store->load_voice(**engine, p.id);
        ASSERT_TRUE(voice) << p.id << ": " << voice.error().chain();
        embeddings.insert(voice->spk_emb);
    }
    // Every reference came from the presets folder: nothing had to be rebuilt into the cache.
    EXPECT_FALSE(fs::exists(data / "presets"));
    EXPECT_EQ(embeddings.size(), store->presets().size());
}

}  // namespace
}  // namespace quenlo
