#include "apps/studio/src/speaking/engine_start.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/memory.h"
#include "voice-engine/audio.h"
#include "voice-engine/engine.h"
#include "voice-engine/ort.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarmUpText = "Warm up.";

std::vector<ModelFile> missing_model_files(const fs::path& folder) {
    std::vector<ModelFile> missing;
    for (const ModelFile& file : MODEL_FILES) {
        if (model_file_missing(folder, file)) missing.push_back(file);
    }
    return missing;
}

Status run_download(const EngineStartOptions& options, const fs::path& folder,
                    std::vector<ModelFile> files, DownloadProgress progress) {
    if (options.runner == nullptr) {
        return download_models(folder, files, progress, options.download);
    }
    // Shared, so the runner's thread may still be inside set_value when this one returns.
    auto result = std::make_shared<std::promise<Status>>();
    auto answer = result->get_future();
    options.runner->start(
        folder, std::move(files), std::move(progress),
        [result](const Status& r) { result->set_value(r); }, options.download);
    return answer.get();
}

// Downloads what is missing. false: the thread ends here (the download failed or was cancelled).
bool download_missing(const AppHandle& app, const EngineStartOptions& options,
                      const fs::path& folder) {
    std::vector<ModelFile> missing = missing_model_files(folder);
    if (missing.empty()) return true;
    if (options.install_language_pack) {
        options.install_language_pack(options.current_language ? options.current_language()
                                                               : std::string("en"));
    }
    std::uint64_t total = 0;
    for (const ModelFile& file : missing) total += file.size;
    set_status(app, EngineDownloading{0, total});
    auto done =
        run_download(options, folder, std::move(missing), download_progress(app, options.clock));
    if (!done) {
        // A cancelled download is the program's exit, not something to tell the user.
        if (done.error().kind() == ErrorKind::cancelled) return false;
        std::fputs(fmt::format("model download: {}\n", done.error().message()).c_str(), stderr);
        set_status(app, EngineDownloadFailed{done.error()});
        return false;
    }
    set_status(app, EngineLoading{});
    return true;
}

// One synthesis whose audio is dropped, so the first real reading does not pay for cold caches.
void warm_up(const AppHandle& app) {
    auto engine = ready_engine(app.state, app.translate);
    if (!engine) return;
    auto id = active_voice_id(app.state, app.translate);
    if (!id) return;
    auto voice = voice_for_id(app.state, *id, app.translate);
    if (!voice) return;
    const std::atomic<bool> stop{false};
    (void)(*engine)->synthesize_auto(kWarmUpText, **voice, stop,
                                     [](std::span<const float>) { return true; });
}

}  // namespace

void first_run_import(AppState& state, const Engine& engine) {
    if (std::getenv("QUENLO_NO_IMPORT") != nullptr) return;
    if (!state.voices.user_voices().empty()) return;
    const fs::path folder = state.install_dir / "voice";
    auto audio = decode_file(folder / "my-voice.m4a");
    if (!audio) return;
    auto transcript = read_file(folder / "my-voice.txt");
    if (!transcript || !valid_utf8(*transcript)) return;
    std::vector<float> samples = resample(audio->samples, audio->sample_rate, kSpeechRate);
    auto created = state.voices.create(engine, "My voice", samples, *transcript, "own");
    if (!created) return;
    auto settings = state.settings.lock();
    settings->active_voice = created->meta.id;
    (void)Settings::save(state.data_dir, *settings);
}

void engine_start_thread(const AppHandle& app, const EngineStartOptions& options) {
    const fs::path folder = app.state.models_dir;
    if (!download_missing(app, options, folder)) return;

    auto loaded = Engine::load(folder / MODEL_FILES[0].name, folder / MODEL_FILES[1].name,
                               folder / MODEL_FILES[2].name);
    if (!loaded) {
        set_status(app, EngineFailed{loaded.error().chain()});
        return;
    }
    first_run_import(app.state, **loaded);
    set_status(app, EngineReady{std::move(*loaded)});
    warm_up(app);
    // The load and the warm-up ran the runtime's one-time set-up code and freed the scratch
    // memory of both; the program may now wait long for its first reading without holding them.
    release_onnx_runtime_start_pages();
    platform::release_free_heap();
}

}  // namespace quenlo
