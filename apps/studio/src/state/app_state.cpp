/*
 * Builds the shared state from what setup hands over, and ends the process when a lock's value was
 * left half-changed.
 */
#include "apps/studio/src/state/app_state.h"

#include <cstdio>
#include <cstdlib>

namespace quenlo {

void poisoned_lock() {
    std::fputs("a shared value was left half-changed by a failed thread; ending\n", stderr);
    std::abort();
}

// The stores take their folders from the member data_dir, declared before them and so already set;
// init.data_dir has been moved from by then.
AppState::AppState(AppStateInit init)
    : data_dir(std::move(init.data_dir)),
      install_dir(std::move(init.install_dir)),
      models_dir(std::move(init.models_dir)),
      languages_dir(std::move(init.languages_dir)),
      voices(std::move(init.voices)),
      history(data_dir / "history", init.clock),
      library(data_dir / "library", init.clock),
      read_reports(std::move(init.read_reports)),
      settings(std::in_place, std::move(init.settings)),
      agent(std::in_place, std::move(init.agent)),
      updated_from(std::in_place, std::move(init.updated_from)) {}

}  // namespace quenlo
