/*
 * Changes, resets, pauses and switches global shortcuts. Three pieces of shared state, each under
 * its own lock, must agree: the settings with the combinations and the list of actions turned off,
 * the map of shortcuts held, and the registration errors by action. Turning an action on or
 * changing an active one registers first and writes the settings afterwards, so a failed
 * registration leaves the stored choice alone. Turning one off releases the key first and then
 * records it.
 */
#include "apps/studio/src/commands/shortcuts.h"

#include <algorithm>
#include <optional>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/desktop/tray.h"
#include "apps/studio/src/desktop/shortcut_registration.h"
#include "apps/studio/src/commands/bodies.h"
#include "base/utf.h"

namespace quenlo {

bool has_shortcut_modifier(std::string_view accelerator) {
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = accelerator.find('+', start);
        const std::string_view part =
            trim(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
        // Parts must match in full and in case: "Alt + F4" passes because its parts are trimmed,
        // while "Shift+F4" reaches the last part without a match.
        if (part == "Ctrl" || part == "Alt" || part == "Win" || part == "Super") return true;
        if (plus == std::string_view::npos) return false;
        start = plus + 1;
    }
}

Status apply_shortcut(const AppHandle& app, platform::GlobalHotkeys* hotkeys,
                      std::string_view action, std::string_view accelerator) {
    AppState& state = app.state;
    // The word is turned into its enum value here; registration takes the value, while the
    // settings calls below keep using the word.
    const std::optional<ShortcutAction> known = kShortcutActionWords.find(action);
    if (!known) return fail(app.translate("Unknown shortcut."));
    if (!has_shortcut_modifier(accelerator))
        return fail(app.translate(
            "Use Ctrl, Alt or the Windows key in the shortcut, so it doesn't clash with typing."));
    bool off;
    {
        // The answer is copied out so that the lock is not held during registration.
        auto settings = state.settings.lock();
        off = std::ranges::find(settings->shortcuts_off, action) != settings->shortcuts_off.end();
    }
    if (!off) {
        if (!hotkeys) return fail("global shortcuts not set up");
        // Returns on failure, before the new combination is stored.
        RETURN_IF_ERROR(register_shortcut(app, *hotkeys, *known, accelerator));
    }
    {
        auto settings = state.settings.lock();
        settings->set_shortcut(action, std::string(accelerator));
        // A failed write leaves the new combination registered and in memory, and skips the tray
        // refresh.
        if (auto saved = Settings::save(state.data_dir, *settings); !saved)
            return failure(saved.error(), app.translate);
    }
    refresh_tray_labels(app);
    return {};
}

Status reset_shortcuts(const AppHandle& app, platform::GlobalHotkeys* hotkeys) {
    // The defaults are keyed by enum value, so each is turned back into the word that
    // apply_shortcut expects. The loop stops at the first failure and keeps what was applied
    // before it.
    for (const auto& [action, accelerator] : kDefaultShortcuts)
        if (auto applied =
                apply_shortcut(app, hotkeys, kShortcutActionWords.word(action), accelerator);
            !applied)
            return applied;
    return {};
}

namespace {

CommandAnswer answer(Status done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return std::string();
}

}  // namespace

CommandAnswer set_shortcut_body(const CommandEnv& env, CommandArgs& args) {
    return answer(apply_shortcut(env.app, env.hotkeys, text_arg(args, 0), text_arg(args, 1)));
}

CommandAnswer reset_shortcuts_body(const CommandEnv& env, CommandArgs&) {
    return answer(reset_shortcuts(env.app, env.hotkeys));
}

// While a shortcut field has the focus the page lets the keys of the global shortcuts reach it.
CommandAnswer set_shortcuts_paused_body(const CommandEnv& env, CommandArgs& args) {
    // Without a hotkeys object there is nothing to pause, and the command still succeeds.
    if (env.hotkeys) env.hotkeys->set_paused(flag_arg(args, 0));
    return std::string();
}

CommandAnswer set_shortcut_enabled_body(const CommandEnv& env, CommandArgs& args) {
    AppState& state = env.app.state;
    const std::string& action = text_arg(args, 0);
    const bool enabled = flag_arg(args, 1);
    const std::optional<ShortcutAction> known = kShortcutActionWords.find(action);
    // The stop action is refused in both directions, on as well as off.
    if (!known || *known == ShortcutAction::stop)
        return fail(env.app.translate("That shortcut can't be turned off."));

    if (enabled) {
        // Copied into a string because the guard ends with this statement.
        const std::string accelerator = state.settings.lock()->shortcut(*known);
        if (!env.hotkeys) return fail("global shortcuts not set up");
        // On failure the action stays in the list of those turned off, as the settings are changed
        // further down.
        if (auto ok = register_shortcut(env.app, *env.hotkeys, *known, accelerator); !ok)
            return failure(ok.error(), env.app.translate);
    } else {
        // Held to the end of this branch, so the shortcuts lock is taken before the errors lock;
        // code that needs both must keep this order.
        auto shortcuts = state.shortcuts.lock();
        if (auto it = shortcuts->find(*known); it != shortcuts->end()) {
            // Copied before the erase, which invalidates the iterator; the modifiers and key are
            // still needed to release the hotkey.
            const Shortcut old = it->second;
            shortcuts->erase(it);
            if (env.hotkeys)
                (void)env.hotkeys->unregister_hotkey({.modifiers = old.modifiers, .key = old.key});
        }
        // Also when the action holds no shortcut: its failed registration is what is shown.
        state.shortcut_errors.lock()->erase(action);
    }

    auto settings = state.settings.lock();
    // Removing the action before adding it keeps it in the list once at most, even when it is
    // turned off twice in a row.
    std::erase(settings->shortcuts_off, action);
    if (!enabled) settings->shortcuts_off.push_back(action);
    return save_locked(state, *settings, env.app.translate);
}

}  // namespace quenlo
