// The action threads: reading the selection aloud, reading text on the screen, and the voice clip;
// and the starters the tray menu and the shortcuts call. Each request runs on a new detached
// thread so the event loop never waits for the clipboard, the capture, recognition or synthesis.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/desktop/badge.h"
#include "apps/studio/src/desktop/desktop_env.h"
#include "apps/studio/src/stores/settings.h"
#include "base/error.h"
#include "platform/system/clipboard.h"

namespace quenlo {

// What the actions reach beyond the application state. The speech functions default to the
// program's own; tests may replace them.
struct Desktop {
    DesktopIo* io = nullptr;
    BadgeEnv badge;
    DesktopClock clock;
    Clipboard* files = nullptr;  // the clipboard that takes the clip as a file

    // Starts the screen-area capture, whose picture arrives on the clipboard. Nothing yet: the
    // capture belongs to the documents part, which sets this; until then it fails.
    std::function<Status()> start_area_capture = [] { return fail("no area capture yet"); };
    // Text recognition of a clipboard picture (8-bit RGBA rows). Nothing yet: the documents part
    // sets this; until then it fails with its message.
    std::function<Result<std::string>(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t)>
        ocr_clipboard_image =
            [](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) -> Result<std::string> {
        return fail("Text recognition isn't available yet.");
    };

    // Fails with a message for the user, in the interface language.
    std::function<Status(AppState&, std::string_view text, std::string_view label,
                         const Translate&)>
        speak;
    std::function<SynthesisResult(AppState&, std::string_view text,
                                  std::shared_ptr<const Voice> voice, const Translate&)>
        synthesize;
    std::function<void(AppState&)> stop;

    std::function<void()> show_main_window;
    std::function<void(int code)> quit;
    // Starts a detached thread; one that cannot start ends the process.
    std::function<void(std::function<void()>)> start_thread;
};

// Fills `speak`, `synthesize` and `stop` with the speaking pipeline's functions.
void use_speaking_pipeline(Desktop& desktop);

void selection_read_thread(const AppHandle& app, const Desktop& desktop);
void screen_read_thread(const AppHandle& app, const Desktop& desktop);
void voice_clip_thread(const AppHandle& app, const Desktop& desktop);

// The capture's start, or "Windows' snipping tool didn't open.".
Status open_snipping_tool(const Desktop& desktop);

// Read, clip and screen start their thread; stop stops reading at once (callers are on the event
// loop).
void start_action(const AppHandle& app, const Desktop& desktop, ShortcutAction action);
// The tray menu: "open" shows the main window, "quit" ends with exit code 0, the words of the four
// actions start them; any other id does nothing.
void on_tray_menu(const AppHandle& app, const Desktop& desktop, std::string_view item);

// The clip's length as the notice shows it: at least 1, rounded half to even.
long shown_seconds(float seconds);
// The voice clip notice's text for a clip of `seconds` (as shown_seconds gives them), pasted or
// waiting on the clipboard, in the interface language.
std::string clip_ready_text(long seconds, bool pasted, const Translate& translate);

}  // namespace quenlo
