/*
 * Carries out the commands that change voices and the settings that point at them. The functions
 * that choose a voice look it up first, then lock the settings, change them in memory and save
 * under the same lock, and the result of the save is the command's answer. A failed save therefore
 * reports an error but leaves the change in memory. The bodies further down unpack the arguments
 * by position and hand over the parts of the environment that each command needs.
 */
#include "apps/studio/src/commands/voices.h"

#include <optional>
#include <string>
#include <utility>

#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/stores/voice_records.h"
#include "apps/studio/src/voices/clip_check.h"
#include "apps/studio/src/voices/recording_commands.h"
#include "apps/studio/src/voices/voice_commands.h"
#include "apps/studio/src/voices/voice_preview.h"
#include "base/utf.h"

namespace quenlo {

CommandAnswer set_active_voice(AppState& state, std::string_view id, const Translate& translate) {
    if (auto meta = state.voices.meta(id); !meta) return failure(meta.error(), translate);
    // Held until the save is done, so no other command can alter the settings between the change
    // and the write.
    auto settings = state.settings.lock();
    settings->active_voice = std::string(id);
    return save_locked(state, *settings, translate);
}

CommandAnswer rename_voice(AppState& state, std::string_view id, std::string_view name,
                           const Translate& translate) {
    // The answer is built from what the library returns, because it may store a different name: a
    // blank one becomes "My voice".
    auto meta = state.voices.rename(id, name);
    if (!meta) return failure(meta.error(), translate);
    return write_voice_meta_json(*meta);
}

CommandAnswer delete_voice(AppState& state, std::string_view id, const Translate& translate) {
    // Comes before the removal, so the reading stops even when the library then refuses to delete
    // the voice.
    stop_reading(state);
    if (auto removed = state.voices.remove(id); !removed)
        return failure(removed.error(), translate);
    // This lock lasts for the one statement, so the cache is free again before the settings are
    // locked.
    state.voice_cache.lock()->erase(std::string(id));
    auto settings = state.settings.lock();
    if (settings->active_voice == id) {
        // Read after the removal, so the deleted voice can't be chosen again. The list holds
        // cloned voices only, oldest first; when it is empty no voice is active, even if
        // ready-made ones exist.
        const auto left = state.voices.user_voices();
        settings->active_voice =
            left.empty() ? std::nullopt : std::optional<std::string>(left.front().id);
    }
    if (settings->agent_voice == id) settings->agent_voice.reset();
    return save_locked(state, *settings, translate);
}

CommandAnswer set_cast_voice(AppState& state, std::string_view speaker, std::string_view voice,
                             const Translate& translate) {
    if (auto meta = state.voices.meta(voice); !meta) return failure(meta.error(), translate);
    // Trimming and lower-casing give " Bob " and "bob" the same key, so a later choice replaces
    // the earlier one.
    std::string key = to_lower(trim(speaker));
    auto settings = state.settings.lock();
    settings->cast.insert_or_assign(std::move(key), std::string(voice));
    return save_locked(state, *settings, translate);
}

CommandAnswer start_recording_body(const CommandEnv& env, CommandArgs&) {
    return start_recording(env.app.state, env.recorder, env.app.translate);
}

CommandAnswer stop_recording_body(const CommandEnv& env, CommandArgs&) {
    return stop_recording(env.app.state, env.app.translate);
}

CommandAnswer import_recording_body(const CommandEnv& env, CommandArgs&) {
    return import_recording(env.app.state, env.open_dialog, env.app.translate);
}

CommandAnswer pending_audio_body(const CommandEnv& env, CommandArgs&) {
    return pending_audio(env.app.state, env.app.translate);
}

CommandAnswer check_clip_body(const CommandEnv& env, CommandArgs&) {
    return check_clip(env.app.state.models_dir, env.open_dialog, env.app.translate);
}

CommandAnswer create_voice_body(const CommandEnv& env, CommandArgs& args) {
    return create_voice(env.app.state, text_arg(args, 0), text_arg(args, 1), text_arg(args, 2),
                        env.app.translate);
}

// The preview is given the whole app environment, not just the state and the translation as the
// other voice commands are.
CommandAnswer voice_preview_body(const CommandEnv& env, CommandArgs& args) {
    return voice_preview(env.app, text_arg(args, 0), text_arg(args, 1));
}

CommandAnswer set_active_voice_body(const CommandEnv& env, CommandArgs& args) {
    return set_active_voice(env.app.state, text_arg(args, 0), env.app.translate);
}

CommandAnswer rename_voice_body(const CommandEnv& env, CommandArgs& args) {
    return rename_voice(env.app.state, text_arg(args, 0), text_arg(args, 1), env.app.translate);
}

CommandAnswer delete_voice_body(const CommandEnv& env, CommandArgs& args) {
    return delete_voice(env.app.state, text_arg(args, 0), env.app.translate);
}

CommandAnswer set_cast_voice_body(const CommandEnv& env, CommandArgs& args) {
    return set_cast_voice(env.app.state, text_arg(args, 0), text_arg(args, 1), env.app.translate);
}

}  // namespace quenlo
