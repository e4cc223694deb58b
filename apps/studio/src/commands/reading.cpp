/*
 * Stops the player, holding its lock until the stop call returns.
 */
#include "apps/studio/src/commands/reading.h"

#include "apps/studio/src/app/app_state.h"

namespace quenlo {

void stop_reading(AppState& state) {
    auto player = state.player.lock();
    if (*player) (*player)->stop();
}

}  // namespace quenlo
