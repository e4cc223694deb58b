/*
 * Copies the values it is given into the shared settings and saves them to disk while the settings
 * lock is still held, so no other holder of the lock can change them between the edit and the
 * save. A failed step comes back as translated text for the page.
 */
#include "apps/studio/src/agents/agent_prefs.h"

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/state/notices.h"

namespace quenlo {

Status apply_agent_quiet(AppState& state, bool hours, std::string_view from, std::string_view to,
                         bool watching, const Translate& translate) {
    auto settings = state.settings.lock();
    settings->quiet_hours = hours;
    if (parse_clock_time(from)) settings->quiet_from = std::string(from);
    if (parse_clock_time(to)) settings->quiet_to = std::string(to);
    settings->quiet_when_watching = watching;
    if (auto saved = Settings::save(state.data_dir, *settings); !saved)
        return i18n::page_failure(saved.error(), translate);
    return {};
}

Status apply_agent_settings(const AppHandle& app, bool enabled, std::string_view reply,
                            const std::optional<std::string>& voice, std::optional<bool> alerts) {
    // Before the settings lock: the service takes its own lock, then the settings lock.
    if (auto on = set_agent_service(app, enabled); !on)
        return i18n::page_failure(on.error(), app.translate);
    AppState& state = app.state;
    auto settings = state.settings.lock();
    if (alerts) settings->agent_alerts = *alerts;
    // A word the table doesn't hold selects brief instead of failing, so it still replaces the
    // stored choice.
    settings->agent_reply = kAgentReplyWords.find(reply).value_or(AgentReply::brief);
    // An absent voice clears the stored one, just as an empty one does; absent alerts, by
    // contrast, leave the stored value alone.
    if (voice && !voice->empty())
        settings->agent_voice = *voice;
    else
        settings->agent_voice.reset();
    if (auto saved = Settings::save(state.data_dir, *settings); !saved)
        return i18n::page_failure(saved.error(), app.translate);
    return {};
}

}  // namespace quenlo
