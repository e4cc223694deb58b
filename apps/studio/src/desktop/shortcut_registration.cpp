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
    if (action == "read") return settings.shortcut_read;
    if (action == "stop") return settings.shortcut_stop;
    if (action == "clip") return settings.shortcut_clip;
    if (action == "screen") return settings.shortcut_screen;
    return std::nullopt;
}

Status register_shortcut(const AppHandle& app, platform::GlobalHotkeys& hotkeys,
                         std::string_view action, std::string_view accelerator) {
    auto parsed = hotkeys.parse(accelerator);
    if (!parsed)
        return fail(app.translate(
            fmt::format("\"{}\" isn't a shortcut Tallowby understands.", accelerator)));
    const Shortcut wanted = to_shortcut(*parsed);

    auto shortcuts = app.state.shortcuts.lock();
    for (const auto& [other, held] : *shortcuts) {
        if (other != action && held == wanted)
            return fail(
                app.translate("That shortcut is already used for something else in Tallowby."));
    }
    const std::string key(action);
    auto own = shortcuts->find(key);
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
    (*shortcuts)[key] = wanted;
    app.state.shortcut_errors.lock()->erase(key);
    return {};
}

}  // namespace quenlo
