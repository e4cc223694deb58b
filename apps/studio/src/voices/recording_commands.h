// The commands that record the user's voice from the microphone. The recording, resampled to
// 24,000 Hz, becomes the pending recording from which a voice is made.
#pragma once

#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/voices/recorder.h"
#include "voice-engine/audio.h"

namespace quenlo {

struct AppState;

// `start_recording`: stops any reading, then starts a recorder unless one is held already (even
// one that ended by itself at 90 s). Answers "null", or the recorder's error with its causes,
// translated. Holds the recorder lock while the microphone opens.
CommandAnswer start_recording(AppState& state, const RecorderEnv& env, const Translate& translate);

// `stop_recording`: takes the held recorder, stops it and keeps its samples at 24,000 Hz as the
// pending recording. Answers the recording's report as JSON, "Not recording." without a recorder,
// or the recorder's error with its causes; every text translated.
CommandAnswer stop_recording(AppState& state, const Translate& translate);

// Replaces each check's message by its translation; kind and level stay.
void translate_checks(RecordingReport& report, const Translate& translate);

}  // namespace quenlo
