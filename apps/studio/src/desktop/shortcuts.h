// The four global shortcuts: registered at setup from the settings (changed by `set_shortcut`,
// see commands/shortcuts.h), and turned from a key press into their action. The accelerator parsing
// and the system registration belong to the hotkey facility; the conflicts, the fallback to the old
// shortcut and the messages are here and in `register_shortcut`.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/desktop/shortcut_registration.h"
#include "platform/shell/hotkeys.h"

namespace quenlo {

using AddHotkeys = std::function<Result<std::unique_ptr<platform::GlobalHotkeys>>(
    platform::GlobalHotkeys::Handler)>;

// A facility that refuses every registration: what remains when the real one cannot be added.
class NoHotkeys final : public platform::GlobalHotkeys {
  public:
    Status register_hotkey(const platform::Hotkey&) override { return fail("no global shortcuts"); }
    Status unregister_hotkey(const platform::Hotkey&) override {
        return fail("no global shortcuts");
    }
    void set_paused(bool) override {}
};

// Adds the facility with `handler` (which should call `on_shortcut`) and registers every action
// not in `shortcuts_off`, in table order; failures go to `shortcut_errors`. When the facility
// cannot be added its error text goes under the word of `ShortcutAction::read` and a NoHotkeys
// is returned.
std::unique_ptr<platform::GlobalHotkeys> register_shortcuts(
    const AppHandle& app, const AddHotkeys& add, platform::GlobalHotkeys::Handler handler);

// On a press, the action whose registered shortcut it is goes to `start`; releases do nothing.
void on_shortcut(const AppHandle& app, const platform::Hotkey& hotkey, platform::HotkeyState state,
                 const std::function<void(ShortcutAction action)>& start);

}  // namespace quenlo
