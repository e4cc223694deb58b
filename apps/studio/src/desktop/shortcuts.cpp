#include "apps/studio/src/desktop/shortcuts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "apps/studio/src/app/app_state.h"
#include "apps/studio/src/app/i18n.h"
#include "base/utf.h"

namespace quenlo {

namespace {

bool has_modifier_word(std::string_view accelerator) {
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = accelerator.find('+', start);
        std::string_view part = trim(accelerator.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (part == "Ctrl" || part == "Alt" || part == "Win" || part == "Super") return true;
        if (plus == std::string_view::npos) return false;
        start = plus + 1;
    }
}

}  // namespace

std::unique_ptr<platform::GlobalHotkeys> register_shortcuts(
    const AppHandle& app, const AddHotkeys& add, platform::GlobalHotkeys::Handler handler) {
    auto added = add(std::move(handler));
    if (!added) {
        (*app.state.shortcut_errors.lock())["read"] = error_text(added.error());
        return std::make_unique<NoHotkeys>();
    }
    std::unique_ptr<platform::GlobalHotkeys> hotkeys = std::move(*added);
    std::vector<std::pair<std::string, std::string>> wanted;
    std::vector<std::string> off;
    {
        auto settings = app.state.settings.lock();
        off = settings->shortcuts_off;
        for (const auto& d : DEFAULT_SHORTCUTS)
            wanted.emplace_back(d.action, shortcut_of(*settings, d.action).value_or(""));
    }
    for (const auto& [action, accelerator] : wanted) {
        if (std::find(off.begin(), off.end(), action) != off.end()) continue;
        if (auto ok = register_shortcut(app, *hotkeys, action, accelerator); !ok)
            (*app.state.shortcut_errors.lock())[action] = ok.error();
    }
    return hotkeys;
}

std::expected<void, std::string> apply_shortcut(const AppHandle& app,
                                                platform::GlobalHotkeys& hotkeys,
                                                std::string_view action,
                                                std::string_view accelerator,
                                                const std::function<void()>& refresh_labels) {
    bool off = false;
    {
        auto settings = app.state.settings.lock();
        if (!shortcut_of(*settings, action)) return std::unexpected(app.translate("Unknown shortcut."));
    }
    if (!has_modifier_word(accelerator))
        return std::unexpected(app.translate(
            "Use Ctrl, Alt or the Windows key in the shortcut, so it doesn't clash with typing."));
    {
        auto settings = app.state.settings.lock();
        const auto& list = settings->shortcuts_off;
        off = std::find(list.begin(), list.end(), action) != list.end();
    }
    if (!off) {
        if (auto ok = register_shortcut(app, hotkeys, action, accelerator); !ok) return ok;
    }
    {
        auto settings = app.state.settings.lock();
        settings->set_shortcut(action, std::string(accelerator));
        if (auto saved = Settings::save(app.state.data_dir, *settings); !saved)
            return std::unexpected(i18n::error_text(saved.error()));
    }
    if (refresh_labels) refresh_labels();
    return {};
}

void on_shortcut(const AppHandle& app, const platform::Hotkey& hotkey, platform::HotkeyState state,
                 const std::function<void(std::string_view action)>& start) {
    if (state != platform::HotkeyState::pressed) return;
    const Shortcut pressed{.modifiers = hotkey.modifiers, .key = hotkey.key};
    std::optional<std::string> action;
    {
        auto shortcuts = app.state.shortcuts.lock();
        for (const auto& [id, held] : *shortcuts)
            if (held == pressed) action = id;
    }
    if (action) start(*action);
}

}  // namespace quenlo
