// The commands the dispatcher runs itself: the program's information, the download retry, the
// audiobook folder's label, and the settings it changes directly (interface and reading
// languages, clip auto-paste, shortcuts on and off, agent voices, quiet hours).
#include <algorithm>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/studio/src/agents/agent_prefs.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/speaking/engine_start.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/updates/language_pack_install.h"
#include "apps/studio/src/updates/update.h"
#include "apps/studio/src/desktop/tray.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/desktop/shortcut_registration.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/payloads.h"
#include "base/json.h"

namespace quenlo {
namespace {

std::string json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// The answer of a failed save: its display text in the interface language.
CommandAnswer save_error(const CommandEnv& env, const Error& error) {
    return std::unexpected(env.app.translate(i18n::display_text(error)));
}

// Callers pass the settings while they still hold their lock, so no other change can come between
// the edit and the write. Success is an empty answer.
CommandAnswer saved(const CommandEnv& env, AppState& state, const Settings& settings) {
    if (auto ok = Settings::save(state.data_dir, settings); !ok) return save_error(env, ok.error());
    return {};
}

// A task: the agents' files may be large (Claude's state file grows to many megabytes), so they
// are read off the main thread and before any lock is taken; the three locks are then held
// together only to copy what they guard.
CommandAnswer get_info_body(const CommandEnv& env, std::string_view, Args&) {
    AppState& state = env.app.state;
    AppInfo info;
    if (env.agent_links)
        env.agent_links(info);
    else
        read_agent_links(info);
    // Before the settings lock: it takes that lock itself.
    std::string folder = audiobook_folder(state);
    info.voices = state.voices.list();
    // The function may be unset; autostart is then reported as off.
    info.autostart = env.autostart_enabled && env.autostart_enabled();
    info.ui_lang = std::string(i18n::current_language());
    info.version = env.version;
    // The label is made first, since the next line moves the folder's text away.
    info.audiobook_folder_label = folder_label(folder);
    info.audiobook_folder = std::move(folder);
    {
        // Everything slow is done by now. The block ends before the JSON is written, so that work
        // runs on the local copy with no lock held.
        auto settings = state.settings.lock();
        auto errors = state.shortcut_errors.lock();
        auto updated = state.updated_from.lock();
        info.settings = *settings;
        info.shortcut_errors = *errors;
        // Handed out once: the exchange empties the stored value, so the next get_info reports no
        // update.
        info.updated_from = std::exchange(*updated, std::nullopt);
    }
    return json_text(write_app_info_json, info);
}

CommandAnswer retry_download_body(const CommandEnv& env, std::string_view, Args&) {
    // The lock lasts for this statement only. In any state but a failed download the command does
    // nothing and still answers success.
    const bool failed =
        std::holds_alternative<EngineDownloadFailed>(*env.app.state.engine_state.lock());
    if (!failed) return {};
    // The handle is captured by copy because the detached thread goes on after this call, when env
    // may be gone.
    std::thread([app = env.app] {
        EngineStartOptions options;
        // A stop asked of the workers thereby reaches the download too.
        options.download.cancel = app.state.workers.stop_token();
        // Asked at the time of use, so a language changed while the engine is starting is the one
        // that counts.
        options.current_language = [] { return std::string(i18n::current_language()); };
        // The reference is to the thread's own copy of app, so this callback must not be kept
        // beyond the end of the thread's function.
        options.install_language_pack = [&app](const std::string& lang) {
            install_language_pack(app, lang);
        };
        engine_start_thread(app, options);
    }).detach();
    return {};
}

CommandAnswer audiobook_folder_label_body(const CommandEnv& env, std::string_view, Args&) {
    return json_string(folder_label(audiobook_folder(env.app.state)));
}

CommandAnswer set_ui_language_body(const CommandEnv& env, std::string_view, Args& args) {
    AppState& state = env.app.state;
    {
        // The lock covers only this block: the tray, the updater's note and the language pack are
        // handled after it is released.
        auto settings = state.settings.lock();
        settings->ui_language = text_arg(args, 0);
        // Saved before the switch: a failed write ends the command with the interface still in its
        // old language.
        if (auto ok = saved(env, state, *settings); !ok) return ok;
        i18n::set_language(
            i18n::resolve_language(settings->ui_language, settings->auto_any_language));
        i18n::apply_reading_languages(settings->reading_languages);
    }
    refresh_tray_labels(env.app);
    // The updater's standing note is said again in the new language.
    if (env.app.updates && !updates_configured(env.app)) set_updates_not_configured(env.app);
    // The language really in use, after resolving; it can differ from the text that was passed in,
    // so the caller is told this one.
    const std::string current(i18n::current_language());
    install_language_pack(env.app, current);
    return json_string(current);
}

CommandAnswer set_reading_languages_body(const CommandEnv& env, std::string_view, Args& args) {
    AppState& state = env.app.state;
    auto settings = state.settings.lock();
    settings->reading_languages = take_arg<std::vector<std::string>>(args, 0);
    // Takes effect at once, whether or not the save that follows succeeds.
    i18n::apply_reading_languages(settings->reading_languages);
    return saved(env, state, *settings);
}

CommandAnswer set_clip_auto_paste_body(const CommandEnv& env, std::string_view, Args& args) {
    AppState& state = env.app.state;
    auto settings = state.settings.lock();
    settings->clip_auto_paste = flag_arg(args, 0);
    return saved(env, state, *settings);
}

CommandAnswer set_shortcut_enabled_body(const CommandEnv& env, std::string_view, Args& args) {
    AppState& state = env.app.state;
    const std::string& action = text_arg(args, 0);
    const bool enabled = flag_arg(args, 1);
    // Checked before anything is touched, so an unknown action leaves shortcuts and settings as
    // they were.
    if (action != "read" && action != "clip" && action != "screen")
        return std::unexpected(env.app.translate("That shortcut can't be turned off."));

    if (enabled) {
        // The settings lock is a temporary that ends with this statement, so register_shortcut
        // runs without it. An action with no shortcut passes on an empty text.
        const std::string accelerator = shortcut_of(*state.settings.lock(), action).value_or("");
        if (!env.hotkeys) return std::unexpected(std::string("global shortcuts not set up"));
        // A failed registration returns before the settings change, so the action keeps its place
        // in shortcuts_off.
        if (auto ok = register_shortcut(env.app, *env.hotkeys, action, accelerator); !ok)
            return std::unexpected(ok.error().message());
    } else {
        auto shortcuts = state.shortcuts.lock();
        if (auto it = shortcuts->find(action); it != shortcuts->end()) {
            // Copied, because erasing the entry invalidates the iterator and the keys are still
            // needed to unregister the hotkey.
            const Shortcut old = it->second;
            shortcuts->erase(it);
            if (env.hotkeys)
                (void)env.hotkeys->unregister_hotkey({.modifiers = old.modifiers, .key = old.key});
        }
        // Also when the action holds no shortcut: its failed registration is what is shown.
        state.shortcut_errors.lock()->erase(action);
    }

    auto settings = state.settings.lock();
    // Removed first in both cases, so that turning "read" off twice leaves it in the list once;
    // turning it on needs nothing more.
    std::erase(settings->shortcuts_off, action);
    if (!enabled) settings->shortcuts_off.push_back(action);
    return saved(env, state, *settings);
}

CommandAnswer set_agent_voice_body(const CommandEnv& env, std::string_view, Args& args) {
    AppState& state = env.app.state;
    const std::string& agent = text_arg(args, 0);
    const std::string& voice = text_arg(args, 1);
    auto settings = state.settings.lock();
    // An empty voice drops the agent's own choice instead of storing an empty one.
    if (voice.empty()) {
        settings->agent_voices.erase(agent);
    } else {
        // The id is looked up before the map changes, so a voice the store can't find is refused
        // and the agent keeps its former one.
        if (auto meta = state.voices.meta(voice); !meta) return save_error(env, meta.error());
        settings->agent_voices[agent] = voice;
    }
    return saved(env, state, *settings);
}

CommandAnswer save_agent_quiet_body(const CommandEnv& env, std::string_view, Args& args) {
    auto ok = apply_agent_quiet(env.app.state, flag_arg(args, 0), text_arg(args, 1),
                                text_arg(args, 2), flag_arg(args, 3), env.app.translate);
    // The message is passed on as it is, since apply_agent_quiet was already given the translator.
    if (!ok) return std::unexpected(ok.error().message());
    return {};
}

}  // namespace

// The default source of the agents' links, used by get_info when the environment supplies no
// agent_links of its own. It fills only these fields and takes no lock itself; call it before
// locking the state, as get_info does.
void read_agent_links(AppInfo& info) {
    info.claude = claude_code_link();
    info.codex = codex_link();
    info.claude_app = claude_app_link();
    info.claude_app_installed = claude_app_installed();
    info.cursor = cursor_link();
    info.cursor_installed = cursor_installed();
    info.hermes = hermes_link();
    info.hermes_installed = hermes_installed();
}

std::span<const BodyEntry> own_bodies() {
    // The bodies are private to their namespace, so a command can be reached only through its row
    // here. The table is static because the span refers to it after the return.
    static constexpr BodyEntry kBodies[] = {
        {"get_info", get_info_body},
        {"retry_download", retry_download_body},
        {"audiobook_folder_label", audiobook_folder_label_body},
        {"set_ui_language", set_ui_language_body},
        {"set_reading_languages", set_reading_languages_body},
        {"set_clip_auto_paste", set_clip_auto_paste_body},
        {"set_shortcut_enabled", set_shortcut_enabled_body},
        {"set_agent_voice", set_agent_voice_body},
        {"save_agent_quiet", save_agent_quiet_body},
    };
    return kBodies;
}

}  // namespace quenlo
