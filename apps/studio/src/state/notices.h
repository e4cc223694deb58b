// Telling the user what happens outside the window: system notifications mirrored as "notice"
// events, and the engine state with its "status" events, the download progress among them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/events.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/stores/models.h"

namespace quenlo {

struct AppState;
class Audiobooks;
class Updates;

// The window shell's notification facility: shows a system notification with a title and a text.
// Its failures stay with it (the shell's notifier reports them to a handler of its own).
using Notify = std::function<void(std::string title, std::string body)>;

// What the back end's threads hold of the running program: the application state, the events to
// every window, the translator into the interface language and the notifications. A copy is as
// good as the original; everything it refers to lives until the program ends. Every part may be
// used from any thread.
struct AppHandle {
    AppState& state;
    EventSink& events;
    Translate translate;
    Notify notify;
    // The audiobook store setup registered; null while none is.
    Audiobooks* audiobooks = nullptr;
    // The updater state setup registered; null while none is.
    Updates* updates = nullptr;
};

// Shows the translated title and body as a system notification and emits "notice" with the JSON
// string of the translated texts one sentence after the other, in the interface language's
// punctuation ("{title}. {body}" in English). Never fails: a notification that cannot be
// shown still leaves the event.
void notify_user(const AppHandle& app, std::string_view title, std::string_view body);

// The only writer of the engine state: stores `next` (dropping the stored state and its engine
// reference) and then, with the lock released, emits "status" with its StatusInfo.
void set_status(const AppHandle& app, EngineState next);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The progress callback of one download: publishes downloading (done, total) through set_status
// when more than 250 ms have passed since the last publication (at first, since the callback was
// made) and always when done equals total.
DownloadProgress download_progress(const AppHandle& app,
                                   MonotonicClock clock = std::chrono::steady_clock::now);

}  // namespace quenlo
