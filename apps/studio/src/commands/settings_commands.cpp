/*
 * Carries out the commands on voices and settings and offers them as a table of names and body
 * functions. A body unpacks its positional arguments and calls the function of the same purpose,
 * which does its checks before it takes the settings lock, then changes the settings and writes
 * them under that one lock. Renaming and autostart leave the settings alone. Deleting a voice
 * reaches furthest: it goes through the player, the voice library, the voice cache and the
 * settings, in that order.
 */
#include "apps/studio/src/commands/settings_commands.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/stores/voice_records.h"
#include "base/utf.h"

namespace quenlo {
namespace {

// The error is turned into a text, then translated; the caller receives the finished message, not
// the error itself.
std::unexpected<std::string> failure(const Error& e, const Translate& translate) {
    return std::unexpected(translate(error_text(e)));
}

// Writes the settings held under `settings`' lock; the in-memory change stays whatever happens.
CommandAnswer save_locked(AppState& state, const Settings& settings, const Translate& translate) {
    if (auto saved = Settings::save(state.data_dir, settings); !saved)
        return failure(saved.error(), translate);
    // Success without a value is an empty string.
    return std::string();
}

// One boolean setting: set, saved, the lock held while saving.
CommandAnswer set_flag(AppState& state, bool Settings::*field, bool enabled,
                       const Translate& translate) {
    // The guard lives until the function returns, so no other holder of this lock can change the
    // settings between the change and the write.
    auto settings = state.settings.lock();
    (*settings).*field = enabled;
    return save_locked(state, *settings, translate);
}

}  // namespace

std::vector<Pronunciation> trim_pronunciations(std::span<const Pronunciation> list) {
    std::vector<Pronunciation> out;
    for (const Pronunciation& p : list) {
        std::string word(trim(p.word));
        // Tested after trimming: a word of three blanks is skipped, while " Dr " is kept as "Dr"
        // even when its say is empty.
        if (word.empty()) continue;
        out.push_back({std::move(word), std::string(trim(p.say))});
    }
    return out;
}

CommandAnswer set_active_voice(AppState& state, std::string_view id, const Translate& translate) {
    // An id the library can't find is refused before the settings are touched, so the former
    // active voice stays.
    if (auto meta = state.voices.meta(id); !meta) return failure(meta.error(), translate);
    auto settings = state.settings.lock();
    settings->active_voice = std::string(id);
    return save_locked(state, *settings, translate);
}

CommandAnswer rename_voice(AppState& state, std::string_view id, std::string_view name,
                           const Translate& translate) {
    auto meta = state.voices.rename(id, name);
    if (!meta) return failure(meta.error(), translate);
    // The answer is built from the record the library returned, not from the name that was passed
    // in.
    return write_voice_meta_json(*meta);
}

CommandAnswer delete_voice(AppState& state, std::string_view id, const Translate& translate) {
    stop_reading(state);
    // When the removal fails, the cache and the settings stay as they were, though the reading has
    // already been stopped.
    if (auto removed = state.voices.remove(id); !removed)
        return failure(removed.error(), translate);
    // The cache guard is a temporary that ends with this statement, so the cache lock and the
    // settings lock are not held together here.
    state.voice_cache.lock()->erase(std::string(id));
    auto settings = state.settings.lock();
    if (settings->active_voice == id) {
        // The list is asked for after the removal, so the deleted voice can't be picked again.
        // With "b" deleted and "a" and "c" left in that order, "a" becomes active; with none left
        // the setting is empty.
        const auto left = state.voices.user_voices();
        settings->active_voice =
            left.empty() ? std::nullopt : std::optional<std::string>(left.front().id);
    }
    // Tested apart from the active voice, since one id can hold both roles.
    if (settings->agent_voice == id) settings->agent_voice.reset();
    return save_locked(state, *settings, translate);
}

CommandAnswer save_settings(AppState& state, float speed, std::span<const Pronunciation> list,
                            const Translate& translate) {
    // Trimming needs no settings, so it is done before the lock is taken.
    auto rules = trim_pronunciations(list);
    auto settings = state.settings.lock();
    // Values outside the range are pulled to its nearest end: 0.2 becomes 0.5, and 5.0 becomes
    // 2.0.
    settings->speed = std::clamp(speed, 0.5f, 2.0f);
    settings->pronunciations = std::move(rules);
    return save_locked(state, *settings, translate);
}

CommandAnswer set_autostart(const SetAutostart& autostart, bool enabled,
                            const Translate& translate) {
    // Without a callback there is nothing to call, so this is answered as an error of its own.
    if (!autostart) return std::unexpected(translate("autostart not set up"));
    if (auto done = autostart(enabled); !done) return failure(done.error(), translate);
    return std::string();
}

CommandAnswer set_cast_voice(AppState& state, std::string_view speaker, std::string_view voice,
                             const Translate& translate) {
    if (auto meta = state.voices.meta(voice); !meta) return failure(meta.error(), translate);
    // " Anna " and "ANNA" both give the key "anna", so they share one entry and the later
    // assignment replaces the earlier voice.
    std::string key = to_lower(trim(speaker));
    auto settings = state.settings.lock();
    settings->cast.insert_or_assign(std::move(key), std::string(voice));
    return save_locked(state, *settings, translate);
}

CommandAnswer set_conversations(AppState& state, bool enabled, const Translate& translate) {
    return set_flag(state, &Settings::conversations, enabled, translate);
}

CommandAnswer set_auto_update(AppState& state, bool enabled, const Translate& translate) {
    return set_flag(state, &Settings::auto_update, enabled, translate);
}

namespace {

// The bodies share one signature so that they fit the table below; the unnamed parameter is not
// used by them.
CommandAnswer set_active_voice_body(const CommandEnv& env, std::string_view, Args& args) {
    return set_active_voice(env.app.state, text_arg(args, 0), env.app.translate);
}
CommandAnswer rename_voice_body(const CommandEnv& env, std::string_view, Args& args) {
    return rename_voice(env.app.state, text_arg(args, 0), text_arg(args, 1), env.app.translate);
}
CommandAnswer delete_voice_body(const CommandEnv& env, std::string_view, Args& args) {
    return delete_voice(env.app.state, text_arg(args, 0), env.app.translate);
}
CommandAnswer save_settings_body(const CommandEnv& env, std::string_view, Args& args) {
    // Argument 0 is the speed and argument 1 the list; std::get throws when argument 1 holds
    // another type.
    return save_settings(env.app.state, decimal_arg(args, 0),
                         std::get<std::vector<Pronunciation>>(args[1]), env.app.translate);
}
CommandAnswer set_autostart_body(const CommandEnv& env, std::string_view, Args& args) {
    return set_autostart(env.set_autostart, flag_arg(args, 0), env.app.translate);
}
CommandAnswer set_cast_voice_body(const CommandEnv& env, std::string_view, Args& args) {
    return set_cast_voice(env.app.state, text_arg(args, 0), text_arg(args, 1), env.app.translate);
}
CommandAnswer set_conversations_body(const CommandEnv& env, std::string_view, Args& args) {
    return set_conversations(env.app.state, flag_arg(args, 0), env.app.translate);
}
CommandAnswer set_auto_update_body(const CommandEnv& env, std::string_view, Args& args) {
    return set_auto_update(env.app.state, flag_arg(args, 0), env.app.translate);
}

}  // namespace

std::span<const BodyEntry> settings_bodies() {
    // Static storage keeps the entries alive after the return, which the span needs because it
    // owns nothing.
    static constexpr BodyEntry kBodies[] = {
        {"set_active_voice", set_active_voice_body},
        {"rename_voice", rename_voice_body},
        {"delete_voice", delete_voice_body},
        {"save_settings", save_settings_body},
        {"set_autostart", set_autostart_body},
        {"set_cast_voice", set_cast_voice_body},
        {"set_conversations", set_conversations_body},
        {"set_auto_update", set_auto_update_body},
    };
    return kBodies;
}

}  // namespace quenlo
