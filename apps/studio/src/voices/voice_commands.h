// The commands that turn a recording of the user's voice into a cloned voice: import an audio file
// as the recording, play the recording back, and make the voice from it.
#pragma once

#include <cstddef>
#include <string_view>

#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/engine_state.h"

namespace quenlo {

struct AppState;

// An imported recording keeps at most its first 60 s at 24,000 Hz.
inline constexpr std::size_t kMaxImportedSamples = 1'440'000;

// `import_recording`: the file is the one the open dialog gives for `FileUse::recording`. Decodes
// only as much of it as the first 60 s need, keeps those samples at 24,000 Hz as the pending
// recording and answers their report as JSON; "null" when the dialog is cancelled, "Couldn't read
// that file: {}" with the decoder's causes when it cannot be decoded or the kept samples hold NaN
// or infinite values.
CommandAnswer import_recording(AppState& state, const OpenDialog& open_dialog,
                               const Translate& translate);

// `pending_audio`: the pending recording as the raw bytes of a 16-bit mono WAV file at 24,000 Hz,
// or "No recording yet.".
CommandAnswer pending_audio(AppState& state, const Translate& translate);

// `create_voice`: waits for the engine, makes the voice from the pending recording with the voice
// store, caches it, empties the pending recording and makes the voice active in settings.json.
// Answers the new VoiceMeta as compact JSON. A failed creation keeps the pending recording.
CommandAnswer create_voice(AppState& state, std::string_view name, std::string_view transcript,
                           std::string_view consent, const Translate& translate,
                           const EngineWait& wait = EngineWait::system());

}  // namespace quenlo
