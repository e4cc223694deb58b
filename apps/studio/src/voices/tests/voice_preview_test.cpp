/*
 * Checks which sound a voice preview returns and that asking for one stops a reading in progress.
 * Each test starts a long reading on a fake engine and test output, calls voice_preview, and
 * compares the bytes with the English or French clip. A language that isn't installed yields
 * English at once while its pack is fetched from a local server, so that a later call can answer
 * in that language. The reading and the installation run beside the test, which therefore polls
 * for their results.
 */
#include "apps/studio/src/voices/voice_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/model_server.h"
#include "apps/studio/src/testing/pack_fixture.h"
#include "apps/studio/src/stores/language_packs.h"
#include "platform/audio/test_device.h"
#include "platform/system/files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The condition is tested before the clock, so it runs at least once and a result already there
// returns without sleeping. The long default limit costs time only when something fails.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Counts only the events named for language packs; each comparison adds 0 or 1.
std::size_t pack_events(const RecordingSink& sink) {
    std::size_t n = 0;
    for (const auto& [name, payload] : sink.events()) n += name == "language-pack";
    return n;
}

// Needs its parts in order: packs in place, server running, address set, then the player. The
// environment variable is shared by the process, so TearDown removes it.
class VoicePreview : public testing::Test {
  protected:
    void SetUp() override {
        // The build's packs, served where QUENLO_MODEL_URL points.
        fs::create_directories(served_);
        for (const LanguagePack& pack : LANGUAGE_PACKS)
            fs::copy_file(fs::path(QUENLO_BUILD_PACKS) / pack.file.name, served_ / pack.file.name,
                          fs::copy_options::overwrite_existing);
        // Must run before the address is set, because the port is part of it.
        server_ = std::make_unique<ModelServer>(served_);
        ASSERT_NE(server_->port(), 0);
        ::setenv("QUENLO_MODEL_URL", (server_->base() + "preview/ok/").c_str(), 1);

        auto list = parse_json(read_file(app_.root() / "presets" / "voices.json").value());
        ASSERT_TRUE(list);
        id_ = (*list)[0]["id"].get<std::string>();
        english_ = read_file(app_.root() / "presets" / "voices" / (id_ + ".mp3")).value();
        // Taken from the source presets, since the app's own folder is set up with the English
        // ones; this is what the installed pack must deliver.
        french_ = read_file(fs::path(QUENLO_PRESETS_DIR) / "voices" / (id_ + ".fr.mp3")).value();
        // If both clips were the same, the tests couldn't tell which language was returned.
        ASSERT_NE(english_, french_);

        // A player in the middle of a long reading.
        qt_fake_reset();
        const Language langs[] = {Language::En};
        set_languages(langs, Language::En);
        PlayerOptions options;
        options.open_output = output_->opener();
        // The smallest voice that fits together: 16 codebooks times one frame makes 16 codes, and
        // the talker's name is that of the engine that will speak.
        auto voice = std::make_shared<Voice>();
        voice->talker = fake_engine()->name();
        voice->spk_emb = {1, 1};
        voice->num_codebooks = 16;
        voice->ref_t = 1;
        voice->codes.assign(16, 1);
        auto player = Narrator::start(
            fake_engine(), voice, 500ms, [](auto) {}, options);
        ASSERT_TRUE(player) << player.error().chain();
        app_.state().player.lock()->emplace(std::move(*player));
    }
    void TearDown() override { ::unsetenv("QUENLO_MODEL_URL"); }

    // Returns only once the player is speaking; otherwise a preview could come before the reading
    // and its stopping would prove nothing.
    void start_reading() {
        // 50 chunks of 2400 samples are 120,000, far longer than a preview call should need, so
        // the reading doesn't end by itself first.
        std::vector<qt_fake_chunk> take(50, qt_fake_chunk{2400, 0.1f});  // 5 s a piece
        qt_fake_push_takes(take.data(), static_cast<std::int32_t>(take.size()), QT_OK, nullptr, 4);
        (*app_.state().player.lock())
            ->speak(1, {"The first sentence of a long reading.", "The second one."}, std::nullopt);
        ASSERT_TRUE(eventually([&] { return (*app_.state().player.lock())->is_speaking(); }));
    }
    bool reading_stopped() {
        return eventually([&] { return !(*app_.state().player.lock())->is_speaking(); });
    }

    // Declared before served_, whose path is built from this app's root; members are initialized
    // in the order they are declared.
    PackApp app_{testing::UnitTest::GetInstance()->current_test_info()->name(),
                 [](const fs::path& dir) { write_english_presets(dir); }};
    fs::path served_ = app_.root() / "served";
    std::unique_ptr<ModelServer> server_;
    std::shared_ptr<audio::TestDevice> output_ = audio::TestDevice::create(0);
    std::string id_, english_, french_;
};

TEST_F(VoicePreview, EnglishNeedsNoPack) {
    start_reading();
    auto bytes = voice_preview(app_.handle(), id_, "en");
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, english_);
    EXPECT_TRUE(reading_stopped());
    // No event within 300 ms and no languages folder together show that English started no
    // installation.
    EXPECT_FALSE(app_.events().wait_for(1, 300ms));
    EXPECT_FALSE(fs::exists(app_.languages()));
}

TEST_F(VoicePreview, AMissingLanguageGivesEnglishAndInstallsThePackForTheNextCall) {
    start_reading();
    auto first = voice_preview(app_.handle(), id_, "fr");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, english_);
    EXPECT_TRUE(reading_stopped());
    ASSERT_TRUE(eventually([&] { return fs::is_directory(app_.languages() / "voices-fr-1"); }));
    // The folder may appear before the last event does, so the test waits for "ready" too; a late
    // event would otherwise upset the count below.
    ASSERT_TRUE(eventually([&] {
        auto events = app_.events().events();
        return !events.empty() && events.back().second.find("\"ready\"") != std::string::npos;
    }));

    start_reading();
    auto second = voice_preview(app_.handle(), id_, "fr");
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, french_);
    EXPECT_TRUE(reading_stopped());
    const std::size_t events = pack_events(app_.events());
    // Waits for one event more than there are now; running out of time is the wanted result.
    EXPECT_FALSE(app_.events().wait_for(app_.events().count() + 1, 300ms));  // no second install
    EXPECT_EQ(pack_events(app_.events()), events);
}

// The id isn't among the presets, so there is no clip to return, yet the reading must stop even
// when the call fails.
TEST_F(VoicePreview, AUsersOwnVoiceHasNoPreviewAndTheReadingStopsAllTheSame) {
    start_reading();
    auto answer = voice_preview(app_.handle(), "v1700000000-abcd", "en");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), "no preview");
    EXPECT_TRUE(reading_stopped());
}

}  // namespace
}  // namespace quenlo
