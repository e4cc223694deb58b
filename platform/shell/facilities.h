// The shell's facilities as the program sets them up and as its commands use them: the
// single-instance lock, the file dialogs, system notifications and launch at login. The App owns
// one holder, reached through App::facilities().
//
// Thread-safety: the set-up members belong to ShellHooks::facilities, which run on the main
// thread before any window exists. Every other member may be called from any thread; a facility
// that was not set up gives the error "<facility> not set up" (a dialog: no answer).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/shell/autostart.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/notifications.h"
#include "platform/shell/single_instance.h"

namespace quenlo::shell {

class App;

class Facilities {
  public:
    // A later start's command line (its own path first) and working folder.
    using SecondStart =
        std::function<void(std::vector<std::string> argv, std::filesystem::path cwd)>;

    // `main_window` gives the window dialogs stay above (none when it is hidden); main thread.
    Facilities(App& app, std::function<GtkWindow*()> main_window);
    ~Facilities();
    Facilities(const Facilities&) = delete;
    Facilities& operator=(const Facilities&) = delete;

    // --- set-up --------------------------------------------------------------------------------
    // Takes the single-instance lock in the private folder `dir`. False when another copy holds
    // it: that copy has taken `argv` and `cwd`, and this start is to end with exit code 0. True
    // otherwise: from then on, each later start's arguments reach `on_second_start` on the main
    // thread, for as long as the App lives.
    Result<bool> claim_single_instance(const std::filesystem::path& dir,
                                       const std::vector<std::string>& argv,
                                       const std::filesystem::path& cwd,
                                       SecondStart on_second_start);
    void enable_dialogs();
    void enable_notifications(platform::Notifier::Options options);
    // Launch at login through `entry`, which starts `exe` with the argument "--hidden".
    void enable_autostart(platform::Autostart entry, std::filesystem::path exe);

    // --- use -----------------------------------------------------------------------------------
    // Queues a system notification; whether it was shown is not reported here.
    Status notify(std::string title, std::string body);

    // The dialogs run on the main thread above the main window and block the calling thread until
    // the user has chosen; called on the main thread, they run a nested loop. Each gives the
    // chosen local path, none when the user cancels.
    Result<std::optional<std::filesystem::path>> open_file(platform::DialogOptions options);
    Result<std::optional<std::filesystem::path>> save_file(platform::DialogOptions options);
    // `options.folder` is the folder shown first.
    Result<std::optional<std::filesystem::path>> pick_folder(platform::DialogOptions options);

    // Writes or removes the launch-at-login entry.
    Status set_autostart(bool enabled);
    // The entry exists and is switched on; false when it cannot be read or is not set up.
    bool autostart_enabled() const;

  private:
    using Dialog = std::optional<std::filesystem::path> (*)(const platform::MainThreadRunner&,
                                                            const platform::DialogOptions&);
    Result<std::optional<std::filesystem::path>> run_dialog(Dialog dialog,
                                                            platform::DialogOptions options);

    App& app_;
    std::function<GtkWindow*()> main_window_;
    bool dialogs_ = false;
    std::unique_ptr<platform::Notifier> notifier_;
    std::optional<platform::Autostart> autostart_;
    std::filesystem::path autostart_exe_;
    // Last: dropped first, so that no hand-over reaches a half-destroyed holder.
    std::unique_ptr<platform::SingleInstance> instance_;
};

}  // namespace quenlo::shell
