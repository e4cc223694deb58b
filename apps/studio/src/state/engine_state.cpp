/*
 * Words the engine state for the front end and for failed commands, and hands out the loaded
 * engine, at once or after a wait. The wait is a poll: each round asks ready_engine first, then
 * looks at the state under its lock to choose between waiting on and failing.
 */
#include "apps/studio/src/state/engine_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "apps/studio/src/state/app_state.h"

namespace quenlo {

namespace {

using namespace std::chrono_literals;

constexpr auto kLook = 200ms;
constexpr auto kLoadLimit = 180s;

// Joins one lambda per alternative into a single visitor. std::visit needs a match for each, so a
// new alternative of EngineState won't compile until both visits below handle it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The front end's code of a download error's kind (stores/models.h); a failed transfer is
// "network", and so is any other.
std::string_view error_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::no_space:
            return "no-space";
        case ErrorKind::download_damaged:
            return "damaged";
        case ErrorKind::save_failed:
            return "disk";
        default:
            return "network";
    }
}

// The message that ready_engine gives for a state that is not ready.
std::string not_ready_message(const EngineState& state, const Translate& translate) {
    return std::visit(
        Overloaded{
            [&](const EngineDownloading& d) {
                // In 128 bits, so done × 100 cannot overflow; a total of 0 counts as 1.
                const auto total = static_cast<unsigned __int128>(d.total == 0 ? 1 : d.total);
                // Rounds down: 1 of 3 bytes gives 33. If done exceeds total the figure passes 100;
                // the cap only keeps the cast to 64 bits from wrapping.
                const auto percent = static_cast<std::uint64_t>(std::min<unsigned __int128>(
                    static_cast<unsigned __int128>(d.done) * 100 / total,
                    std::numeric_limits<std::uint64_t>::max()));
                return translate(fmt::format(
                    "Still downloading the voice model ({}%). It's needed once.", percent));
            },
            [&](const EngineDownloadFailed& f) { return translate(f.error.message()); },
            [&](const EngineLoading&) { return translate("Still getting ready, one moment."); },
            [&](const EngineReady&) { return std::string(); },
            [&](const EngineFailed& f) {
                return translate(fmt::format("The voice engine failed to load: {}", f.message));
            },
        },
        state);
}

}  // namespace

StatusInfo status_info(const EngineState& state, const Translate& translate) {
    return std::visit(Overloaded{
                          [](const EngineDownloading& d) {
                              return StatusInfo{"downloading", "Downloading the voice model\u2026",
                                                d.done, d.total, ""};
                          },
                          [&](const EngineDownloadFailed& f) {
                              return StatusInfo{"download-error", translate(f.error.message()), 0,
                                                0, std::string(error_code(f.error.kind()))};
                          },
                          [](const EngineLoading&) {
                              return StatusInfo{"loading", "Getting ready\u2026", 0, 0, ""};
                          },
                          [](const EngineReady&) {
                              return StatusInfo{"ready", "Ready", 0, 0, ""};
                          },
                          [](const EngineFailed& f) {
                              // The load error goes out bare here, while not_ready_message puts it
                              // into a translated sentence.
                              return StatusInfo{"error", f.message, 0, 0, ""};
                          },
                      },
                      state);
}

EngineAnswer ready_engine(AppState& state, const Translate& translate) {
    // The guard lives until the return, so the shared pointer is copied under the lock and keeps
    // the engine alive for the caller whatever the state becomes later. translate also runs under
    // this lock, so it must not take it again.
    auto engine_state = state.engine_state.lock();
    if (const auto* ready = std::get_if<EngineReady>(&*engine_state)) return ready->engine;
    return fail(not_ready_message(*engine_state, translate));
}

EngineWait EngineWait::system() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

EngineAnswer wait_for_engine(AppState& state, const Translate& translate, const EngineWait& wait) {
    auto start = wait.now();
    for (;;) {
        // ready_engine has released the lock again when it returns; the mutex is not recursive, so
        // this call can't move into the locked block below. Coming before the quitting check, it
        // still hands out a ready engine while the program ends.
        if (auto engine = ready_engine(state, translate)) return engine;
        // A program that is ending waits for no download or load.
        if (state.workers.quitting()) return fail(translate("Still getting ready, one moment."));
        {
            auto engine_state = state.engine_state.lock();
            const EngineState& now_state = *engine_state;
            if (std::holds_alternative<EngineDownloading>(now_state)) {
                // The time limit covers loading only.
                start = wait.now();
            } else if (std::holds_alternative<EngineLoading>(now_state)) {
                // Counted from the last look that saw a download, or from the call if none did:
                // after ten minutes of downloading, loading still gets its full 180 s.
                if (wait.now() - start > kLoadLimit)
                    return fail(translate("Timed out loading the model."));
            } else if (std::holds_alternative<EngineReady>(now_state)) {
                // Became ready between the two looks: take it at once.
                continue;
            } else {
                // Only the two failed states get here, and this wait ends with either.
                return fail(not_ready_message(now_state, translate));
            }
        }
        // Sleeps after the block has released the lock, so other threads can change the state
        // meanwhile.
        wait.sleep(kLook);
    }
}

}  // namespace quenlo
