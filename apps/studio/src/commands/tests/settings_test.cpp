/*
 * Sends the settings and voice commands through ask() and compares three things: the answer, the
 * settings in memory and the settings read back from disk by saved_settings(). The commands change
 * memory first and save afterwards, so a broken settings file gives an error while the memory
 * already holds the new value. Voices are created in the store on top of the fake library, with
 * creation times set by hand, because deleting the active voice picks its successor by age.
 * Several tests also check that settings.json does not exist, which shows that a command had no
 * part in the settings.
 */
#include "apps/studio/src/commands/settings.h"
#include "apps/studio/src/commands/voices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/qwen/qwen_fake.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// A ready-made voice can be made active or cast, but it can't be renamed or deleted, so it serves
// for both the accepted and the refused cases.
constexpr std::string_view kPresets =
    R"([{"id":"preset-ada","name":"Ada","summary":"s","category":"c","transcript":"Hello.",)"
    R"("audio":"ada.wav"}])";

class SettingsCommands : public Groups {
  protected:
    SettingsCommands() : Groups(kPresets) {
        // The reset goes first, so that the reference scripted next is the one that create() gets
        // in make_voice().
        qt_fake_reset();
        script_voice_ref();
    }
    // A cloned voice in the real store; each one a second younger than the one before.
    std::string make_voice(std::string_view name) {
        const std::vector<float> samples(2400, 0.1f);
        auto made = state().voices.create(*fake_engine(), name, samples, "Some words.", "own");
        EXPECT_TRUE(made) << made.error().chain();
        if (!made) return {};
        VoiceMeta meta = made->meta;
        // Setting the time by hand keeps the order of age independent of how fast the test runs:
        // the first voice gets 1700000000, the third 1700000002.
        meta.created = 1'700'000'000 + made_++;
        EXPECT_TRUE(VoiceStore::write_meta(data(), meta));
        return meta.id;
    }
    int made_ = 0;
};

