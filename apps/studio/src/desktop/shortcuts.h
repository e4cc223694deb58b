// The four global shortcuts: registered at setup from the settings, changed by `set_shortcut`
// (`apply_shortcut`), and turned from a key press into their action. The accelerator parsing and
// the system registration belong to the hotkey facility; the conflicts, the fallback to the old
// shortcut and the messages are here and in `register_shortcut`.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/studio/src/app/notices.h"
#include "apps/studio/src/app/shortcut_registration.h"
#include "platform/shell/hotkeys.h"

namespace quenlo {

struct DefaultShortcut {
    std::string_view action;
    std::string_view accelerator;
};
// In registration order.
inline constexpr std::array<DefaultShortcut, 4> DEFAULT_SHORTCUTS = {
    DefaultShortcut{"read", "Ctrl+Alt+R"}, {"stop", "Ctrl+Alt+S"}, {"clip", "Ctrl+Alt+V"},
    {"screen", "Ctrl+Alt+O"}};

using AddHotkeys = std::function<Result<std::unique_ptr<platform::GlobalHotkeys>>(
    platform::GlobalHotkeys::Handler)>;

// A facility that refuses every registration: what remains when the real one cannot be added.
class NoHotkeys final : public platform::GlobalHotkeys {
  public:
    Status register_hotkey(const platform::Hotkey&) override { return fail("no global shortcuts"); }
    Status unregister_hotkey(const platform::Hotkey&) override {
        return fail("no global shortcuts");
    }
};

// Adds the facility with `handler` (which should call `on_shortcut`) and registers every action
// not in `shortcuts_off`, in table order; failures go to `shortcut_errors`. When the facility
// cannot be added its error text goes under "read" and a NoHotkeys is returned.
std::unique_ptr<platform::GlobalHotkeys> register_shortcuts(const AppHandle& app,
                                                            const AddHotkeys& add,
                                                            platform::GlobalHotkeys::Handler handler);

// The body of `set_shortcut`: the modifier rule, the registration unless the action is turned
// off, the settings saved, then `refresh_labels`. A translated error text on failure.
std::expected<void, std::string> apply_shortcut(const AppHandle& app,
                                                platform::GlobalHotkeys& hotkeys,
                                                std::string_view action,
                                                std::string_view accelerator,
                                                const std::function<void()>& refresh_labels);

// On a press, the action whose registered shortcut it is goes to `start`; releases do nothing.
void on_shortcut(const AppHandle& app, const platform::Hotkey& hotkey, platform::HotkeyState state,
                 const std::function<void(std::string_view action)>& start);

}  // namespace quenlo
