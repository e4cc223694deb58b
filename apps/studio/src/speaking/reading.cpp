/*
 * Stops and queries the player held in the application state. Each function keeps the player lock
 * until it returns, so the null test still holds when the player is called.
 */
#include "apps/studio/src/speaking/reading.h"

#include "apps/studio/src/state/app_state.h"

namespace quenlo {

void stop_reading(AppState& state) {
    auto player = state.player.lock();
    if (*player) (*player)->stop();
}

std::optional<PlayStatus> player_status(AppState& state) {
    auto player = state.player.lock();
    if (!*player) return std::nullopt;
    return (*player)->status();
}

std::optional<JobEnd> player_last_end(AppState& state) {
    auto player = state.player.lock();
    if (!*player) return std::nullopt;
    return (*player)->last_end();
}

bool player_is_speaking(AppState& state) {
    auto player = state.player.lock();
    return *player && (*player)->is_speaking();
}

}  // namespace quenlo
