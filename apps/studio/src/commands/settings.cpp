/*
 * Applies the choices made in the interface. The bodies unpack positional arguments, and what they
 * call changes the one shared settings object under its lock and writes it to the data directory
 * before letting go. The change in memory comes before the write and is not rolled back, so an
 * error from the write means unsaved, not undone. Autostart goes through a callback and touches no
 * settings. The interface language has the longest path: texts, tray labels, the updater's note
 * and the language pack follow it.
 */
#include "apps/studio/src/commands/settings.h"

#include <algorithm>
#include <string>
#include <utility>

#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/desktop/tray.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/updates/language_pack_install.h"
#include "apps/studio/src/updates/update.h"
#include "base/utf.h"

namespace quenlo {
namespace {

// One boolean setting: set, saved, the lock held while saving.
CommandAnswer set_flag(AppState& state, bool Settings::*field, bool enabled,
                       const Translate& translate) {
    auto settings = state.settings.lock();
    (*settings).*field = enabled;
    return save_locked(state, *settings, translate);
}

}  // namespace

// Takes no lock itself: the caller passes the settings it holds locked and keeps the guard until
// this returns. An empty string is the answer on success.
CommandAnswer save_locked(AppState& state, const Settings& settings, const Translate& translate) {
    if (auto saved = Settings::save(state.data_dir, settings); !saved)
        return failure(saved.error(), translate);
    return std::string();
}

std::vector<Pronunciation> trim_pronunciations(std::span<const Pronunciation> list) {
    std::vector<Pronunciation> out;
    for (const Pronunciation& p : list) {
        std::string word(trim(p.word));
        // A pair such as " GIF " and " jif " becomes "GIF" and "jif"; a word of blanks is dropped,
        // while an empty say is kept.
        if (word.empty()) continue;
        out.push_back({std::move(word), std::string(trim(p.say))});
    }
    return out;
}

CommandAnswer save_settings(AppState& state, float speed, std::span<const Pronunciation> list,
                            const Translate& translate) {
    // The list is trimmed before the lock is taken, which keeps the copying out of the locked
    // stretch.
    auto rules = trim_pronunciations(list);
    auto settings = state.settings.lock();
    // A speed of 3.0 is stored as 2.0, and 0.1 as 0.5.
    settings->speed = std::clamp(speed, 0.5f, 2.0f);
    settings->pronunciations = std::move(rules);
    return save_locked(state, *settings, translate);
}

CommandAnswer set_autostart(const SetAutostart& autostart, bool enabled,
                            const Translate& translate) {
    if (!autostart) return fail(translate("autostart not set up"));
    if (auto done = autostart(enabled); !done) return failure(done.error(), translate);
    return std::string();
}

CommandAnswer set_conversations(AppState& state, bool enabled, const Translate& translate) {
    return set_flag(state, &Settings::conversations, enabled, translate);
}

CommandAnswer set_auto_update(AppState& state, bool enabled, const Translate& translate) {
    return set_flag(state, &Settings::auto_update, enabled, translate);
}

CommandAnswer set_ui_language_body(const CommandEnv& env, CommandArgs& args) {
    AppState& state = env.app.state;
    {
        // The guard ends with this block, before the tray, the updater and the language pack are
        // called.
        auto settings = state.settings.lock();
        settings->ui_language = text_arg(args, 0);
        // A failed write returns here: the new choice is in the settings, but the language in use
        // has not been switched.
        if (auto ok = save_locked(state, *settings, env.app.translate); !ok) return ok;
        i18n::set_language(
            i18n::resolve_language(settings->ui_language, settings->auto_any_language));
        i18n::apply_reading_languages(settings->reading_languages);
    }
    refresh_tray_labels(env.app);
    // The updater's standing note is said again in the new language.
    if (env.app.updates && !updates_configured(env.app)) set_updates_not_configured(env.app);
    // Read back after the switch, because the resolved language can differ from the stored choice;
    // the pack and the answer both use this copy.
    const std::string current(i18n::current_language());
    install_language_pack(env.app, current);
    return json_string(current);
}

CommandAnswer set_reading_languages_body(const CommandEnv& env, CommandArgs& args) {
    AppState& state = env.app.state;
    auto settings = state.settings.lock();
    settings->reading_languages = take_arg<std::vector<std::string>>(args, 0);
    // Applied before the write, so the new reading languages take effect even when saving fails.
    i18n::apply_reading_languages(settings->reading_languages);
    return save_locked(state, *settings, env.app.translate);
}

CommandAnswer set_clip_auto_paste_body(const CommandEnv& env, CommandArgs& args) {
    AppState& state = env.app.state;
    auto settings = state.settings.lock();
    settings->clip_auto_paste = flag_arg(args, 0);
    return save_locked(state, *settings, env.app.translate);
}

CommandAnswer save_settings_body(const CommandEnv& env, CommandArgs& args) {
    return save_settings(env.app.state, decimal_arg(args, 0),
                         std::get<std::vector<Pronunciation>>(args[1]), env.app.translate);
}

CommandAnswer set_autostart_body(const CommandEnv& env, CommandArgs& args) {
    return set_autostart(env.set_autostart, flag_arg(args, 0), env.app.translate);
}

CommandAnswer set_conversations_body(const CommandEnv& env, CommandArgs& args) {
    return set_conversations(env.app.state, flag_arg(args, 0), env.app.translate);
}

}  // namespace quenlo
