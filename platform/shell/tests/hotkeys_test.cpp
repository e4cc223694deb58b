/*
 * Checks how shortcut text becomes a modifier mask plus one key, how that pair is written back as
 * text, and how the in-memory fake treats registrations. No display or keyboard takes part. The
 * fake is given parsed shortcuts to register and unregister, but plain text to refuse, press or
 * look up, so its tests lean on the parser as well.
 */
#include "platform/shell/hotkeys.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/shell/fake_hotkeys.h"

namespace quenlo::platform {
namespace {

TEST(ParseAccelerator, ReadsModifiersAndOneKey) {
    struct Row {
        const char* text;
        std::uint32_t modifiers;
        std::uint32_t key;
    };
    // Letters are stored in upper case, and function keys count up from kKeyF1, so F12 is kKeyF1 +
    // 11. The plus key has to be spelled out, since the sign itself separates the parts.
    const Row rows[] = {
        {"Ctrl+Alt+R", kModCtrl | kModAlt, 'R'},
        {" ctrl + ALT + r ", kModCtrl | kModAlt, 'R'},
        {"Alt+Control+R", kModCtrl | kModAlt, 'R'},
        {"Win+Shift+F12", kModSuper | kModShift, kKeyF1 + 11},
        {"Super+F1", kModSuper, kKeyF1},
        {"CmdOrCtrl+Space", kModCtrl, kKeySpace},
        {"Ctrl+Plus", kModCtrl, kKeyPlus},
        {"Ctrl+/", kModCtrl, '/'},
        {"Ctrl+Alt+7", kModCtrl | kModAlt, '7'},
        {"Meta+PageDown", kModSuper, kKeyPageDown},
        {"F5", 0, kKeyF1 + 4},
    };
    for (const Row& row : rows) {
        auto parsed = parse_accelerator(row.text);
        ASSERT_TRUE(parsed) << row.text << ": " << parsed.error().chain();
        EXPECT_EQ(parsed->modifiers, row.modifiers) << row.text;
        EXPECT_EQ(parsed->key, row.key) << row.text;
    }
}

TEST(ParseAccelerator, RefusesWhatNamesNoSingleKey) {
    // No key, an empty part, two keys, an unknown name, or a function key outside F1 to F24 or
    // with a leading zero.
    for (const char* text : {"", "Ctrl+Alt", "Ctrl++R", "Ctrl+Alt+R+T", "Ctrl+Hyper+R", "Ctrl+F25",
                             "Ctrl+F0", "Ctrl+F05", "Ctrl+Ü", "Ctrl+R+", "Ctrl+Alt+Foo"}) {
        EXPECT_FALSE(parse_accelerator(text)) << text;
    }
}

TEST(AcceleratorText, IsCanonicalAndParsesBack) {
    for (const char* text : {"shift+super+alt+ctrl+a", "Ctrl+F24", "Alt+PrintScreen", "Ctrl+-"}) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed) << text;
        auto again = parse_accelerator(accelerator_text(*parsed));
        ASSERT_TRUE(again) << accelerator_text(*parsed);
        EXPECT_EQ(*again, *parsed) << text;
    }
    EXPECT_EQ(accelerator_text(*parse_accelerator("shift+super+alt+ctrl+a")),
              "Ctrl+Alt+Shift+Super+A");
}

TEST(FakeHotkeys, RefusesChosenShortcutsAndPressesRegisteredOnes) {
    std::vector<std::pair<Hotkey, HotkeyState>> seen;
    FakeHotkeys hotkeys([&](const Hotkey& h, HotkeyState s) { seen.emplace_back(h, s); });
    hotkeys.refuse("Ctrl+Alt+V");
    EXPECT_FALSE(hotkeys.register_hotkey(*parse_accelerator("alt+ctrl+v")));
    ASSERT_TRUE(hotkeys.register_hotkey(*parse_accelerator("Ctrl+Alt+R")));
    EXPECT_FALSE(hotkeys.register_hotkey(*parse_accelerator("Ctrl+Alt+R")));
    EXPECT_TRUE(hotkeys.is_registered("ctrl+alt+r"));
    EXPECT_FALSE(hotkeys.press("Ctrl+Alt+V"));
    EXPECT_TRUE(hotkeys.press("Ctrl+Alt+R"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, HotkeyState::pressed);
    EXPECT_EQ(seen[1].second, HotkeyState::released);
    EXPECT_TRUE(hotkeys.unregister_hotkey(*parse_accelerator("Ctrl+Alt+R")));
    EXPECT_FALSE(hotkeys.unregister_hotkey(*parse_accelerator("Ctrl+Alt+R")));
    // Refused calls count too: Ctrl+Alt+V, the first Ctrl+Alt+R and its duplicate make 3, and the
    // second, failing unregister makes 2.
    EXPECT_EQ(hotkeys.register_calls(), 3);
    EXPECT_EQ(hotkeys.unregister_calls(), 2);
}

}  // namespace
}  // namespace quenlo::platform
