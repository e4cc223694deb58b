#include "apps/studio/src/app/quit.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "apps/studio/src/app/app_state.h"
#include "apps/studio/src/app/setup.h"
#include "apps/studio/src/commands/reading.h"
#include "platform/shell/app.h"

namespace quenlo {

namespace {

// Ends the process now: every thread stops where it stands, and nothing is destroyed under one
// that still runs. Job files and settings are written whole through renames, so each is either
// the old or the new file.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

void quit_program(shell::App& app, AppState& state, int code) {
    if (auto label = main_window(app)) (void)app.hide(*label);
    stop_reading(state);
    try {
        std::thread([&state, code] {
            (void)state.workers.quit(kQuitWait);
            end_process(code);
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the wait: wait here, with the loop held up.
        (void)state.workers.quit(kQuitWait);
        end_process(code);
    }
}

}  // namespace quenlo
