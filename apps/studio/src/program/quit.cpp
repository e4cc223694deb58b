#include "apps/studio/src/program/quit.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/program/setup.h"
#include "apps/studio/src/speaking/reading.h"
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

void end_program(Workers& workers, int code) {
    const auto wait_then_end = [&workers, code] {
        (void)workers.quit(kQuitWait);
        end_process(code);
    };
    try {
        std::thread(wait_then_end).detach();
    } catch (const std::system_error&) {
        // No thread for the wait: wait here, with the loop held up.
        wait_then_end();
    }
}

void quit_program(shell::App& app, AppState& state, int code) {
    if (auto label = main_window(app)) (void)app.hide(*label);
    stop_reading(state);
    end_program(state.workers, code);
}

}  // namespace quenlo
