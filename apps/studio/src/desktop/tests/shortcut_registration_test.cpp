/*
 * Exercises how a shortcut moves from text to a registered hotkey, with a fake facility standing
 * in for the system's. Each fixture test calls register_shortcut, then checks the fake, the app
 * state or both: which hotkeys are held, and which shortcut is stored for an action. Call counts
 * show how far a request got before it was turned down. The last case is the one where the two
 * records part.
 */
#include "apps/studio/src/desktop/shortcut_registration.h"

#include <gtest/gtest.h>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/shell/fake_hotkeys.h"

namespace quenlo {
namespace {

// Expected values go through the platform's parser, so tests compare modifiers and key instead of
// spelling.
Shortcut shortcut(std::string_view text) {
    auto h = platform::parse_accelerator(text).value();
    return {.modifiers = h.modifiers, .key = h.key};
}

class RegisterShortcut : public testing::Test {
  protected:
    // Declared before app_, whose initializer uses this and events_; members are built in
    // declaration order.
    TestApp test_{"register_shortcut"};
    RecordingSink events_;
    // The translator applies mark, so an expected message also proves that the text was
    // translated.
    AppHandle app_{.state = test_.state(),
                   .events = events_,
                   .translate = [](std::string_view t) { return mark(t); },
                   .notify = {}};
    platform::FakeHotkeys hotkeys_;
};

TEST(ShortcutOf, NamesTheFourActionsOnly) {
    Settings s;
    s.shortcut_read = "A";
    s.shortcut_stop = "B";
    s.shortcut_clip = "C";
    s.shortcut_screen = "D";
    EXPECT_EQ(shortcut_of(s, "read"), "A");
    EXPECT_EQ(shortcut_of(s, "stop"), "B");
    EXPECT_EQ(shortcut_of(s, "clip"), "C");
    EXPECT_EQ(shortcut_of(s, "screen"), "D");
    // The match is exact: a capital letter, a trailing space or an empty name finds nothing.
    for (const char* other : {"", "Read", "read ", "paste"}) EXPECT_FALSE(shortcut_of(s, other));
}

TEST_F(RegisterShortcut, StoresTheShortcutAndClearsTheActionsError) {
    test_.state().shortcut_errors.lock()->emplace("read", "old failure");
    // A second error, for an action the call doesn't touch, shows that only the read entry is
    // erased.
    test_.state().shortcut_errors.lock()->emplace("clip", "other failure");
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::read, "Ctrl+Alt+R"));
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+R"));
    EXPECT_EQ(test_.state().shortcuts.copy().at(ShortcutAction::read), shortcut("Ctrl+Alt+R"));
    auto errors = test_.state().shortcut_errors.copy();
    EXPECT_FALSE(errors.contains("read"));
    EXPECT_TRUE(errors.contains("clip"));
}

TEST_F(RegisterShortcut, RefusesTextTheFacilityCannotParse) {
    auto r = register_shortcut(app_, hotkeys_, ShortcutAction::read, "Ctrl+Alt+Nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              mark("\"Ctrl+Alt+Nope\" isn't a shortcut Tallowby understands."));
    // The text is refused before the facility is asked to register anything.
    EXPECT_EQ(hotkeys_.register_calls(), 0);
    EXPECT_TRUE(test_.state().shortcuts.copy().empty());
}

TEST_F(RegisterShortcut, RefusesAShortcutAnotherActionHolds) {
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::stop, "Ctrl+Alt+S"));
    // Order, case and spaces differ from the first text, so the clash has to be found on the
    // parsed keys.
    auto r = register_shortcut(app_, hotkeys_, ShortcutAction::read, "alt + ctrl + s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              mark("That shortcut is already used for something else in Tallowby."));
    EXPECT_EQ(hotkeys_.register_calls(), 1);
    EXPECT_FALSE(test_.state().shortcuts.copy().contains(ShortcutAction::read));
}

TEST_F(RegisterShortcut, SameShortcutAgainCallsNoFacility) {
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::read, "Ctrl+Alt+R"));
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::read, "ctrl+alt+r"));
    // The second spelling parses to the shortcut already held, so the call succeeds and the hotkey
    // is never released in between.
    EXPECT_EQ(hotkeys_.register_calls(), 1);
    EXPECT_EQ(hotkeys_.unregister_calls(), 0);
}

TEST_F(RegisterShortcut, ReplacesTheOldShortcut) {
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::read, "Ctrl+Alt+R"));
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::read, "Ctrl+Alt+T"));
    EXPECT_FALSE(hotkeys_.is_registered("Ctrl+Alt+R"));
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+T"));
    EXPECT_EQ(test_.state().shortcuts.copy().at(ShortcutAction::read), shortcut("Ctrl+Alt+T"));
}

TEST_F(RegisterShortcut, ASystemRefusalRegistersTheOldShortcutAgain) {
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::clip, "Ctrl+Alt+V"));
    hotkeys_.refuse("Ctrl+Shift+V");
    auto r = register_shortcut(app_, hotkeys_, ShortcutAction::clip, "Ctrl+Shift+V");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              mark("Ctrl+Shift+V is already used by another app. Try a different one."));
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+V"));
    EXPECT_EQ(test_.state().shortcuts.copy().at(ShortcutAction::clip), shortcut("Ctrl+Alt+V"));
}

TEST_F(RegisterShortcut, EntryKeepsTheOldShortcutWhenItCannotComeBack) {
    ASSERT_TRUE(register_shortcut(app_, hotkeys_, ShortcutAction::clip, "Ctrl+Alt+V"));
    hotkeys_.refuse("Ctrl+Shift+V");
    hotkeys_.refuse("Ctrl+Alt+V");  // taken by another program meanwhile
    ASSERT_FALSE(register_shortcut(app_, hotkeys_, ShortcutAction::clip, "Ctrl+Shift+V"));
    // The old hotkey was released, then neither the new one nor the old one could be registered.
    // The stored shortcut alone therefore doesn't prove that a hotkey is live.
    EXPECT_TRUE(hotkeys_.registered().empty());
    EXPECT_EQ(test_.state().shortcuts.copy().at(ShortcutAction::clip), shortcut("Ctrl+Alt+V"));
}

}  // namespace
}  // namespace quenlo
