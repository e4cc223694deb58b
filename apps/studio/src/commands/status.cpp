// The program's information, the engine status and the retry of a failed download.
#include <thread>
#include <utility>

#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/speaking/engine_start.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/updates/language_pack_install.h"

namespace quenlo {

// A task: the agents' files may be large (Claude's state file grows to many megabytes), so they
// are read off the main thread and before any lock is taken; the three locks are then held
// together only to copy what they guard.
CommandAnswer get_info_body(const CommandEnv& env, CommandArgs&) {
    AppState& state = env.app.state;
    AppInfo info;
    if (env.agent_links)
        env.agent_links(info);
    else
        read_agent_links(info);
    // Before the settings lock: it takes that lock itself.
    std::string folder = audiobook_folder(state);
    info.voices = state.voices.listed();
    info.autostart = env.autostart_enabled && env.autostart_enabled();
    info.ui_lang = std::string(i18n::current_language());
    info.version = env.version;
    info.audiobook_folder_label = folder_label(folder);
    info.audiobook_folder = std::move(folder);
    {
        auto settings = state.settings.lock();
        auto errors = state.shortcut_errors.lock();
        auto updated = state.updated_from.lock();
        info.settings = *settings;
        info.shortcut_errors = *errors;
        info.updated_from = std::exchange(*updated, std::nullopt);
    }
    return json_text(write_app_info_json, info);
}

CommandAnswer get_status_body(const CommandEnv& env, CommandArgs&) {
    EngineState state = env.app.state.engine_state.copy();
    return status_info_to_json(status_info(state, env.app.translate));
}

CommandAnswer retry_download_body(const CommandEnv& env, CommandArgs&) {
    const bool failed =
        std::holds_alternative<EngineDownloadFailed>(*env.app.state.engine_state.lock());
    if (!failed) return {};
    std::thread([app = env.app] {
        EngineStartOptions options;
        options.download.cancel = app.state.workers.stop_token();
        options.current_language = [] { return std::string(i18n::current_language()); };
        options.install_language_pack = [&app](const std::string& lang) {
            install_language_pack(app, lang);
        };
        engine_start_thread(app, options);
    }).detach();
    return {};
}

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

}  // namespace quenlo
