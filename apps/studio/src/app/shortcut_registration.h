// Registering one global shortcut for an action, shared by the setup registrations, the change of
// a shortcut and the switching of a shortcut on and off: the accelerator stored for an action, and
// the one path that parses, checks for conflicts and registers with the hotkey facility while
// keeping `AppState::shortcuts` and `shortcut_errors` in step.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/studio/src/app/notices.h"
#include "apps/studio/src/stores/settings.h"
#include "platform/shell/hotkeys.h"

namespace quenlo {

// The accelerator the settings hold for "read", "stop", "clip" or "screen"; none for any other id.
std::optional<std::string> shortcut_of(const Settings& settings, std::string_view action);

// Registers `accelerator` for `action` with `hotkeys`, replacing the action's old shortcut. The
// error is a translated text: the accelerator does not parse, another action holds the same
// shortcut, or the system refused it (then the old shortcut is registered again and stays the
// action's entry). On success the entry holds the new shortcut and the action's entry of
// `shortcut_errors` is gone; the same shortcut again changes nothing and calls no facility.
// Holds the `shortcuts` lock throughout (and `shortcut_errors` inside it at the end).
std::expected<void, std::string> register_shortcut(const AppHandle& app,
                                                   platform::GlobalHotkeys& hotkeys,
                                                   std::string_view action,
                                                   std::string_view accelerator);

}  // namespace quenlo
