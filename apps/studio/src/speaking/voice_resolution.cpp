/*
 * Turns an id or a spoken name into a voice, and copies out the settings that speech needs. A
 * request by id tries the cache, then the engine's readiness, then the library, and stores what it
 * loaded. A request by name runs one matcher over the library's list and gives back an id. Locks
 * on the shared state are held only for short lookups and copies, not while a voice loads.
 */
#include "apps/studio/src/speaking/voice_resolution.h"

#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/state/engine_state.h"

namespace quenlo {

namespace {

constexpr std::string_view kPresetPrefix = "preset-";

// Does not depend on the locale, and leaves the bytes of multi-byte UTF-8 letters as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when only the letters A to Z differ in case; every other byte must match.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // Also keeps `b[i]` below within range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool matches(const VoiceMeta& voice, std::string_view key) {
    if (voice.id == key) return true;
    if (equals_ascii_nocase(voice.name, key)) return true;
    // The prefix test has to come before `substr`, which throws when the start lies past the end:
    // "preset" has 6 bytes and the prefix 7.
    return voice.builtin && voice.id.starts_with(kPresetPrefix) &&
           equals_ascii_nocase(std::string_view(voice.id).substr(kPresetPrefix.size()), key);
}

Result<std::string> active_voice_or_refusal(std::optional<std::string> id,
                                            const Translate& translate) {
    if (!id) return fail(translate("Set up a voice first."));
    return std::move(*id);
}

}  // namespace

VoiceAnswer voice_for_id(AppState& state, std::string_view id, const Translate& translate) {
    {
        // Held for this block only, so other threads can use the cache while this one loads a
        // voice.
        auto cache = state.voice_cache.lock();
        if (auto it = cache->find(std::string(id)); it != cache->end()) return it->second;
    }
    // Comes after the cache lookup, so a cached voice is served even while the engine is not
    // ready. An engine that is not ready ends the call here with its message.
    ASSIGN_OR_RETURN(auto engine, ready_engine(state, translate));
    auto loaded = state.voices.load_voice(*engine, id);
    if (!loaded) return i18n::page_failure(loaded.error(), translate);
    auto voice = std::make_shared<const Voice>(std::move(*loaded));
    state.voice_cache.lock()->insert_or_assign(std::string(id), voice);
    return voice;
}

Result<std::string> active_voice_id(AppState& state, const Translate& translate) {
    // Copied out first: the lock is not held while the message is translated.
    std::optional<std::string> id = state.settings.lock()->active_voice;
    return active_voice_or_refusal(std::move(id), translate);
}

Result<std::string> active_voice_id(const Settings& settings, const Translate& translate) {
    return active_voice_or_refusal(settings.active_voice, translate);
}

SpeechPrefs speech_prefs(AppState& state) {
    // Held until both values are copied, so the rules and the speed belong to the same moment.
    auto settings = state.settings.lock();
    return SpeechPrefs{settings->pronunciations, settings->speed};
}

std::string voice_display_name(const AppState& state, std::string_view id) {
    auto meta = state.voices.meta(id);
    return meta ? std::move(meta->name) : std::string();
}

std::optional<VoiceMeta> find_voice(std::vector<VoiceMeta> voices, std::string_view key) {
    for (VoiceMeta& voice : voices) {
        // `voices` is this function's own copy, so the match can be moved out of it.
        if (matches(voice, key)) return std::move(voice);
    }
    return std::nullopt;
}

std::optional<std::string> voice_id_by_name(const AppState& state, std::string_view name) {
    auto found = find_voice(state.voices.list(), name);
    if (!found) return std::nullopt;
    return std::move(found->id);
}

// Settings holds values only (strings, lists, maps), so a copy shares nothing with the original.
Settings clone_settings(const Settings& settings) { return settings; }

}  // namespace quenlo
