/*
 * Runs the app's own updates: asks for a newer version by hand or on a timer, keeps the outcome
 * for the front end, and downloads and installs it on request. The work shares one Updates object,
 * reached through the app handle, which holds the status, the update waiting to be installed and a
 * busy flag that admits one check or install at a time. The set_ functions alter the status
 * through change_status, which also emits it as an event. install_update works on what
 * check_for_update left in pending, so a check that found something has to come first.
 */
#include "apps/studio/src/updates/update.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/studio/src/audio_files/audiobook.h"

#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/speaking/reading.h"
#include "base/json.h"
#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kFirstWait{90};
constexpr seconds kTurnWait{600};
// Compared only when the timer wakes, so a check can start up to one kTurnWait later than this.
constexpr std::uint64_t kCheckEvery = 43'200;  // 12 hours
constexpr std::chrono::nanoseconds kProgressEvery = std::chrono::milliseconds(200);

// Falls back to 0 when there is no clock or no reading. A checked_at of 0 looks long overdue to
// the timer, so its next turn with a working clock checks again.
std::uint64_t now_seconds(const Updates& updates) {
    if (!updates.env.unix_now) return 0;
    return updates.env.unix_now().value_or(0);
}

// Changes the status under its lock, then emits the copy.
template <class Change>
void change_status(const AppHandle& app, Change change) {
    Updates& updates = updates_of(app);
    // The copy lets the emit run after the lock is released, so a slow listener, or one that reads
    // the status, doesn't meet a held lock.
    UpdateStatus copy;
    {
        auto status = updates.status.lock();
        change(*status);
        copy = *status;
    }
    try {
        app.events.emit("update-status", update_status_json(copy));
    } catch (...) {
        // A failure to emit is ignored: the front end can read the status again.
    }
}

std::string connection_message(const AppHandle& app) {
    return app.translate(
        fmt::format("Couldn't reach {}. Check your connection and try again.", i18n::web_domain()));
}

// True for empty text too, so empty notes are dropped just like blank ones.
bool only_white_space(std::string_view text) {
    for (unsigned char c : text)
        if (!std::isspace(c)) return false;
    return true;
}

void write_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// The environment's absolute URL, or why it is none.
Result<std::string> parse_absolute_url(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (text.empty()) return fail("empty host");
    if (colon == std::string::npos || colon == 0) return fail("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool ok =
            std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return fail("relative URL without a base");
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return fail("invalid character");
    if (text.compare(colon, 3, "://") == 0 && text.size() == colon + 3) return fail("empty host");
    return text;
}

}  // namespace

// --- Status record ------------------------------------------------------------------------------

void write_update_status_json(JsonWriter& out, const UpdateStatus& s) {
    out.begin_object()
        .member("state", s.state)
        .member("current", s.current)
        .member("version", s.version)
        .member("notes", s.notes)
        .member("done", s.done)
        .member("total", s.total)
        .member("checked_at", s.checked_at)
        .member("error", s.error)
        .end_object();
}

std::string update_status_json(const UpdateStatus& status) {
    JsonWriter w(false);
    write_update_status_json(w, status);
    return w.take();
}

UpdateEnv UpdateEnv::system(shell::UpdaterConfig config) {
    UpdateEnv env;
    env.config = std::move(config);
    env.audiobook_busy = [](const AppHandle& app) { return quenlo::audiobook_busy(app); };
    env.unix_now = []() -> std::optional<std::uint64_t> {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        // A clock set before 1970 gives a negative count, which would turn into a huge number as
        // unsigned.
        if (since.count() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(since).count());
    };
    // The result tells the timer thread whether to go on. Here it is always true, so the loop runs
    // as long as the process; a replacement that returns false ends it.
    env.sleep = [](seconds s) {
        std::this_thread::sleep_for(s);
        return true;
    };
    return env;
}

Updates::Updates(std::string current, UpdateEnv environment) : env(std::move(environment)) {
    status.lock()->current = std::move(current);
}

Updates& updates_of(const AppHandle& app) {
    if (app.updates == nullptr) {
        std::fputs("the updater state was looked up before it was registered\n", stderr);
        std::abort();
    }
    return *app.updates;
}

// Leaves version and notes from an earlier check in place until this one has an outcome.
void set_update_checking(const AppHandle& app) {
    change_status(app, [](UpdateStatus& s) {
        s.state = "checking";
        s.error.reset();
    });
}

void set_update_available(const AppHandle& app, const std::string& version,
                          const std::optional<std::string>& notes) {
    // The clock is read before change_status takes the lock, so env.unix_now never runs under it.
    const std::uint64_t now = now_seconds(updates_of(app));
    change_status(app, [&](UpdateStatus& s) {
        s.state = "available";
        s.version = version;
        s.notes = notes;
        s.checked_at = now;
    });
}

