/*
 * Changes global shortcuts and resets them to their defaults. A change checks the action and the
 * key combination, registers the combination, stores it, and then refreshes the tray labels.
 * Registration comes before storing, so a refused combination never replaces the one in the
 * settings. A reset sends each default down the same path.
 */
#include "apps/studio/src/commands/shortcut_commands.h"

#include <algorithm>
#include <span>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/desktop/tray.h"
#include "apps/studio/src/desktop/shortcut_registration.h"
#include "apps/studio/src/commands/bodies.h"
#include "base/utf.h"

namespace quenlo {

// Splits at each plus sign and compares the trimmed parts, case included. "Ctrl+K" passes at its
// first part; "Shift+K" runs out of parts and fails, and so does "ctrl+K".
bool has_shortcut_modifier(std::string_view accelerator) {
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = accelerator.find('+', start);
        const std::string_view part =
            trim(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (part == "Ctrl" || part == "Alt" || part == "Win" || part == "Super") return true;
        if (plus == std::string_view::npos) return false;
        start = plus + 1;
    }
}

std::expected<void, std::string> apply_shortcut(const AppHandle& app,
                                                platform::GlobalHotkeys* hotkeys,
                                                std::string_view action,
                                                std::string_view accelerator) {
    AppState& state = app.state;
    // This guard ends with the condition, which lets the blocks below take the lock again.
    if (!shortcut_of(*state.settings.lock(), action))
        return std::unexpected(app.translate("Unknown shortcut."));
    if (!has_shortcut_modifier(accelerator))
        return std::unexpected(app.translate(
            "Use Ctrl, Alt or the Windows key in the shortcut, so it doesn't clash with typing."));
    bool off;
    {
        // The lock covers the lookup alone and is free again while the shortcut is registered.
        auto settings = state.settings.lock();
        off = std::ranges::find(settings->shortcuts_off, action) != settings->shortcuts_off.end();
    }
    // An action that is turned off is stored without being registered, so it can be changed even
    // when no hotkeys object exists.
    if (!off) {
        if (!hotkeys) return std::unexpected(std::string("global shortcuts not set up"));
        if (auto registered = register_shortcut(app, *hotkeys, action, accelerator); !registered)
            return std::unexpected(registered.error().message());
    }
    {
        auto settings = state.settings.lock();
        settings->set_shortcut(action, std::string(accelerator));
        // When the write fails, the new combination stays registered and in memory, and the tray
        // labels are not refreshed.
        if (auto saved = Settings::save(state.data_dir, *settings); !saved)
            return std::unexpected(app.translate(error_text(saved.error())));
    }
    refresh_tray_labels(app);
    return {};
}

std::expected<void, std::string> reset_shortcuts(const AppHandle& app,
                                                 platform::GlobalHotkeys* hotkeys) {
    // The first failure ends the reset; defaults applied before it stay applied.
    for (const auto& [action, accelerator] : kDefaultShortcuts)
        if (auto applied = apply_shortcut(app, hotkeys, action, accelerator); !applied)
            return applied;
    return {};
}

namespace {

CommandAnswer answer(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return std::string();
}
CommandAnswer set_shortcut_body(const CommandEnv& env, std::string_view, Args& args) {
    return answer(apply_shortcut(env.app, env.hotkeys, text_arg(args, 0), text_arg(args, 1)));
}
CommandAnswer reset_shortcuts_body(const CommandEnv& env, std::string_view, Args&) {
    return answer(reset_shortcuts(env.app, env.hotkeys));
}

}  // namespace

std::span<const BodyEntry> shortcut_bodies() {
    // Static, because the returned span points into this array.
    static constexpr BodyEntry kBodies[] = {
        {"set_shortcut", set_shortcut_body},
        {"reset_shortcuts", reset_shortcuts_body},
    };
    return kBodies;
}

}  // namespace quenlo