TEST_F(SettingsCommands, SaveSettingsClampsTheSpeedAndTrimsTheRules) {
    // Speeds are kept between 0.5 and 2. They are written as text so that they enter the JSON
    // unchanged: 1e300 is too large for a float, yet it must end at 2 and not be refused.
    const struct {
        std::string speed;
        float stored;
    } cases[] = {{"3", 2.0f}, {"0.1", 0.5f}, {"1.25", 1.25f}, {"0.5", 0.5f}, {"1e300", 2.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(ask("save_settings", R"({"speed":)" + c.speed + R"(,"pronunciations":[]})"),
                  ok("null"))
            << c.speed;
        EXPECT_EQ(state().settings.copy().speed, c.stored) << c.speed;
        EXPECT_EQ(saved_settings().speed, c.stored) << c.speed;
    }
    EXPECT_EQ(
        ask("save_settings",
            R"({"speed":1,"pronunciations":[{"word":"  GIF \t","say":" jif "},)"
            R"({"word":"   ","say":"x"},{"word":"Quenlo","say":""},{"word":"GIF","say":"j"}]})"),
        ok("null"));
    // Words and replacements are trimmed and a rule with a blank word is dropped. An empty
    // replacement is kept, and so is a second rule for the same word, in the order sent.
    const std::vector<Pronunciation> expected = {{"GIF", "jif"}, {"Quenlo", ""}, {"GIF", "j"}};
    EXPECT_EQ(saved_settings().pronunciations, expected);
    EXPECT_EQ(state().settings.copy().pronunciations, expected);
}

TEST_F(SettingsCommands, ASaveFailureIsAnsweredAndTheMemoryKeepsTheChange) {
    // Broken before the first command, so that every save in the table fails.
    break_settings_file();
    const struct {
        std::string name, args;
    } cases[] = {
        {"save_settings", R"({"speed":1.5,"pronunciations":[]})"},
        {"set_conversations", R"({"enabled":false})"},
        {"set_auto_update", R"({"enabled":false})"},
        {"set_active_voice", R"({"id":"preset-ada"})"},
        {"set_cast_voice", R"({"speaker":"Bob","voice":"preset-ada"})"},
    };
    for (const auto& c : cases) {
        Reply r = ask(c.name, c.args);
        EXPECT_EQ(r.kind, "error") << c.name;
        // The opening mark takes three bytes in UTF-8, so a pair of marks takes six, and anything
        // longer has some text with it.
        EXPECT_TRUE(r.data.starts_with("‹") && r.data.size() > 6) << c.name << ": " << r.data;
    }
    const Settings memory = state().settings.copy();
    EXPECT_EQ(memory.speed, 1.5f);
    EXPECT_FALSE(memory.conversations);
    EXPECT_FALSE(memory.auto_update);
    EXPECT_EQ(memory.active_voice, "preset-ada");
    // The speaker was sent as "Bob"; the key is lower-cased before it is stored, even when the
    // save then fails.
    EXPECT_EQ(memory.cast.at("bob"), "preset-ada");
    EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(SettingsCommands, TheSwitchesAreStored) {
    // Going through both values means that neither switch can pass just by keeping its default.
    for (bool on : {false, true}) {
        const std::string args = on ? R"({"enabled":true})" : R"({"enabled":false})";
        EXPECT_EQ(ask("set_conversations", args), ok("null"));
        EXPECT_EQ(ask("set_auto_update", args), ok("null"));
        EXPECT_EQ(saved_settings().conversations, on);
        EXPECT_EQ(saved_settings().auto_update, on);
    }
}

TEST_F(SettingsCommands, VoiceIdsAreCheckedAndStoredAsSent) {
    const std::string mine = make_voice("Mine");
    const struct {
        std::string id;
        Reply answer;
    } cases[] = {
        {"v1700000000-0009", err(mark("That voice isn't there any more.") + "\n" +
                                 mark("The file or folder isn't there."))},
        {"a/b", err_led("bad voice id")},
        {"preset-nobody", err(mark("That voice isn't there any more.") + "\n" +
                              mark("The file or folder isn't there."))},
        {"preset-ada", ok("null")},
        {mine, ok("null")},
    };
    // Holds the last id that was accepted, so a refused id must leave it as it was. The refused
    // cases come first, when there is no active voice and nothing has been saved, hence the
    // condition around the saved check.
    std::optional<std::string> active;
    for (const auto& c : cases) {
        EXPECT_EQ(ask("set_active_voice", R"({"id":")" + c.id + R"("})"), c.answer) << c.id;
        if (c.answer.kind == "json") active = c.id;
        EXPECT_EQ(state().settings.copy().active_voice, active) << c.id;
        if (active) {
            EXPECT_EQ(saved_settings().active_voice, active) << c.id;
        }
    }

    // The cast key is trimmed and fully lower-cased; the voice is stored as sent.
    EXPECT_EQ(ask("set_cast_voice", R"({"speaker":"  ÉMILE Ångström \n","voice":"preset-ada"})"),
              ok("null"));
    EXPECT_EQ(ask("set_cast_voice", R"({"speaker":"Bob","voice":"nobody"})"),
              err(mark("That voice isn't there any more.") + "\n" +
                  mark("The file or folder isn't there.")));
    // This spelling differs from the first only in case and surrounding space, so it reaches the
    // same key and replaces the preset. The refused "Bob" adds nothing, which leaves exactly one
    // entry.
    EXPECT_EQ(ask("set_cast_voice", R"({"speaker":"émile ångström","voice":")" + mine + R"("})"),
              ok("null"));
    const std::map<std::string, std::string> cast = {{"émile ångström", mine}};
    EXPECT_EQ(saved_settings().cast, cast);
}

TEST_F(SettingsCommands, RenameFollowsTheVoiceLibrarysRules) {
    const std::string id = make_voice("Mine");
    // A name of only spaces is not an error: the library falls back to "My voice", and the answer
    // carries the name that was stored.
    Reply renamed = ask("rename_voice", R"({"id":")" + id + R"(","name":"   "})");
    ASSERT_EQ(renamed.kind, "json") << renamed.data;
    EXPECT_NE(renamed.data.find(R"("name":"My voice")"), std::string::npos) << renamed.data;
    EXPECT_EQ(state().voices.meta(id)->name, "My voice");
    EXPECT_EQ(ask("rename_voice", R"({"id":"preset-ada","name":"Bo"})"),
              err(mark("Ready-made voices can't be renamed.")));
    // A name lives with the voice and not in the settings, so renaming writes no settings file.
    EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(SettingsCommands, DeletingTheActiveVoiceMakesTheOldestLeftActive) {
    const std::string oldest = make_voice("One");
    const std::string middle = make_voice("Two");
    const std::string gone = make_voice("Three");
    {
        // The block ends the lock before ask() is called, because delete_voice takes the same lock
        // itself.
        auto s = state().settings.lock();
        s->active_voice = gone;
        s->agent_voice = gone;
        s->cast = {{"bob", gone}};
        s->agent_voices = {{"codex", gone}};
    }
    // Empty voices will do, since only the presence of the cache entries is checked.
    state().voice_cache.lock()->emplace(gone, std::make_shared<const Voice>());
    state().voice_cache.lock()->emplace(oldest, std::make_shared<const Voice>());

    EXPECT_EQ(ask("delete_voice", R"({"id":")" + gone + R"("})"), ok("null"));
    const Settings saved = saved_settings();
    // "One" and "Two" are left, created at 1700000000 and 1700000001, so "One" takes over.
    EXPECT_EQ(saved.active_voice, oldest);
    // The agents' voice is cleared rather than replaced, whereas the cast and the voices of single
    // agents keep the deleted id.
    EXPECT_EQ(saved.agent_voice, std::nullopt);
    EXPECT_EQ(saved.cast.at("bob"), gone);
    EXPECT_EQ(saved.agent_voices.at("codex"), gone);
    EXPECT_EQ(state().voice_cache.copy().count(gone), 0u);
    EXPECT_EQ(state().voice_cache.copy().count(oldest), 1u);
    EXPECT_FALSE(state().voices.meta(gone));

    // A voice that is neither active nor the agents' leaves those settings alone.
    EXPECT_EQ(ask("delete_voice", R"({"id":")" + middle + R"("})"), ok("null"));
    EXPECT_EQ(saved_settings().active_voice, oldest);
    // The last cloned voice leaves no active voice, though a ready-made one exists.
    EXPECT_EQ(ask("delete_voice", R"({"id":")" + oldest + R"("})"), ok("null"));
    EXPECT_EQ(saved_settings().active_voice, std::nullopt);
    EXPECT_EQ(state().settings.copy().active_voice, std::nullopt);

    state().settings.lock()->active_voice = "preset-ada";
    // The refusal comes before any setting is touched, so the preset stays active.
    EXPECT_EQ(ask("delete_voice", R"({"id":"preset-ada"})"),
              err(mark("Ready-made voices can't be deleted.")));
    EXPECT_EQ(state().settings.copy().active_voice, "preset-ada");
    EXPECT_EQ(ask("delete_voice", R"({"id":")" + gone + R"("})").kind, "error");
}

// The switch is passed to the shell, which the fixture stands in for with autostart_. Its failure
// becomes the command's error, and no settings file is written in either case.
TEST_F(SettingsCommands, AutostartGoesToTheShellsEntry) {
    EXPECT_EQ(ask("set_autostart", R"({"enabled":true})"), ok("null"));
    EXPECT_TRUE(autostart_);
    EXPECT_EQ(ask("set_autostart", R"({"enabled":false})"), ok("null"));
    EXPECT_FALSE(autostart_);
    autostart_fails_ = true;
    EXPECT_EQ(ask("set_autostart", R"({"enabled":true})"), err_led("cannot write the entry"));
    EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

}  // namespace
}  // namespace quenlo
