// The threads that turn finished readings into history entries and prune the history hourly.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "apps/studio/src/state/events.h"
#include "apps/studio/src/stores/history.h"
#include "narrator/read_report.h"
#include "base/channel.h"

namespace quenlo {

// Handles reports in arrival order until every sender is gone. `speed` reads the settings' speed
// under the settings lock.
void history_writer(Receiver<std::optional<ReadReport>> reports, const History& history,
                    const std::function<float()>& speed, EventSink& events);

// Turns one report into a history entry; answers whether an entry was added.
bool write_history_report(const ReadReport& report, const History& history, float speed,
                          EventSink& events);

// Prunes every hour, forever. `sleep` waits for the period (tests pass their own).
[[noreturn]] void history_tick_loop(const History& history, EventSink& events,
                                    const std::function<void(std::chrono::seconds)>& sleep);
// One turn of the loop after its sleep.
void history_tick(const History& history, EventSink& events);

}  // namespace quenlo
