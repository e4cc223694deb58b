// Stand-ins, under their final names, for the parts of the program that setup calls and that are
// not built yet: the audiobook maker, the agent job registry and service, the tray,
// the cursor badge and the global shortcuts. Each does what the program does
// while that part is missing: nothing, and it never fails. The module that builds a part replaces
// its stand-in here.
#pragma once

#include <filesystem>
#include <string>

#include "apps/studio/src/app/notices.h"
#include "apps/studio/src/updates/language_pack_install.h"  // no longer stand-ins
#include "apps/studio/src/updates/update.h"
#include "base/error.h"

namespace quenlo {

namespace shell {
class App;
}

// --- Audiobooks: made and registered; no worker yet. -------------------------------------------
class Audiobooks {
  public:
    // Creates the audiobooks folder (with its parents) and keeps it.
    static Result<Audiobooks> create(std::filesystem::path dir);
    const std::filesystem::path& dir() const { return dir_; }

  private:
    explicit Audiobooks(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};
// No audiobook worker yet: starts nothing.
void start_audiobook_thread(const AppHandle& app);

// --- Agent jobs and the local speech service. ----------------------------------------------------
// The registry of agent audio jobs; no job can be started yet, so it stays empty.
struct Jobs {};
// The service is not built yet: turning it on starts nothing and succeeds.
Status set_agent_service(const AppHandle& app, bool on);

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