void set_update_up_to_date(const AppHandle& app) {
    const std::uint64_t now = now_seconds(updates_of(app));
    change_status(app, [&](UpdateStatus& s) {
        s.state = "up-to-date";
        s.version.reset();
        s.notes.reset();
        s.checked_at = now;
    });
}

// checked_at stays as it was, so an automatic check that fails is tried again at the timer's next
// turn, about ten minutes later, and not after twelve hours. The error text is set in both cases;
// only a manual check also shows the "error" state.
void set_update_failed(const AppHandle& app, bool manual) {
    std::string message = connection_message(app);
    change_status(app, [&](UpdateStatus& s) {
        s.state = manual ? "error" : "idle";
        s.error = std::move(message);
    });
}

void set_update_downloading(const AppHandle& app) {
    change_status(app, [](UpdateStatus& s) {
        s.state = "downloading";
        s.done = 0;
        s.total = 0;
        s.error.reset();
    });
}

// An unknown total is stored as 0, the same value as at the start of a download.
void set_update_progress(const AppHandle& app, std::uint64_t done,
                         std::optional<std::uint64_t> total) {
    change_status(app, [&](UpdateStatus& s) {
        s.done = done;
        s.total = total.value_or(0);
    });
}

// Going back to "available" keeps version and notes, so the same update can be offered again
// beside the error.
void set_update_retry(const AppHandle& app, const std::string& message) {
    change_status(app, [&](UpdateStatus& s) {
        s.state = "available";
        s.error = message;
    });
}

void set_update_installing(const AppHandle& app) {
    change_status(app, [](UpdateStatus& s) { s.state = "installing"; });
}

// --- Check --------------------------------------------------------------------------------------

Result<shell::Updater> build_updater(const AppHandle& app) {
    Updates& updates = updates_of(app);
    shell::UpdaterBuilder builder(updates.env.config);
    builder.timeout(updates.env.timeout);
    // The variable takes the place of the configured endpoints. A value that isn't valid UTF-8 is
    // passed over and the configured ones stay, while one that doesn't parse as an absolute URL
    // fails the build.
    if (const char* url = std::getenv("QUENLO_UPDATE_URL"); url != nullptr && valid_utf8(url)) {
        ASSIGN_OR_RETURN(auto parsed, parse_absolute_url(url), "QUENLO_UPDATE_URL");
        RETURN_IF_ERROR(builder.endpoints({parsed}));
    }
    return builder.build();
}

bool updates_configured(const AppHandle& app) {
    return !updates_of(app).env.config.endpoints.empty() ||
           std::getenv("QUENLO_UPDATE_URL") != nullptr;
}

void set_updates_not_configured(const AppHandle& app) {
    std::string note = app.translate("Updates aren't set up in this build.");
    change_status(app, [&](UpdateStatus& s) {
        s.state = "idle";
        s.error = std::move(note);
    });
}

UpdateStatus check_for_update(const AppHandle& app, bool manual) {
    Updates& updates = updates_of(app);
    // Without an address there is nothing to ask: no check, and no connection failure to show.
    if (!updates_configured(app)) {
        // Comparing first keeps repeated calls from emitting the same status again.
        if (updates.snapshot().error != app.translate("Updates aren't set up in this build."))
            set_updates_not_configured(app);
        return updates.snapshot();
    }
    // exchange returns the old value, so true means another check or an install is under way, and
    // the caller gets the current status without waiting. Past this point each path has to store
    // false again, or no later check or install could start.
    if (updates.busy.exchange(true)) return updates.snapshot();
    set_update_checking(app);

    std::string failure;
    auto updater = build_updater(app);
    if (!updater) {
        updates.busy.store(false);
        failure = updater.error().chain();
    } else {
        // Three outcomes: an error, success with nothing inside when there is no newer version, or
        // success holding the update.
        auto found = updater->check();
        updates.busy.store(false);
        if (!found) {
            failure = found.error().chain();
        } else if (!*found) {
            // Drops an update found earlier, so install_update can't install one that is no longer
            // offered.
            updates.pending.replace(std::nullopt);
            set_update_up_to_date(app);
            return updates.snapshot();
        } else {
            // Version and notes are copied out before the update is moved into pending below.
            const std::string version = (*found)->version;
            std::optional<std::string> notes = (*found)->notes;
            if (notes && only_white_space(*notes)) notes.reset();
            // Filled before the "available" status goes out, so an install started in answer to
            // that event finds its update.
            updates.pending.replace(std::move(*found));
            set_update_available(app, version, notes);
            if (!manual) announce_update(app, version);
            return updates.snapshot();
        }
    }
    write_line(fmt::format("update check: {}", failure));
    set_update_failed(app, manual);
    return updates.snapshot();
}

