// Ending the program in order, whoever asks: the tray's Quit, SIGTERM, SIGINT.
#pragma once

#include <chrono>

namespace quenlo {

namespace shell {
class App;
}
struct AppState;
class Workers;

// How long quitting waits for the work under way to reach a safe point. A render stops within
// one piece; encoding a long chapter is what may take this long.
inline constexpr std::chrono::seconds kQuitWait{15};

// Asks every worker to stop at its next safe point and waits for them (at most kQuitWait), then
// ends the process with `code`. What the workers use is never torn down while one of them may
// still run: the process ends without running destructors. Returns at once; the ending runs on a
// thread of its own while the loop goes on.
void end_program(Workers& workers, int code);

// Hides the windows, stops reading, then ends the program as `end_program` does.
void quit_program(shell::App& app, AppState& state, int code);

}  // namespace quenlo
