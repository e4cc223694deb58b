// Registering one global shortcut for an action, shared by the setup registrations, the change of
// a shortcut and the switching of a shortcut on and off: the accelerator stored for an action, and
// the one path that parses, checks for conflicts and registers with the hotkey facility while
// keeping `AppState::shortcuts` and `shortcut_errors` in step.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/stores/settings.h"
#include "base/error.h"
#include "platform/shell/hotkeys.h"

namespace quenlo {

// The actions with their default accelerators, in registration and reset order.
inline constexpr std::array<std::pair<ShortcutAction, std::string_view>, 4> kDefaultShortcuts = {{
    {ShortcutAction::read, "Ctrl+Alt+R"},
    {ShortcutAction::stop, "Ctrl+Alt+S"},
    {ShortcutAction::clip, "Ctrl+Alt+V"},
    {ShortcutAction::screen, "Ctrl+Alt+O"},
}};

// The accelerator the settings hold for the action `action` names; none for any other word.
std::optional<std::string> shortcut_of(const Settings& settings, std::string_view action);

// Registers `accelerator` for `action` with `hotkeys`, replacing the action's old shortcut. The
// error's message is a translated text: the accelerator does not parse, another action holds the
// same shortcut, or the system refused it (then the old shortcut is registered again and stays the
// action's entry). On success the entry holds the new shortcut and the action's entry of
// `shortcut_errors` is gone; the same shortcut again changes nothing and calls no facility.
// Holds the `shortcuts` lock throughout (and `shortcut_errors` inside it at the end).
Status register_shortcut(const AppHandle& app, platform::GlobalHotkeys& hotkeys,
                         ShortcutAction action, std::string_view accelerator);

}  // namespace quenlo
