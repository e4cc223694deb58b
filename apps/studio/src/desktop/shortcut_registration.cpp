/*
 * Moves one action from its old shortcut to a new one in the hotkey facility and in
 * `AppState::shortcuts`. The tests that change nothing come first: the parse, the conflict with
 * another action, and the comparison with the action's own entry. Only then is the old shortcut
 * released and the new one asked for. The table is written after the facility has accepted, so a
 * refusal leaves the entry as it was.
 */
#include "apps/studio/src/desktop/shortcut_registration.h"

#include <fmt/format.h>

#include "apps/studio/src/state/app_state.h"

namespace quenlo {

namespace {

Shortcut to_shortcut(const platform::Hotkey& hotkey) {
    return {.modifiers = hotkey.modifiers, .key = hotkey.key};
}
platform::Hotkey to_hotkey(const Shortcut& shortcut) {
    return {.modifiers = shortcut.modifiers, .key = shortcut.key};
}

}  // namespace

std::optional<std::string> shortcut_of(const Settings& settings, std::string_view action) {
    auto known = kShortcutActionWords.find(action);
    if (!known) return std::nullopt;
    return settings.shortcut(*known);
}

Status register_shortcut(const AppHandle& app, platform::GlobalHotkeys& hotkeys,
                         ShortcutAction action, std::string_view accelerator) {
    auto parsed = hotkeys.parse(accelerator);
    if (!parsed)
        return fail(app.translate(
            fmt::format("\"{}\" isn't a shortcut Tallowby understands.", accelerator)));
    const Shortcut wanted = to_shortcut(*parsed);

    // One lock spans the conflict test and the write of the entry; otherwise two threads could
    // both find the same shortcut free.
    auto shortcuts = app.state.shortcuts.lock();
    for (const auto& [other, held] : *shortcuts) {
        if (other != action && held == wanted)
            return fail(
                app.translate("That shortcut is already used for something else in Tallowby."));
    }
    auto own = shortcuts->find(action);
    if (own != shortcuts->end() && own->second == wanted) return {};

    std::optional<Shortcut> old;
    if (own != shortcuts->end()) {
        old = own->second;
        (void)hotkeys.unregister_hotkey(to_hotkey(*old));
    }
    if (!hotkeys.register_hotkey(*parsed)) {
        if (old) (void)hotkeys.register_hotkey(to_hotkey(*old));
        return fail(app.translate(
            fmt::format("{} is already used by another app. Try a different one.", accelerator)));
    }
    (*shortcuts)[action] = wanted;
    app.state.shortcut_errors.lock()->erase(std::string(kShortcutActionWords.word(action)));
    return {};
}

}  // namespace quenlo
