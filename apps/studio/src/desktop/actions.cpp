/*
 * Turns a shortcut or a tray choice into speech, recognized text or an audio clip on the
 * clipboard. start_action gives the three long actions a thread each; they take text from the
 * selection or a captured picture, pass it to the functions held in Desktop and report through
 * notices. The badge goes up before the slow work, and failures after that take it down, while a
 * successful reading leaves it to the badge's own follow loop. In AppState, screen_requests lets a
 * newer capture retire an older one and clip_busy admits one clip at a time.
 */
#include "apps/studio/src/desktop/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/stores/file_names.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "apps/studio/src/desktop/selection.h"
#include "base/json.h"
#include "base/utf.h"

namespace quenlo {

namespace {

using namespace std::chrono_literals;

// At one look every 150 ms, 90 seconds allow about 600 looks at the clipboard.
constexpr auto kScreenPoll = 150ms;
constexpr auto kScreenWait = 90s;

// A failure as a notice's text: its lines as the user reads them, in the interface language,
// our outer sentences with their causes (the plain sentence of a kind that names one).
std::string notice_text(const Error& e, const Translate& translate) {
    return i18n::plain_chain(e, translate);
}

}  // namespace

long shown_seconds(float seconds) {
    // A 0.4-second clip counts as 1; 2.5 gives 2 and 3.5 gives 4, as a tie goes to the even
    // neighbour.
    const float at_least = std::max(seconds, 1.0f);
    return static_cast<long>(std::nearbyint(at_least));  // the default mode: half to even
}

std::string clip_ready_text(long seconds, bool pasted, const Translate& translate) {
    // One second has texts of its own: most languages say it in the singular.
    if (pasted) {
        return translate(seconds == 1 ? std::string("1-second clip pasted.")
                                      : fmt::format("{}-second clip pasted.", seconds));
    }
    // The number is put in before translating, so translate receives the whole sentence: 12 gives
    // "12 seconds. Press Ctrl+V in a chat to paste it."
    return translate(seconds == 1 ? std::string("1 second. Press Ctrl+V in a chat to paste it.")
                                  : fmt::format("{} seconds. Press {} in a chat to paste it.",
                                                seconds, "Ctrl+V"));
}

void selection_read_thread(const AppHandle& app, const Desktop& desktop) {
    // True makes the follow loop watch the player, so that the badge can change to "speaking" and
    // leave when the audio ends.
    show_badge(desktop.badge, true);
    auto text = read_selection(*desktop.io, desktop.clock);
    // Without a selection the reading ends silently, unlike the clip, which tells the user to
    // select something.
    if (!text) {
        hide_badge(desktop.badge);
        return;
    }
    if (auto ok = desktop.speak(app.state, *text, "selection", app.translate); !ok) {
        hide_badge(desktop.badge);
        notify_user(app, "Tallowby", notice_text(ok.error(), app.translate));
    }
}

Status open_snipping_tool(const Desktop& desktop) {
    if (!desktop.start_area_capture()) return fail("Windows' snipping tool didn't open.");
    return {};
}

void screen_read_thread(const AppHandle& app, const Desktop& desktop) {
    // fetch_add returns the old count, so adding 1 gives this request's own number: from 4 it
    // becomes 5, and the next request's 6 makes this one leave its loop.
    const std::uint64_t mine = app.state.screen_requests.fetch_add(1) + 1;
    // Taken before the tool opens; taken afterwards, a picture that arrived quickly would already
    // be counted and the loop would miss it.
    std::uint64_t seq = desktop.io->clipboard_sequence();
    if (auto opened = open_snipping_tool(desktop); !opened) {
        notify_user(app, "Couldn't read the screen", notice_text(opened.error(), app.translate));
        return;
    }
    const auto deadline = desktop.clock.now() + kScreenWait;
    std::optional<Picture> picture;
    while (!picture) {
        desktop.clock.sleep(kScreenPoll);
        // Checked before the clipboard is touched, so an older request doesn't also pick up the
        // newer one's picture. Leaving here or at the deadline needs no clean-up, because the
        // badge isn't up yet.
        if (app.state.screen_requests.load() != mine) return;
        if (desktop.clock.now() > deadline) return;
        if (desktop.io->clipboard_sequence() == seq) continue;
        // Remembering the new number means a change without a picture, such as copied text, is
        // examined once and the wait goes on.
        seq = desktop.io->clipboard_sequence();
        picture = desktop.io->read_clipboard_picture();
    }
    show_badge(desktop.badge, true);
    auto text = desktop.ocr_clipboard_image(picture->rgba, picture->width, picture->height);
    if (!text) {
        hide_badge(desktop.badge);
        notify_user(app, "Couldn't read the screen", notice_text(text.error(), app.translate));
        return;
    }
    // Recognition can succeed with nothing but white space; other text goes on untrimmed.
    if (trim(*text).empty()) {
        hide_badge(desktop.badge);
        notify_user(app, "No text found", "There's no text in that part of the screen.");
        return;
    }
    std::string payload;
    // The event's payload is JSON, so the text is quoted and escaped. It is emitted before
    // speaking, and so arrives even when speaking fails.
    append_json_string(payload, *text);
    app.events.emit("screen-text", payload);
    if (auto ok = desktop.speak(app.state, *text, "screen", app.translate); !ok) {
        hide_badge(desktop.badge);
        notify_user(app, "Tallowby", notice_text(ok.error(), app.translate));
    }
}

void voice_clip_thread(const AppHandle& app, const Desktop& desktop) {
    // The exchange tests and sets in one step, so two threads can't both get through; the second
    // leaves without a notice.
    if (app.state.clip_busy.exchange(true)) return;
    app.state.tray_wake.ring();
    // Noted before synthesis, during which the user may switch windows; pasting later requires
    // this same window in front.
    const std::uint64_t front = desktop.io->foreground_window();
    show_badge(desktop.badge, false);

    enum class Outcome { failure, nothing_selected, success };
    Outcome outcome = Outcome::failure;
    std::string message;
    // The steps run in a lambda so that each early return still reaches the clean-up below. The
    // outcome starts as failure, so a failing step only has to set the message.
    [&] {
        auto text = read_selection(*desktop.io, desktop.clock);
        if (!text) {
            outcome = Outcome::nothing_selected;
            return;
        }
        auto voice_id = active_voice_id(app.state, app.translate);
        if (!voice_id) {
            message = notice_text(voice_id.error(), app.translate);
            return;
        }
        auto voice = voice_for_id(app.state, *voice_id, app.translate);
        if (!voice) {
            message = notice_text(voice.error(), app.translate);
            return;
        }
        auto samples = desktop.synthesize(app.state, *text, *voice, app.translate);
        // Two cases end here: an error, told by its own text, and a success that holds no samples,
        // told as "cancelled".
        if (!samples || !*samples) {
            message =
                samples ? app.translate("cancelled") : notice_text(samples.error(), app.translate);
            return;
        }
        const std::string name = voice_display_name(app.state, *voice_id);
        const std::string base = export_file_name(*text);
        Mp4Tags tags;
        tags.title = base;
        tags.artist = name;
        auto bytes = export_m4a(**samples, tags);
        if (!bytes) {
            message = notice_text(bytes.error(), app.translate);
            return;
        }
        const float speed = app.state.settings.lock()->speed;
        // 60000 samples make 2.5 seconds, which the history keeps as is and the notice shows as 2.
        const float seconds = static_cast<float>((*samples)->size()) / 24000.0f;
        auto entry = app.state.history.add_audio(std::move(*bytes), "m4a", *text, seconds, name,
                                                 speed, "clip", "");
        if (!entry) {
            message = notice_text(entry.error(), app.translate);
            return;
        }
        // The clipboard takes the clip as a file, so it must be in the history first to have a
        // path.
        auto path = app.state.history.audio_path(entry->id);
        if (!path) {
            message = notice_text(path.error(), app.translate);
            return;
        }
        if (auto copied = copy_file_to_clipboard(*desktop.files, *path); !copied) {
            message = notice_text(copied.error(), app.translate);
            return;
        }
        const bool auto_paste = app.state.settings.lock()->clip_auto_paste;
        const long shown = shown_seconds(seconds);
        // The tests run left to right, so no keys are sent if the setting is off or another window
        // is in front. The clip is on the clipboard by now, so a paste that doesn't happen still
        // counts as success.
        const bool pasted = auto_paste && desktop.io->foreground_window() == front &&
                            paste_replacing_selection(*desktop.io, desktop.clock, front);
        message = clip_ready_text(shown, pasted, app.translate);
        outcome = Outcome::success;
    }();

    app.state.clip_busy.store(false);
    hide_badge(desktop.badge);
    switch (outcome) {
        case Outcome::failure:
            notify_user(app, "Couldn't make the voice clip", message);
            break;
        case Outcome::nothing_selected:
            notify_user(app, "No text selected",
                        "Select some text first, then press the shortcut.");
            break;
        case Outcome::success:
            notify_user(app, "Voice clip ready", message);
            app.events.emit("history-changed", "null");
            break;
    }
}

void start_action(const AppHandle& app, const Desktop& desktop, ShortcutAction action) {
    switch (action) {
        case ShortcutAction::read:
            // The thread outlives this call, so it takes its own copy of app; desktop is only
            // referred to and must outlive the detached threads.
            desktop.start_thread([app, &desktop] { selection_read_thread(app, desktop); });
            break;
        case ShortcutAction::clip:
            desktop.start_thread([app, &desktop] { voice_clip_thread(app, desktop); });
            break;
        case ShortcutAction::screen:
            desktop.start_thread([app, &desktop] { screen_read_thread(app, desktop); });
            break;
        case ShortcutAction::stop:
            desktop.stop(app.state);
            break;
    }
}

void on_tray_menu(const AppHandle& app, const Desktop& desktop, std::string_view item) {
    if (item == "open") {
        // The callback may be unset, and calling an empty std::function would throw.
        if (desktop.show_main_window) desktop.show_main_window();
    } else if (item == "quit") {
        if (desktop.quit) desktop.quit(0);
    } else if (auto action = kShortcutActionWords.find(item)) {
        start_action(app, desktop, *action);
    }
}

}  // namespace quenlo
