// One idle turn of the tray status loop: nothing changed, so nothing is emitted or touched.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "apps/studio/src/desktop/tray.h"

namespace quenlo {
namespace {

// Counts events instead of delivering them, which lets the benchmark tell whether a turn stayed
// idle.
class CountingSink final : public EventSink {
  public:
    void emit(std::string_view, std::string_view) override { ++count; }
    int count = 0;
};

class NullTray final : public TrayFacility {
  public:
    void set_picture(const std::string&, const std::string&) override {}
    void set_tooltip(const std::string&) override {}
    void set_item_text(const std::string&, const std::string&) override {}
};

// Gives the loop callbacks with constant answers, so from the second turn on it sees the same
// state as before. Turns are called directly here, hence the empty wait.
void BM_TrayTurnIdle(benchmark::State& state) {
    // The loop keeps a plain pointer to this sink, so it is declared first and outlives the loop.
    CountingSink events;
    auto tray = std::make_shared<NullTray>();
    TrayStatusLoop loop({.events = &events,
                         .translate = [](std::string_view s) { return std::string(s); },
                         .light_theme = [] { return false; },
                         .player_status = [] { return std::optional<PlayStatus>(); },
                         .player_end = [] { return std::optional<JobEnd>(); },
                         .engine_ready = [] { return true; },
                         .player_speaking = [] { return false; },
                         .clip_busy = [] { return false; },
                         .language = [] { return std::string("en"); },
                         .read_accelerator = [] { return std::string("Ctrl+Alt+R"); },
                         .tray = [tray] { return tray; },
                         .wait = {}});
    loop.turn();  // the first turn renders
    // The baseline is taken after the rendering turn, whose events are expected. If that turn
    // emitted 3, the count must still be 3 after all timed turns; a single extra event marks the
    // run as failed.
    const int rendered = events.count;
    for (auto _ : state) loop.turn();
    if (events.count != rendered) state.SkipWithError("an idle turn emitted an event");
}
BENCHMARK(BM_TrayTurnIdle);

}  // namespace
}  // namespace quenlo

BENCHMARK_MAIN();
