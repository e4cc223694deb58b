// The program's self-update: the status record the front end shows with its setters and
// "update-status" events, the manual and background checks through the shell's updater facility,
// the announcement of a new version, the update timer, and the installation.
//
// Locks: the status lock and the pending lock of `Updates` are never held together, nor with the
// settings lock. `Updates::busy` admits one check or one installation at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/notices.h"
#include "platform/shell/updater.h"

namespace quenlo {

// What the updater is doing or found, as the front end receives it.
struct UpdateStatus {
    // "idle", "checking", "available", "up-to-date", "error", "downloading" or "installing"
    std::string state = "idle";
    std::string current;  // the running version
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::uint64_t done = 0;
    std::uint64_t total = 0;           // 0 when the server announced no length
    std::uint64_t checked_at = 0;      // Unix seconds of the last successful check; 0: none yet
    std::optional<std::string> error;  // already in the interface language

    bool operator==(const UpdateStatus&) const = default;
};

// The eight keys in order, absent texts as null.
void write_update_status_json(JsonWriter& out, const UpdateStatus& status);
std::string update_status_json(const UpdateStatus& status);

// What the updater uses of the world, replaceable in tests.
struct UpdateEnv {
    // The facility's settings from the application's configuration.
    shell::UpdaterConfig config;
    std::chrono::milliseconds timeout{30'000};
    shell::InstallEnv install;
    // True while an audiobook is being made.
    std::function<bool(const AppHandle&)> audiobook_busy;
    // Whole Unix seconds; none when the clock stands before 1970.
    std::function<std::optional<std::uint64_t>()> unix_now;
    MonotonicClock clock = std::chrono::steady_clock::now;
    // The timer's waits; false ends the timer (tests only).
    std::function<bool(std::chrono::seconds)> sleep;

    // The system clocks and sleeps, and no audiobook maker: never busy.
    static UpdateEnv system(shell::UpdaterConfig config);
};

// The managed updater state, registered beside the application state.
class Updates {
  public:
    Updates(std::string current, UpdateEnv env);
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    UpdateStatus snapshot() { return status.copy(); }

    Locked<UpdateStatus> status;
    // The update the last successful check found.
    Locked<std::optional<shell::Update>> pending;
    std::atomic<bool> busy{false};
    const UpdateEnv env;
};

// The registered `Updates`; none registered ends the process, a fault of the program.
Updates& updates_of(const AppHandle& app);

// Setters: each changes the status under its lock, then emits "update-status" with the copy.
void set_update_checking(const AppHandle& app);
void set_update_available(const AppHandle& app, const std::string& version,
                          const std::optional<std::string>& notes);
void set_update_up_to_date(const AppHandle& app);
// "error" when manual, else "idle"; the connection message, translated now.
void set_update_failed(const AppHandle& app, bool manual);
void set_update_downloading(const AppHandle& app);
void set_update_progress(const AppHandle& app, std::uint64_t done,
                         std::optional<std::uint64_t> total);
void set_update_retry(const AppHandle& app, const std::string& message);
void set_update_installing(const AppHandle& app);

// True when the build names an update address or $QUENLO_UPDATE_URL is set. Without one no check
// runs: the status stays "idle" with the note that updates are not set up in this build.
bool updates_configured(const AppHandle& app);
void set_updates_not_configured(const AppHandle& app);

// The updater for one check: the configured endpoint or $QUENLO_UPDATE_URL, the 30-second
// time-out; otherwise the error, whose chain is the text to log.
Result<shell::Updater> build_updater(const AppHandle& app);

// One check; blocks. At once and unchanged when a check or an installation runs. The status at
// its end: "available", "up-to-date", or "error" (manual) / "idle" (timer) with the connection
// message; the failure's own text goes to standard error.
UpdateStatus check_for_update(const AppHandle& app, bool manual);

// A system notification for a version not announced before (kept in settings.json).
void announce_update(const AppHandle& app, const std::string& version);

// The timer: 90 s, then every 600 s a check when `auto_update` is on and 12 hours have passed
// since the last successful check.
void update_timer_thread(const AppHandle& app);
// Starts `update_timer_thread` on a detached thread.
void start_update_timer(const AppHandle& app);

// Downloads the pending update with progress, stops the reading, writes updated-from.txt and hands
// the package to the facility, which ends the program. Every other outcome is its message in the
// interface language, the error's message. A success return happens only where the facility's
// exit hook returns (tests).
Status install_update(const AppHandle& app);

}  // namespace quenlo
