// The tray icon and menu: the six items, their labels, the pictures of the three looks in a dark
// and a light variant, the menu handler, and `tray_status_loop`, which keeps picture and tooltip up
// to date and tells the front end about the player with "reading", "reading-end" and "speaking".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/events.h"
#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/stores/settings.h"
#include "base/error.h"
#include "narrator/narrator.h"

namespace quenlo {

struct AppState;

// The tray as this module drives it; a failure of any call is ignored.
class TrayFacility {
  public:
    virtual ~TrayFacility() = default;
    // `key` names the picture ("tray-ready-dark"); `png` is its data.
    virtual void set_picture(const std::string& key, const std::string& png) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    virtual void set_item_text(const std::string& item_id, const std::string& text) = 0;
};

// The handles of the six items, in the order open, read, stop, clip, screen, quit.
struct TrayItems {
    std::shared_ptr<TrayFacility> tray;
    std::array<std::string, 6> ids = {"open", "read", "stop", "clip", "screen", "quit"};
};

enum class TrayLook { getting_ready, working, ready };

// The 32 x 32 RGBA picture of a look, row by row; and the same as PNG data.
std::array<std::uint8_t, 32 * 32 * 4> tray_pixels(TrayLook look, bool light);
std::string tray_picture(TrayLook look, bool light);
// "tray-ready-light" and the like.
std::string tray_picture_key(TrayLook look, bool light);

// The label of an action, translated, a tab and the accelerator.
std::string action_label(const Translate& translate, ShortcutAction action,
                         std::string_view accelerator);

// The menu as setup builds it: id and text, an empty id for the separator.
struct TrayEntry {
    std::string id;
    std::string text;
};
std::array<TrayEntry, 7> tray_menu(const Translate& translate, const std::string& read,
                                   const std::string& screen, const std::string& clip,
                                   const std::string& stop);

// Renews the six item texts under the settings lock and then the tray-items lock.
void refresh_tray_labels(AppState& state, const Translate& translate);
inline void refresh_tray_labels(const AppHandle& app) {
    refresh_tray_labels(app.state, app.translate);
}

// What one turn of the status loop reads and where it writes.
struct TrayLoopEnv {
    EventSink* events = nullptr;
    Translate translate;
    std::function<bool()> light_theme;
    std::function<std::optional<PlayStatus>()> player_status;  // none: no player or idle
    // How the last job ended; none: no player or no job ended yet. Unset: not told.
    std::function<std::optional<JobEnd>()> player_end;
    std::function<bool()> engine_ready;
    std::function<bool()> player_speaking;
    std::function<bool()> clip_busy;
    std::function<std::string()> language;
    std::function<std::string()> read_accelerator;
    std::function<std::shared_ptr<TrayFacility>()> tray;  // nullptr: no icon this turn
    // Sleeps at most the time given; true when woken early because something may have changed.
    // Unset: a plain sleep.
    std::function<bool(std::chrono::milliseconds)> wait;
};

class TrayStatusLoop {
  public:
    // Reads the theme flag once.
    explicit TrayStatusLoop(TrayLoopEnv env);
    void turn();
    // How long to rest before the next turn: 150 ms, or, once 13 turns in a row found no player
    // status, nothing busy and nothing to render, up to the next turn that reads the theme. The
    // turns slept through would have done nothing, because whatever changes what they read rings
    // the loop awake first.
    std::chrono::milliseconds pause() const;
    // After a rest of `slept` (ended early when `woken`): counts the turns slept through, and
    // after a wake goes back to a turn every 150 ms.
    void rested(std::chrono::milliseconds slept, bool woken);

  private:
    struct Rendered {
        bool ready = false;
        bool busy = false;
        bool light = false;
        std::string language;
    };
    TrayLoopEnv env_;
    std::uint64_t n_ = 0;
    std::uint64_t quiet_turns_ = 0;
    bool light_ = false;
    bool emitted_any_ = false;  // "reading" carried a status last
    std::optional<PlayStatus> last_status_;
    std::uint64_t ends_told_ = 0;  // JobEnd::count of the last end told
    std::optional<Rendered> rendered_;
};

// Runs TrayStatusLoop turns for ever, resting `pause` between them.
[[noreturn]] void tray_status_loop(TrayLoopEnv env);

}  // namespace quenlo