// Notifies once per version: if 1.4.0 turns up in check after check, only the first one gets past
// the comparison. The version is recorded in the settings in memory even when saving fails, which
// still stops repeats during this run. The inner block frees the settings lock before the
// notification is sent.
void announce_update(const AppHandle& app, const std::string& version) {
    {
        auto settings = app.state.settings.lock();
        if (settings->update_announced == version) return;
        settings->update_announced = version;
        (void)Settings::save(app.state.data_dir, *settings);  // a failed save is ignored
    }
    notify_user(app, "Tallowby update",
                fmt::format("Version {} is ready to install. Open Tallowby to update.", version));
}

void update_timer_thread(const AppHandle& app) {
    Updates& updates = updates_of(app);
    if (!updates_configured(app)) {
        set_updates_not_configured(app);
        return;
    }
    auto sleep = [&](seconds s) { return !updates.env.sleep || updates.env.sleep(s); };
    if (!sleep(kFirstWait)) return;
    for (;;) {
        // Read anew each turn, so switching automatic updates on or off takes effect without a
        // restart. The lock lasts for this statement only.
        const bool on = app.state.settings.lock()->auto_update;
        const std::uint64_t checked_at = updates.snapshot().checked_at;
        if (on) {
            const auto now = updates.env.unix_now ? updates.env.unix_now() : std::nullopt;
            if (now) {
                // Guards the unsigned subtraction: if the clock was set back from 5000 to 4000,
                // the difference would wrap to a huge number and force a check. With checked_at
                // still 0 after a start, elapsed is far above the limit and the first turn checks.
                const std::uint64_t elapsed = *now > checked_at ? *now - checked_at : 0;
                if (elapsed >= kCheckEvery) (void)check_for_update(app, false);
            }
        }
        if (!sleep(kTurnWait)) return;
    }
}

void start_update_timer(const AppHandle& app) {
    if (!updates_configured(app)) {
        set_updates_not_configured(app);
        return;
    }
    try {
        // The handle is captured by copy because the detached thread runs on after this call
        // returns.
        std::thread([app] { update_timer_thread(app); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start a thread: %s\n", e.what());
        std::abort();
    }
}

// --- Installation -------------------------------------------------------------------------------

Status install_update(const AppHandle& app) {
    Updates& updates = updates_of(app);
    // Copied, not taken out, so a failed download or install leaves pending filled for another
    // try.
    std::optional<shell::Update> update = updates.pending.copy();
    if (!update)
        return fail(app.translate("There's no update to install. Check for updates first."));
    // Tested before busy is taken, so this refusal has no flag to release.
    if (updates.env.audiobook_busy && updates.env.audiobook_busy(app))
        return fail(app.translate(
            "An audiobook is being made. Pause it first, or install the update when it's done."));
    // The flag is shared with check_for_update, so a running check also refuses the install, and
    // no check can replace pending during one.
    if (updates.busy.exchange(true)) return fail(app.translate("Already updating."));

    set_update_downloading(app);
    const MonotonicClock& clock = updates.env.clock;
    auto last = clock();
    std::uint64_t received = 0;
    auto package = shell::download(
        *update,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            received += chunk;
            const auto now = clock();
            // Limits how often progress is emitted. With chunks every 50 ms, the one at 200 ms is
            // still held back and the one at 250 ms is reported; received counts them all, so a
            // later report includes those skipped.
            if (now - last <= kProgressEvery) return;
            last = now;
            set_update_progress(app, received, total);
        },
        updates.env.install);
    if (!package) {
        updates.busy.store(false);
        write_line(fmt::format("update download: {}", package.error().chain()));
        std::string message =
            app.translate("The update couldn't be downloaded. Try again in a moment.");
        set_update_retry(app, message);
        return fail(std::move(message));
    }

    set_update_installing(app);
    stop_reading(app.state);
    // Records the version being replaced. It is written before the install because a successful
    // one normally doesn't come back here, and it is removed again below if the install fails.
    const fs::path note = app.state.data_dir / "updated-from.txt";
    (void)write_file(note, updates.snapshot().current);  // a failure to write is ignored
    auto installed = shell::install(*update, std::move(*package), updates.env.install);
    // busy stays set on this path, so further checks and installs are turned away.
    if (installed) return {};  // the exit hook returned: only a test's does

    updates.busy.store(false);
    std::error_code ec;
    // The error_code form doesn't throw on a file system error, so the failure is still reported
    // below.
    fs::remove(note, ec);
    write_line(fmt::format("update install: {}", installed.error().chain()));
    std::string message = app.translate(
        fmt::format("The update couldn't be installed. Try again, or download it from {}.",
                    i18n::web_domain()));
    set_update_retry(app, message);
    return fail(std::move(message));
}

}  // namespace quenlo
