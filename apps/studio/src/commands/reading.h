// Reading aloud through the one player of the program.
#pragma once

namespace quenlo {

struct AppState;

// Stops what the player plays, under the player lock; nothing when no player exists yet.
void stop_reading(AppState& state);

}  // namespace quenlo
