// Voice resolution for every speaking path: the voice cache in front of the voice library, the
// active voice, the settings that shape speech, voice names, and the matcher that finds a voice
// asked for by name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/stores/settings.h"
#include "apps/studio/src/stores/voice_records.h"
#include "base/error.h"
#include "voice-engine/pronunciation.h"
#include "voice-engine/voice.h"

namespace quenlo {

struct AppState;

// The settings that shape speech, copied in one go under the settings lock.
struct SpeechPrefs {
    std::vector<Pronunciation> pronunciations;
    float speed = 1.0f;  // the player and the time stretch clamp it to 0.5..2.0
    bool operator==(const SpeechPrefs&) const = default;
};

// A shared engine voice, or an error of one message already in the interface language.
using VoiceAnswer = Result<std::shared_ptr<const Voice>>;

// The cached voice of `id` (exactly as asked for), whatever the engine state; on a miss, the
// engine's readiness message or the voice loaded from the voice library and cached under `id`.
// A failed load leaves the cache as it was. No lock is held while a voice loads, so two threads
// missing the same id may both load it; the later insert wins and both voices work.
VoiceAnswer voice_for_id(AppState& state, std::string_view id, const Translate& translate);

// The setting `active_voice`, unchecked against the library; "Set up a voice first." when unset.
Result<std::string> active_voice_id(AppState& state, const Translate& translate);
// The same from a copy of the settings.
Result<std::string> active_voice_id(const Settings& settings, const Translate& translate);

SpeechPrefs speech_prefs(AppState& state);

// The voice's name, or the empty text when the library cannot give it.
std::string voice_display_name(const AppState& state, std::string_view id);

// The first voice of `voices` whose id is `key` byte for byte, whose name is `key` up to ASCII
// case, or, for a ready-made voice, whose id is "preset-" and then `key` up to ASCII case. The
// three tests are tried on each voice before the next one, so list order decides. Nothing is
// trimmed.
std::optional<VoiceMeta> find_voice(std::vector<VoiceMeta> voices, std::string_view key);

// The id of the voice `find_voice` finds for `name` in the whole library.
std::optional<std::string> voice_id_by_name(const AppState& state, std::string_view name);

// An independent copy of the settings, for reading them at length without the lock.
Settings clone_settings(const Settings& settings);

}  // namespace quenlo
