/*
 * Carries back-end news to the user: a notice goes out as a system notification and as an event,
 * while an engine state is stored, wakes the tray and is then announced. Download callbacks feed
 * that same state path, so progress reaches the windows as ordinary status events.
 */
#include "apps/studio/src/state/notices.h"

#include <memory>
#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/state/payloads.h"
#include "base/json.h"

namespace quenlo {

namespace {

constexpr std::chrono::nanoseconds kProgressEvery = std::chrono::milliseconds(250);

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace

void notify_user(const AppHandle& app, std::string_view title, std::string_view body) {
    std::string shown_title = app.translate(title);
    std::string shown_body = app.translate(body);
    // Joined here because the call below moves both texts away.
    std::string notice = i18n::join_sentences(shown_title, shown_body);
    if (app.notify) {
        // Nothing a notification does may keep the event from going out.
        try {
            app.notify(std::move(shown_title), std::move(shown_body));
        } catch (...) {
        }
    }
    app.events.emit("notice", json_string(notice));
}

void set_status(const AppHandle& app, EngineState next) {
    // Built before the next line moves `next` into the store.
    std::string payload = status_info_to_json(status_info(next, app.translate));
    app.state.engine_state.replace(std::move(next));
    app.state.tray_wake.ring();
    app.events.emit("status", payload);
}

DownloadProgress download_progress(const AppHandle& app, MonotonicClock clock) {
    // The callback is copied by whoever stores it; the copies share one last publication.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(clock());
    return [app, clock = std::move(clock), last](std::uint64_t done, std::uint64_t total) {
        const auto now = clock();
        // With the last publication at 0 ms, a call at 250 ms is dropped and one at 251 ms goes
        // out. The final count passes at once, as does 0 of 0.
        if (now - *last <= kProgressEvery && done != total) return;
        *last = now;
        set_status(app, EngineDownloading{done, total});
    };
}

}  // namespace quenlo
