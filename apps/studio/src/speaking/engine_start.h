// Engine start: downloads the missing model files, loads the speech engine, imports the user's own
// voice on a fresh installation and makes one discarded warm-up synthesis, publishing each step as
// the engine state.
#pragma once

#include <functional>
#include <string>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/stores/models.h"

namespace quenlo {

class Engine;

// What engine start needs besides the application handle.
struct EngineStartOptions {
    // The interface language code in effect.
    std::function<std::string()> current_language;
    // Starts the voice pack install of a language, on a thread of its own when a pack is needed;
    // returns at once.
    std::function<void(const std::string& lang)> install_language_pack;
    // The download's world; its `cancel` token ends a download in flight at the program's exit.
    DownloadEnv download = DownloadEnv::system();
    // When set, the download runs on this runner (whose token replaces `download.cancel`), so
    // its owner can cancel it and wait for it to end; the thread waits for the result.
    DownloadRunner* runner = nullptr;
    MonotonicClock clock = std::chrono::steady_clock::now;
};

// The body of the engine start thread: runs once and ends. The setup starts it on a detached
// thread, and `retry_download` again while the state is a download failure. The states published:
// with every model file there, ready or failed; with some missing, downloading (0, total), the
// throttled progress, then loading and ready or failed, or download failed. A cancelled download
// ends the thread without a state or a message.
void engine_start_thread(const AppHandle& app, const EngineStartOptions& options);

// Once, on a fresh installation: makes "My voice" (consent "own") from the installation's
// voice/my-voice.m4a and voice/my-voice.txt and makes it the active voice. Nothing happens when
// QUENLO_NO_IMPORT is set (even empty) or a user voice exists; every failure is silent.
void first_run_import(AppState& state, const Engine& engine);

}  // namespace quenlo
