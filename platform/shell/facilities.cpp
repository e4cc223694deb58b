/*
 * Gives the program its optional desktop services through one object tied to the app. Each service
 * is set up first by its claim or enable call, and until then its requests fail with an error, or
 * report false in the case of autostart_enabled. Work that belongs to the main thread is sent
 * there through the app: second starts are posted without waiting, dialogs are run with the caller
 * blocked.
 */
#include "platform/shell/facilities.h"

#include "platform/shell/app.h"

namespace quenlo::shell {

namespace fs = std::filesystem;

Facilities::Facilities(App& app, std::function<GtkWindow*()> main_window)
    : app_(app), main_window_(std::move(main_window)) {}

Facilities::~Facilities() = default;

// False means that another instance has taken over the arguments and nothing is kept here; true
// means that this process holds the claim for as long as instance_ lives. The callback captures
// this object, so the object must not go away before the claim. Each second start copies the
// handler into its job, which leaves the original for the next one.
Result<bool> Facilities::claim_single_instance(const fs::path& dir,
                                               const std::vector<std::string>& argv,
                                               const fs::path& cwd, SecondStart on_second_start) {
    // The handler runs on the lock's listener thread; the work belongs to the main thread.
    auto claimed = platform::SingleInstance::claim(
        dir, argv, cwd,
        [this, on_second = std::move(on_second_start)](std::vector<std::string> args, fs::path at) {
            app_.post([on_second, args = std::move(args), at = std::move(at)]() mutable {
                on_second(std::move(args), std::move(at));
            });
        });
    RETURN_IF_ERROR(claimed);
    if (claimed->handed_over()) return false;
    instance_ = std::move(claimed->instance);
    return true;
}

void Facilities::enable_dialogs() { dialogs_ = true; }

void Facilities::enable_notifications(platform::Notifier::Options options) {
    notifier_ = std::make_unique<platform::Notifier>(std::move(options));
}

// Only remembers the entry and the program path; nothing is written until set_autostart, which is
// also where an unusable path is reported.
void Facilities::enable_autostart(platform::Autostart entry, fs::path exe) {
    autostart_.emplace(std::move(entry));
    autostart_exe_ = std::move(exe);
}

Status Facilities::notify(std::string title, std::string body) {
    if (!notifier_) return fail("notifications not set up");
    notifier_->notify(std::move(title), std::move(body));
    return {};
}

// An error means that dialogs were not enabled, an empty path that the user chose nothing.
Result<std::optional<fs::path>> Facilities::run_dialog(Dialog dialog,
                                                       platform::DialogOptions options) {
    if (!dialogs_) return fail("dialogs not set up");
    // The dialog reads `options` on the main thread, where the main window may be looked up.
    platform::MainThreadRunner on_main = [&](std::function<void()> job) {
        app_.post_sync([&] {
            // The parent is filled in just before the job reads it. This works because the dialog
            // code holds options by reference; a copy made earlier would miss the parent.
            if (!options.parent) options.parent = main_window_();
            job();
        });
    };
    return dialog(on_main, options);
}

Result<std::optional<fs::path>> Facilities::open_file(platform::DialogOptions options) {
    return run_dialog(&platform::open_file, std::move(options));
}

Result<std::optional<fs::path>> Facilities::save_file(platform::DialogOptions options) {
    return run_dialog(&platform::save_file, std::move(options));
}

Result<std::optional<fs::path>> Facilities::pick_folder(platform::DialogOptions options) {
    return run_dialog(&platform::pick_folder, std::move(options));
}

Status Facilities::set_autostart(bool enabled) {
    if (!autostart_) return fail("launch at login not set up");
    return enabled ? autostart_->enable(autostart_exe_) : autostart_->disable();
}

bool Facilities::autostart_enabled() const { return autostart_ && autostart_->is_enabled(); }

}  // namespace quenlo::shell
