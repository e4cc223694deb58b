// Stand-ins, under their final names, for the parts of the program that setup calls and that are
// not built yet: the updater, the tray,
// the cursor badge, the global shortcuts and the voice packs. Each does what the program does
// while that part is missing: nothing, and it never fails. The module that builds a part replaces
// its stand-in here.
#pragma once

#include <filesystem>
#include <string>

#include "apps/studio/src/app/notices.h"
#include "base/error.h"

namespace quenlo {

namespace shell {
class App;
}

// --- Updates. ------------------------------------------------------------------------------------
// The updater's state: the running version, "idle", nothing pending.
struct Updates {
    std::string current;
    std::string state = "idle";
};
// No update checks yet: starts nothing.
void start_update_timer(const AppHandle& app);
// No voice packs yet: nothing to install.
void install_language_pack(const AppHandle& app, const std::string& lang);

// --- Tray, badge and shortcuts. ------------------------------------------------------------------
// No tray yet: builds nothing and leaves `tray_items` empty.
Status build_tray(const AppHandle& app);
// No tray yet: no item texts to renew.
void refresh_tray_labels(const AppHandle& app);
// No status loop yet: starts nothing.
void tray_status_loop(const AppHandle& app);
// No badge window yet.
Status create_badge_window(shell::App& app, const AppHandle& handle);
// No global shortcuts yet: registers nothing and records no error.
void register_shortcuts(const AppHandle& app);

}  // namespace quenlo
