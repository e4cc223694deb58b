// How far the speech engine has come (downloading, loading, ready, failed), its status record for
// the front end, and the two gates of every speaking path: `ready_engine`, which answers at once,
// and `wait_for_engine`, which waits for a loading engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/stores/models.h"
#include "base/error.h"
#include "voice-engine/engine.h"

namespace quenlo {

struct AppState;

struct EngineDownloading {
    std::uint64_t done = 0;   // bytes received over all missing model files
    std::uint64_t total = 0;  // bytes of all missing model files
};
struct EngineDownloadFailed {
    Error error;  // one of the download errors of stores/models.h
};
// The model files are there and the engine is being loaded; also the state at start.
struct EngineLoading {};
struct EngineReady {
    std::shared_ptr<const Engine> engine;
};
struct EngineFailed {
    std::string message;  // the load error with its causes, joined by ": "
};
using EngineState =
    std::variant<EngineDownloading, EngineDownloadFailed, EngineLoading, EngineReady, EngineFailed>;

// The front end's view of the engine state.
struct StatusInfo {
    std::string state;    // "downloading", "download-error", "loading", "ready", "error"
    std::string message;  // a line for the user
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string code;  // "no-space", "network", "damaged", "disk"; empty unless a download failed
    bool operator==(const StatusInfo&) const = default;
};

// Only a download failure's message is translated; the others go out as they are.
StatusInfo status_info(const EngineState& state, const Translate& translate);

// The shared engine, or an error of one message already in the interface language.
using EngineAnswer = Result<std::shared_ptr<const Engine>>;

// Answers under the engine-state lock, never waiting for more.
EngineAnswer ready_engine(AppState& state, const Translate& translate);

// The clock and the pause between two looks of `wait_for_engine`.
struct EngineWait {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static EngineWait system();
};

// Waits until the engine is ready, looking every 200 ms. A download keeps it waiting without a
// limit; loading for more than 180 s gives "Timed out loading the model."; a failed download or
// load gives that state's message at once. Never call it on the thread of the event loop.
EngineAnswer wait_for_engine(AppState& state, const Translate& translate,
                             const EngineWait& wait = EngineWait::system());

}  // namespace quenlo
