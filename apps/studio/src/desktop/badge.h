// The cursor badge: a small transparent window next to the mouse pointer while the program reads
// the selection or the screen aloud or makes a voice clip, "working" first and "speaking" once a
// reading's audio has started. A process-wide generation counter lets only the newest request
// drive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "apps/studio/src/desktop/desktop_env.h"
#include "base/error.h"
#include "narrator/narrator.h"

namespace quenlo {

namespace shell {
class App;
}

// The badge window as the shell shows it; positions in physical pixels.
class BadgeWindow {
  public:
    virtual ~BadgeWindow() = default;
    virtual void run_script(std::string script) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void move_to(int x, int y) = 0;
    virtual std::optional<std::pair<double, double>> pointer() = 0;
    virtual std::optional<double> scale_factor() = 0;
};

struct BadgeEnv {
    BadgeWindow* window = nullptr;  // none: the badge does nothing
    std::function<bool()> player_is_speaking;
    std::function<std::optional<PlayStatus>()> player_status;
    DesktopClock clock;
    // Starts a detached thread; one that cannot start ends the process.
    std::function<void(std::function<void()>)> start_thread;
};

std::atomic<std::uint64_t>& badge_generation();

// "document.body.dataset.state = \"working\"".
std::string badge_state_script(std::string_view state);

// The window "badge": a 54 x 32 overlay of badge.html, hidden, letting the mouse through.
Status create_badge_window(shell::App& app);
// The shell's window "badge" as a BadgeWindow; nullptr when there is none.
std::unique_ptr<BadgeWindow> shell_badge_window(shell::App& app);

// Starts the badge's thread and returns: that thread shows the window as "working" at the pointer,
// unless a hide or a newer show came first, and then runs the follow loop.
void show_badge(const BadgeEnv& env, bool speech);
// Ends any follow loop and hides the window, after a show already under way.
void hide_badge(const BadgeEnv& env);
void place_badge(BadgeWindow& window);
void badge_follow_loop(const BadgeEnv& env, std::uint64_t generation, bool speech);

}  // namespace quenlo
