/*
 * Brings the stored shortcuts to life at setup and later turns each key press back into an action.
 * Both directions meet in `AppState::shortcuts`: registration fills it through
 * `register_shortcut`, and `on_shortcut` searches it for the pressed combination.
 */
#include "apps/studio/src/desktop/shortcuts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "apps/studio/src/state/app_state.h"

namespace quenlo {

std::unique_ptr<platform::GlobalHotkeys> register_shortcuts(
    const AppHandle& app, const AddHotkeys& add, platform::GlobalHotkeys::Handler handler) {
    auto added = add(std::move(handler));
    if (!added) {
        const std::string read(kShortcutActionWords.word(ShortcutAction::read));
        (*app.state.shortcut_errors.lock())[read] = error_text(added.error());
        return std::make_unique<NoHotkeys>();
    }
    std::unique_ptr<platform::GlobalHotkeys> hotkeys = std::move(*added);
    std::vector<std::pair<ShortcutAction, std::string>> wanted;
    std::vector<std::string> off;
    {
        // The wanted accelerators are copied out, so the settings lock is free again before the
        // facility is called and before `shortcuts` and `shortcut_errors` are locked.
        auto settings = app.state.settings.lock();
        off = settings->shortcuts_off;
        for (const auto& [action, accelerator] : kDefaultShortcuts)
            wanted.emplace_back(action, settings->shortcut(action));
    }
    for (const auto& [action, accelerator] : wanted) {
        const std::string word(kShortcutActionWords.word(action));
        if (std::find(off.begin(), off.end(), word) != off.end()) continue;
        if (auto ok = register_shortcut(app, *hotkeys, action, accelerator); !ok)
            (*app.state.shortcut_errors.lock())[word] = ok.error().message();
    }
    return hotkeys;
}

void on_shortcut(const AppHandle& app, const platform::Hotkey& hotkey, platform::HotkeyState state,
                 const std::function<void(ShortcutAction action)>& start) {
    if (state != platform::HotkeyState::pressed) return;
    const Shortcut pressed{.modifiers = hotkey.modifiers, .key = hotkey.key};
    std::optional<ShortcutAction> action;
    {
        // The action is copied out and the lock released before `start` runs, so an action that
        // comes to `register_shortcut` can take the same lock.
        auto shortcuts = app.state.shortcuts.lock();
        for (const auto& [id, held] : *shortcuts)
            if (held == pressed) action = id;
    }
    if (action) start(*action);
}

}  // namespace quenlo
