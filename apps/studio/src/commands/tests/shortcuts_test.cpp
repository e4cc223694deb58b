/*
 * Tests changing and resetting the global shortcuts against a fake hotkey facility. A change
 * passes through several gates in order: the action's name, the modifier rule, the parser,
 * conflicts with the program's other shortcuts, and registration with the system. Only after that
 * is it stored and saved. The tests compare the answer, what the facility holds and what was
 * saved, so that a refusal at any gate can be seen to leave the earlier shortcut in place.
 */
#include "apps/studio/src/commands/shortcuts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "apps/studio/src/desktop/shortcut_registration.h"
#include "apps/studio/src/commands/tests/groups_fixture.h"

namespace quenlo {
namespace {

class ShortcutCommands : public Groups {
  protected:
    Reply set(std::string_view action, std::string_view accel) {
        // The values go into the JSON without escaping, so they must not contain quotes or
        // backslashes.
        return ask("set_shortcut", fmt::format(R"({{"action":"{}","accel":"{}"}})", action, accel));
    }
    // Registers the settings' accelerators as setup does.
    void register_all() {
        // Works from a copy, so the settings are not locked while the shortcuts are registered.
        const Settings s = state().settings.copy();
        for (const auto& [action, _] : kDefaultShortcuts)
            ASSERT_TRUE(register_shortcut(env_.app, hotkeys_, action, s.shortcut(action)));
    }
};

TEST_F(ShortcutCommands, TheActionAndTheModifierRuleComeFirst) {
    const std::string modifier =
        mark("Use Ctrl, Alt or the Windows key in the shortcut, so it doesn't clash with typing.");
    // "read " comes with an accelerator that breaks the rule too, yet the answer is about the
    // action, which proves the order. The modifier has to be a whole part in the exact case:
    // "ctrl" and "CtrlAlt" don't count, and Shift alone is not enough.
    const struct {
        std::string action, accel;
        Reply answer;
    } cases[] = {
        {"Read", "Ctrl+Alt+R", err(mark("Unknown shortcut."))},
        {"read ", "Shift+R", err(mark("Unknown shortcut."))},
        {"read", "Shift+R", err(modifier)},
        {"read", "ctrl+R", err(modifier)},
        {"read", "Shift+F5", err(modifier)},
        {"read", "CtrlAlt+R", err(modifier)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set(c.action, c.accel), c.answer) << c.action << " " << c.accel;
    }
    // The rule passes; the parser refuses.
    EXPECT_EQ(set("read", "Ctrl"), err(mark("\"Ctrl\" isn't a shortcut Tallowby understands.")));
    EXPECT_EQ(hotkeys_.register_calls(), 0);
    EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));

    // Parts are trimmed for the rule; the setting keeps the text as sent.
    EXPECT_EQ(set("read", " Ctrl + Shift + K "), ok("null"));
    // The facility gets the normalised form, without the spaces that the setting keeps.
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Shift+K"));
    EXPECT_EQ(saved_settings().shortcut_read, " Ctrl + Shift + K ");
    EXPECT_EQ(set("screen", "Win+O"), ok("null"));
    EXPECT_EQ(saved_settings().shortcut_screen, "Win+O");
}

TEST_F(ShortcutCommands, ConflictsRefusalsAndTurnedOffActions) {
    register_all();
    // Ctrl+Alt+S is held by the stop action after register_all().
    EXPECT_EQ(set("read", "Ctrl+Alt+S"),
              err(mark("That shortcut is already used for something else in Tallowby.")));
    hotkeys_.refuse("Ctrl+Alt+K");
    EXPECT_EQ(set("clip", "Ctrl+Alt+K"),
              err(mark("Ctrl+Alt+K is already used by another app. Try a different one.")));
    // Ctrl+Alt+V is the clip action's earlier shortcut; a refused replacement must not cost the
    // user the one that works.
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+V"));
    EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));

    // A turned-off action keeps the accelerator without registering it, nor testing conflicts.
    state().settings.lock()->shortcuts_off = {"clip"};
    const int calls = hotkeys_.register_calls();
    // The stop action still holds Ctrl+Alt+S, so this would be a conflict if the clip action were
    // on.
    EXPECT_EQ(set("clip", "Ctrl+Alt+S"), ok("null"));
    EXPECT_EQ(hotkeys_.register_calls(), calls);
    EXPECT_EQ(saved_settings().shortcut_clip, "Ctrl+Alt+S");

    // The same shortcut again: saved, the facility not called.
    EXPECT_EQ(set("read", "Ctrl+Alt+R"), ok("null"));
    EXPECT_EQ(hotkeys_.register_calls(), calls);

    // A save failure leaves the new shortcut registered and in memory.
    break_settings_file();
    Reply broken = set("read", "Ctrl+Alt+J");
    EXPECT_EQ(broken.kind, "error");
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+J"));
    EXPECT_EQ(state().settings.copy().shortcut_read, "Ctrl+Alt+J");
}

TEST_F(ShortcutCommands, ResetStopsAtTheFirstFailureWithTheEarlierRowsSaved) {
    {
        auto s = state().settings.lock();
        s->shortcut_read = "Ctrl+Alt+1";
        s->shortcut_stop = "Ctrl+Alt+2";
        s->shortcut_clip = "Ctrl+Alt+3";
        s->shortcut_screen = "Ctrl+Alt+4";
    }
    register_all();
    // Refuses the default of the stop action. The read action is reset before it and keeps its new
    // shortcut; the clip and screen actions come after it and are not reached.
    hotkeys_.refuse("Ctrl+Alt+S");
    EXPECT_EQ(ask("reset_shortcuts"),
              err(mark("Ctrl+Alt+S is already used by another app. Try a different one.")));
    const Settings saved = saved_settings();
    EXPECT_EQ(saved.shortcut_read, "Ctrl+Alt+R");
    EXPECT_EQ(saved.shortcut_stop, "Ctrl+Alt+2");
    EXPECT_EQ(saved.shortcut_clip, "Ctrl+Alt+3");
    EXPECT_EQ(saved.shortcut_screen, "Ctrl+Alt+4");
    for (const char* held : {"Ctrl+Alt+R", "Ctrl+Alt+2", "Ctrl+Alt+3", "Ctrl+Alt+4"})
        EXPECT_TRUE(hotkeys_.is_registered(held)) << held;
    EXPECT_FALSE(hotkeys_.is_registered("Ctrl+Alt+1"));

    // The facility and the state's own record of registrations are emptied together; otherwise the
    // state would list shortcuts that the new facility doesn't hold.
    hotkeys_ = platform::FakeHotkeys();
    state().shortcuts.lock()->clear();
    EXPECT_EQ(ask("reset_shortcuts"), ok("null"));
    const Settings reset = saved_settings();
    EXPECT_EQ(reset.shortcut_stop, "Ctrl+Alt+S");
    EXPECT_EQ(reset.shortcut_screen, "Ctrl+Alt+O");
}

}  // namespace
}  // namespace quenlo
