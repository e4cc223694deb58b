/*
 * Carries one pending recording, held in AppState, from a chosen audio file to a stored voice.
 * import_recording fills it, pending_audio encodes it for playback and create_voice uses it up, so
 * the last two fail while it is empty. Failures of the dialog, decoder, encoder and voice store
 * pass through i18n::page_failure with the caller's translator before they are answered.
 */
#include "apps/studio/src/voices/voice_commands.h"

#include <fmt/format.h>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/voices/recorder.h"
#include "apps/studio/src/voices/recording_commands.h"
#include "apps/studio/src/stores/voice_records.h"
#include "voice-engine/audio.h"

namespace quenlo {

namespace fs = std::filesystem;

// The pending recording is replaced only after decoding, resampling and the finite check succeed,
// so a cancelled or failed import leaves an earlier one in place.
CommandAnswer import_recording(AppState& state, const OpenDialog& open_dialog,
                               const Translate& translate) {
    auto chosen = open_dialog(FileFilter{translate("Audio"),
                                         {"wav", "mp3", "m4a", "flac", "ogg", "aac"},
                                         translate("Choose a recording to make a voice from"),
                                         FileUse::recording});
    if (!chosen) return i18n::page_failure(chosen.error(), translate);
    // The result has two layers: an error is a failed dialog, an empty optional a cancelled one.
    if (!*chosen) return "null";
    const fs::path path = std::move(**chosen);

    // A long file is decoded only as far as the kept minute needs; its start comes out the same.
    auto decoded = decode_file_prefix(path, kSpeechRate, kMaxImportedSamples);
    if (!decoded) {
        return i18n::page_failure(Error(decoded.error()).context("Couldn't read that file"),
                                  translate);
    }
    auto samples =
        resample_prefix(decoded->samples, decoded->sample_rate, kSpeechRate, kMaxImportedSamples);
    decoded->samples = {};
    // Samples that are not numbers leave a file as unreadable as a broken one.
    if (auto finite = check_finite(samples); !finite) {
        return i18n::page_failure(Error(finite.error())
                                      .with_kind(ErrorKind::not_audio)
                                      .context("Couldn't read that file"),
                                  translate);
    }

    // The report reads the samples, so it must be built before they are moved into the pending
    // recording.
    auto report = recording_report(samples, kSpeechRate);
    translate_checks(report, translate);
    state.pending_recording.replace(std::move(samples));
    return recording_report_json(report);
}

CommandAnswer pending_audio(AppState& state, const Translate& translate) {
    // The guard lives until the return, so the samples are encoded under the lock.
    auto pending = state.pending_recording.lock();
    if (!*pending) return fail(translate("No recording yet."));
    auto wav = encode_wav(**pending, kSpeechRate);
    if (!wav) return i18n::page_failure(wav.error(), translate);
    return std::move(*wav);
}

CommandAnswer create_voice(AppState& state, std::string_view name, std::string_view transcript,
                           std::string_view consent, const Translate& translate,
                           const EngineWait& wait) {
    ASSIGN_OR_RETURN(auto engine, wait_for_engine(state, translate, wait));

    std::vector<float> samples;
    {
        auto pending = state.pending_recording.lock();
        if (!*pending) return fail(translate("No recording yet."));
        // Copied so that the lock is free while the voice is made, and so that a failed creation
        // leaves the recording intact.
        samples = **pending;
    }

    auto created = state.voices.create(*engine, name, samples, transcript, consent);
    if (!created) return i18n::page_failure(created.error(), translate);
    // A reference into `created`, valid to the end because only the voice beside it is moved out
    // below.
    const VoiceMeta& meta = created->meta;

    {
        auto cache = state.voice_cache.lock();
        (*cache)[meta.id] = std::make_shared<const Voice>(std::move(created->voice));
    }
    state.pending_recording.replace(std::nullopt);
    {
        // The lock covers both the change and the save, so the file is written from the settings
        // just changed.
        auto settings = state.settings.lock();
        settings->active_voice = meta.id;
        if (auto saved = Settings::save(state.voices.data_dir(), *settings); !saved)
            return i18n::page_failure(saved.error(), translate);
    }
    return write_voice_meta_json(meta);
}

}  // namespace quenlo
