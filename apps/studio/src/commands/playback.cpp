#include "apps/studio/src/commands/playback.h"

#include <algorithm>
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

void report_gen_encoding(const AppHandle& app, const GenEncoding& encoding) {
    app.events.emit(event::kGenEncoding, json_text(write_gen_encoding_json, encoding));
}

namespace {

// The stages of the work after the last piece, in order, each with the share of the bar it fills:
// about its share of the time the three take for long speech (the encoding takes the most).
struct FileStage {
    const char* name;
    float from;
    float to;
};
constexpr FileStage kStretch{"stretch", 0.0f, 0.1f};
constexpr FileStage kMark{"mark", 0.1f, 0.35f};
constexpr FileStage kEncode{"encode", 0.35f, 1.0f};

// "gen-encoding" through the stages: each fills its part of the bar as its samples are done, told
// at its start, at each further percent of it and at its end, so that the bar never stands still
// for longer than a slice of a stage takes.
class FileProgress {
  public:
    explicit FileProgress(const AppHandle& app) : app_(app) {}

    void set_audio_secs(float secs) { audio_secs_ = secs; }
    void stage(const FileStage& stage, std::size_t done, std::size_t total) {
        const std::uint64_t pct = total == 0 ? 100 : std::min(done, total) * 100 / total;
        if (&stage == stage_ && pct <= pct_) return;
        stage_ = &stage;
        pct_ = pct;
        // A stage's end is its bound itself, so that the last one ends the bar at 1 exactly.
        const float share = done >= total
                                ? stage.to
                                : stage.from + (stage.to - stage.from) * static_cast<float>(done) /
                                                   static_cast<float>(total);
        report_gen_encoding(app_, GenEncoding{stage.name, share, audio_secs_});
    }

  private:
    const AppHandle& app_;
    float audio_secs_ = 0;
    const FileStage* stage_ = nullptr;
    std::uint64_t pct_ = 0;
};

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
    FileProgress file(app);
    auto made = synthesize_text(
        state, job.text, job.voice, true, *job.cancel,
        [&app, &file](std::uint64_t done, std::uint64_t total, float secs) {
            report_gen_progress(app, done, total, secs);
            file.set_audio_secs(secs);
        },
        translate,
        // What follows the last piece is the file's work: it is shown as such from now on.
        [&file](FinishStage stage, std::size_t done, std::size_t total) {
            file.stage(stage == FinishStage::stretch ? kStretch : kMark, done, total);
        });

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
        file.set_audio_secs(done.audio_secs);
        file.stage(kEncode, 0, samples.size());
        auto bytes = export_m4a(samples, tags, [&file](std::size_t made, std::size_t all) {
            file.stage(kEncode, made, all);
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
