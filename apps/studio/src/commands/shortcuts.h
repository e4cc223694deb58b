// Changing a global shortcut: the rules on which accelerators are allowed, the registration and
// the stored setting, and the reset of all four to their defaults. The body that turns a shortcut
// on and off sits beside them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "apps/studio/src/desktop/shortcut_registration.h"
#include "apps/studio/src/state/notices.h"
#include "base/error.h"
#include "platform/shell/hotkeys.h"

namespace quenlo {

// At least one "+"-separated part, trimmed, is exactly "Ctrl", "Alt", "Win" or "Super".
bool has_shortcut_modifier(std::string_view accelerator);

// The body of `set_shortcut`: checks the action and the modifier rule, registers the accelerator
// unless the action is turned off, stores it as given and saves the settings, then renews the tray
// labels. The error is a translated text. `hotkeys` may be none while the facility is missing.
Status apply_shortcut(const AppHandle& app, platform::GlobalHotkeys* hotkeys,
                      std::string_view action, std::string_view accelerator);

// `apply_shortcut` for each default in order; the first failure ends it.
Status reset_shortcuts(const AppHandle& app, platform::GlobalHotkeys* hotkeys);

}  // namespace quenlo
