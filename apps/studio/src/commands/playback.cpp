#include "apps/studio/src/commands/playback.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/stores/file_names.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/speaking/speech_text.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/script.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/speaking/voice_resolution.h"

namespace quenlo {

Status start_detached_thread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return {};
}

void stop_listening(AppState& state) { stop_reading(state); }

void pause_listening(AppState& state, bool paused) {
    auto player = state.player.lock();
    if (*player) (*player)->set_paused(paused);
}

CommandAnswer generate(const AppHandle& app, std::string_view text, const StartThread& start) {
    AppState& state = app.state;
    if (auto engine = ready_engine(state, app.translate); !engine)
        return std::unexpected(std::move(engine.error()));
    auto id = active_voice_id(state, app.translate);
    if (!id) return failure(id.error(), app.translate);
    auto voice = voice_for_id(state, *id, app.translate);
    if (!voice) return std::unexpected(std::move(voice.error()));

    // Counted until the file is made, so that quitting waits for it.
    auto working = state.workers.enter();
    if (!working) return fail(app.translate("Still getting ready, one moment."));
    std::shared_ptr<std::atomic<bool>> cancel;
    {
        auto generation = state.generation.lock();
        if (generation->running)
            return fail(app.translate("Already creating audio. Cancel it first."));
        generation->cancel = std::make_shared<std::atomic<bool>>(false);
        generation->running = true;
        cancel = generation->cancel;
    }
    GenerationJob job{app, std::string(text), std::move(*voice), std::move(*id), std::move(cancel)};
    auto started =
        start([job = std::move(job),
               working = std::make_shared<Workers::Token>(std::move(*working))]() mutable {
            generate_file_thread(std::move(job));
        });
    if (!started) {
        state.generation.lock()->running = false;
        return failure(started.error(), app.translate);
    }
    return std::string();
}

void cancel_generate(AppState& state) { state.generation.lock()->cancel->store(true); }

void report_gen_progress(const AppHandle& app, std::uint64_t done, std::uint64_t total,
                         float audio_secs) {
    app.events.emit(event::kGenProgress,
                    json_text(write_gen_progress_json, GenProgress{done, total, audio_secs}));
}

void report_gen_encoding(const AppHandle& app, float encoded_secs, float audio_secs) {
    app.events.emit(event::kGenEncoding,
                    json_text(write_gen_encoding_json, GenEncoding{encoded_secs, audio_secs}));
}

namespace {

// What a failed generation shows, as its failure record: our own words only; a library's or the
// system's go to the log.
std::string generation_failure(const Error& error, const Translate& translate) {
    std::fprintf(stderr, "text to file: %s\n", error.chain().c_str());
    return failure_record(i18n::user_error(error, "Couldn't make the audio", translate), translate);
}

}  // namespace

void generate_file_thread(GenerationJob job) {
    const auto started = std::chrono::steady_clock::now();
    AppState& state = job.app.state;
    const Translate& translate = job.app.translate;

    // Only the cast is used: a script is named after its voices.
    const Pieces pieces = make_pieces(state, job.text, job.voice, true);
    const std::string label = pieces.cast ? cast_voice_names(state, *pieces.cast)
                                          : voice_display_name(state, job.voice_id);

    const AppHandle& app = job.app;
    auto made = synthesize_text(
        state, job.text, job.voice, true, *job.cancel,
        [&app](std::uint64_t done, std::uint64_t total, float secs) {
            report_gen_progress(app, done, total, secs);
            // What follows the last piece is the file's work: it is shown as such from now on.
            if (done == total) report_gen_encoding(app, 0.0f, secs);
        },
        translate);

    GenDone done;
    if (!made) {
        done.error = generation_failure(made.error(), translate);
    } else if (!*made) {
        done.cancelled = true;
    } else {
        const std::vector<float>& samples = **made;
        const float speed = state.settings.lock()->speed;
        done.audio_secs = static_cast<float>(samples.size()) / 24000.0f;
        const std::string base = export_file_name(job.text);
        Mp4Tags tags;
        tags.title = base;
        tags.artist = label;
        const float whole = done.audio_secs;
        auto bytes = export_m4a(samples, tags, [&app, whole](std::size_t made, std::size_t all) {
            report_gen_encoding(
                app, all ? whole * static_cast<float>(made) / static_cast<float>(all) : whole,
                whole);
        });
        if (!bytes) {
            done.error = generation_failure(bytes.error(), translate);
        } else if (auto entry = state.history.add_audio(std::move(*bytes), "m4a", job.text,
                                                        done.audio_secs, label, speed, "file", "");
                   !entry) {
            done.error = generation_failure(entry.error(), translate);
        } else {
            done.history_id = entry->id;
        }
    }
    done.elapsed_secs =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();

    state.generation.lock()->running = false;
    job.app.events.emit(event::kGenDone, json_text(write_gen_done_json, done));
    job.app.events.emit(event::kHistoryChanged, "null");
}

CommandAnswer stop_listening_body(const CommandEnv& env, CommandArgs&) {
    stop_listening(env.app.state);
    return std::string();
}
CommandAnswer pause_listening_body(const CommandEnv& env, CommandArgs& args) {
    pause_listening(env.app.state, flag_arg(args, 0));
    return std::string();
}
CommandAnswer generate_body(const CommandEnv& env, CommandArgs& args) {
    return generate(env.app, text_arg(args, 0));
}
CommandAnswer cancel_generate_body(const CommandEnv& env, CommandArgs&) {
    cancel_generate(env.app.state);
    return std::string();
}

}  // namespace quenlo
