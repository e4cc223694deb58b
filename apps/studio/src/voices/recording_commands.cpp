/*
 * Carries a microphone recording between the application state and the recorder thread. Starting
 * fills the shared recorder slot; stopping empties it, then resamples, reports on and stores the
 * samples as the pending recording.
 */
#include "apps/studio/src/voices/recording_commands.h"

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/state/i18n.h"
#include "voice-engine/engine.h"

namespace quenlo {

CommandAnswer start_recording(AppState& state, const RecorderEnv& env, const Translate& translate) {
    stop_reading(state);
    auto slot = state.recorder.lock();
    if (*slot) return "null";
    auto handle = start_recorder(env);
    if (!handle) return i18n::page_failure(handle.error(), translate);
    *slot = std::make_shared<RecorderHandle>(std::move(*handle));
    return "null";
}

CommandAnswer stop_recording(AppState& state, const Translate& translate) {
    std::optional<RecorderHandle> handle;
    {
        auto slot = state.recorder.lock();
        if (!*slot) return fail(translate("Not recording."));
        // Taking the handle out under the lock lets the wait in stop() run without it, and a
        // second stop finds an empty slot.
        handle.emplace(std::move(**slot));
        slot->reset();
    }
    auto recording = handle->stop();
    if (!recording) return i18n::page_failure(recording.error(), translate);

    auto samples = resample(recording->samples, recording->sample_rate, kSpeechRate);
    recording->samples = {};
    auto report = recording_report(samples, kSpeechRate);
    translate_checks(report, translate);
    // Moved last, since the report is computed from these samples.
    state.pending_recording.replace(std::move(samples));
    return recording_report_json(report);
}

void translate_checks(RecordingReport& report, const Translate& translate) {
    for (auto& check : report.checks) check.message = translate(check.message);
}

}  // namespace quenlo
