/*
 * Stops the program's player under its lock; does nothing without one.
 */
#include "apps/studio/src/reading.h"

#include "apps/studio/src/app_state.h"

namespace quenlo {

void stop_reading(AppState& state) {
    auto player = state.player.lock();
    if (*player) (*player)->stop();
}

}  // namespace quenlo
