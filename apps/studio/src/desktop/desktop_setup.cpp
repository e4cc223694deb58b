/*
 * Connects the desktop actions to the real keyboard, clipboard, tray, badge window and shortcuts,
 * and keeps those pieces for the life of the process. build_desktop must come first: it makes the
 * single DesktopProgram that the tray, badge, shortcut and registered-object functions reach
 * through registered(), which aborts without it. SystemIo and ShellTray adapt the platform classes
 * to the interfaces the actions and the tray loop use. The callbacks made here hold references to
 * the application, its handle or its state, so those must outlive them.
 */
#include "apps/studio/src/desktop/desktop_setup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/desktop/shortcuts.h"
#include "apps/studio/src/speaking/reading.h"
#include "platform/shell/app.h"
#include "platform/shell/system_clipboard.h"
#include "platform/shell/theme.h"
#include "platform/shell/tray.h"
#include "platform/shell/x11_hotkeys.h"
#include "platform/system/key_input.h"
#include "platform/system/runtime_dir.h"

namespace quenlo {

namespace {

void start_detached(std::function<void()> body) {
    try {
        // std::thread reports a failed start by throwing, which is what the catch handles. An
        // exception that escapes body on the new thread isn't caught here and ends the process
        // through std::terminate.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start a thread: %s\n", e.what());
        std::abort();
    }
}

// The keyboard through XTest (none without the extension: no keys are held or sent) and the GTK
// clipboard.
class SystemIo final : public DesktopIo {
  public:
    // keys may be null, so each keyboard call tests it first. The clipboard is only borrowed and
    // must outlive this object.
    SystemIo(std::unique_ptr<platform::KeyInput> keys, platform::SystemClipboard& board)
        : keys_(std::move(keys)), board_(board) {}
    bool any_key_held() override { return keys_ && keys_->any_down(); }
    void send_keys(std::span<const KeyStroke> strokes) override {
        if (!keys_) return;
        std::vector<platform::KeyEvent> events;
        // The order is kept, since a press has to come before its release, and the whole series
        // goes out in one call.
        for (const auto& s : strokes) events.push_back({s.vk, s.up});
        keys_->send(events);
    }
    std::uint64_t clipboard_sequence() override { return board_.sequence(); }
    std::optional<bool> wait_clipboard_change(std::uint64_t seq,
                                              std::chrono::milliseconds within) override {
        return board_.wait_change(seq, within);
    }
    ClipText read_clipboard_text() override {
        auto read = board_.read_text();
        // Occupied and none both come back with empty text, so a caller has to look at the kind to
        // tell them apart.
        switch (read.kind) {
            case platform::ClipboardText::Kind::text:
                return {ClipText::Kind::text, read.text};
            case platform::ClipboardText::Kind::occupied:
                return {ClipText::Kind::occupied, {}};
            case platform::ClipboardText::Kind::none:
                break;
        }
        return {ClipText::Kind::none, {}};
    }
    void write_clipboard_text(std::string text) override {
        (void)board_.write_text(std::move(text));
    }
    std::optional<Picture> read_clipboard_picture() override {
        auto p = board_.read_picture();
        if (!p) return std::nullopt;
        return Picture{std::move(p->rgba), static_cast<std::uint32_t>(p->width),
                       static_cast<std::uint32_t>(p->height)};
    }
    // Without a keyboard connection the answer is 0, the interface's value for no window.
    std::uint64_t foreground_window() override { return keys_ ? keys_->foreground_window() : 0; }

  private:
    std::unique_ptr<platform::KeyInput> keys_;
    platform::SystemClipboard& board_;
};

// The tray on the main thread, whichever thread asks.
class ShellTray final : public TrayFacility {
  public:
    ShellTray(shell::App& app, std::unique_ptr<platform::Tray> tray)
        : app_(app), tray_(std::move(tray)) {}
    void set_picture(const std::string& key, const std::string& png) override {
        // The strings are captured by value because the posted work may run after the caller's own
        // are gone. The post doesn't keep this object alive, so it must outlast work still
        // waiting.
        app_.post([this, key, png] { (void)tray_->set_picture(key, png); });
    }
    void set_tooltip(const std::string& text) override {
        app_.post([this, text] { tray_->set_tooltip(text); });
    }
    void set_item_text(const std::string& id, const std::string& text) override {
        app_.post([this, id, text] { (void)tray_->set_item_text(id, text); });
    }

  private:
    shell::App& app_;
    std::unique_ptr<platform::Tray> tray_;
};

// Owns the pieces that desktop points to with raw pointers. Each sits behind a unique_ptr and
// keeps its address, but replacing the clipboard, io or badge means setting the matching pointer
// in desktop again.
struct DesktopProgram {
    std::unique_ptr<platform::SystemClipboard> clipboard;
    std::unique_ptr<SystemIo> io;
    std::unique_ptr<BadgeWindow> badge;
    std::unique_ptr<platform::GlobalHotkeys> hotkeys;
    Desktop desktop;
};

DesktopProgram* program = nullptr;  // never freed: it lives as long as the process

DesktopProgram& registered() {
    if (!program) {
        std::fputs("the desktop was used before setup built it\n", stderr);
        std::abort();
    }
    return *program;
}

}  // namespace

Status build_desktop(shell::App& app, const AppHandle& handle) {
    // A second build is refused because callbacks already handed out refer to the first program.
    if (program) return fail("the desktop was built twice");
    auto* p = new DesktopProgram;
    p->clipboard = std::make_unique<platform::SystemClipboard>();
    auto keys = platform::KeyInput::open();
    // A missing keyboard is reported but not fatal: SystemIo takes a null pointer and the
    // clipboard goes on working.
    if (!keys) std::fprintf(stderr, "desktop: %s\n", error_chain(keys.error()).c_str());
    p->io = std::make_unique<SystemIo>(keys ? std::move(*keys) : nullptr, *p->clipboard);
    Desktop& d = p->desktop;
    d.io = p->io.get();
    d.files = p->clipboard.get();
    d.start_thread = start_detached;
    d.badge.start_thread = start_detached;
    // The capture refers to the state itself rather than to handle, so the callback needs only the
    // state to stay alive.
    d.badge.player_is_speaking = [&state = handle.state] { return player_is_speaking(state); };
    d.badge.player_status = [&state = handle.state] { return player_status(state); };
    use_speaking_pipeline(d);
    d.show_main_window = [&app] {
        // A main window that no longer exists is left alone. Otherwise it is restored and shown
        // before it is focused, so that the focus goes to a visible window; failures of these
        // steps are ignored.
        if (!app.has_window("main")) return;
        (void)app.unminimize("main");
        (void)app.show("main");
        (void)app.focus("main");
    };
    d.quit = [&app](int code) { app.exit(code); };
    // Set last, once the callbacks are filled in, so registered() doesn't hand out a half-built
    // program.
    program = p;
    return {};
}

Status build_tray(shell::App& app, const AppHandle& handle) {
    DesktopProgram& p = registered();
    ASSIGN_OR_RETURN(auto run, platform::runtime_dir(), "tray pictures");
    const auto dir = run / "tray";
    // The directory must exist before the tray is created, as the tray gets it as the place for
    // its pictures.
    RETURN_IF_ERROR(platform::ensure_private_dir(dir), "tray pictures");
    // A copy, so the settings stay unlocked while the menu is built and translated.
    Settings settings = handle.state.settings.copy();
    const bool light = platform::prefers_light_theme();
    platform::TrayConfig config;
    config.id = "main";
    config.picture_dir = dir;
    // Key and picture are made from the same look and theme, so that the key stands for the
    // picture beside it.
    config.picture_key = tray_picture_key(TrayLook::getting_ready, light);
    config.picture_png = tray_picture(TrayLook::getting_ready, light);
    config.tooltip = handle.translate("Tallowby: getting ready\u2026");
    for (const auto& entry :
         tray_menu(handle.translate, settings.shortcut_read, settings.shortcut_screen,
                   settings.shortcut_clip, settings.shortcut_stop))
        config.items.push_back({entry.id, entry.text});
    config.secondary_item = "open";  // the indicator's middle click: it has no left click
    // Both are captured by reference: p is never freed, but the caller's handle has to live as
    // long as the tray can report a choice.
    config.on_item = [&handle, &p](const std::string& id) { on_tray_menu(handle, p.desktop, id); };
    ASSIGN_OR_RETURN(auto tray, platform::Tray::create(std::move(config)));
    auto facility = std::make_shared<ShellTray>(app, std::move(tray));
    // Published only after the tray exists; until then the tray loop's callback finds no items and
    // returns null.
    handle.state.tray_items.replace(std::make_shared<TrayItems>(TrayItems{facility}));
    return {};
}

Status create_badge_window(shell::App& app, const AppHandle&) {
    DesktopProgram& p = registered();
    // This calls the one-argument function from badge.h, which creates the window hidden; the
    // wrapper below can only be made once that window exists.
    RETURN_IF_ERROR(create_badge_window(app));
    p.badge = shell_badge_window(app);
    // show_badge copies the BadgeEnv for its thread, so this pointer takes effect for later shows
    // only. While it is null, showing and hiding leave the screen alone.
    p.desktop.badge.window = p.badge.get();
    return {};
}

void register_shortcuts(shell::App&, const AppHandle& handle) {
    DesktopProgram& p = registered();
    // The three-argument overload does the registering, and is given a way to make the hotkeys and
    // a handler for their events. Assigning its result destroys any hotkeys object held before.
    p.hotkeys = register_shortcuts(
        handle,
        [](platform::GlobalHotkeys::Handler handler)
            -> Result<std::unique_ptr<platform::GlobalHotkeys>> {
            ASSIGN_OR_RETURN(auto made, platform::X11Hotkeys::create(std::move(handler)));
            // Handed on as the base type, so the registering code doesn't depend on X11.
            return std::unique_ptr<platform::GlobalHotkeys>(std::move(made));
        },
        [&handle, &p](const platform::Hotkey& hotkey, platform::HotkeyState state) {
            on_shortcut(handle, hotkey, state,
                        [&](ShortcutAction action) { start_action(handle, p.desktop, action); });
        });
}

// Apart from translate, which is copied, the callbacks ask for their values at each call, so a
// changed shortcut or a tray built later shows up without a new environment. The wait is on
// tray_wake, which voice_clip_thread rings after setting clip_busy so that the loop can notice it
// early.
TrayLoopEnv tray_loop_env(const AppHandle& handle) {
    AppState& state = handle.state;
    return {.events = &handle.events,
            .translate = handle.translate,
            .light_theme = platform::prefers_light_theme,
            .player_status = [&state] { return player_status(state); },
            .player_end = [&state] { return player_last_end(state); },
            .engine_ready = [&state,
                             t = handle.translate] { return ready_engine(state, t).has_value(); },
            .player_speaking = [&state] { return player_is_speaking(state); },
            .clip_busy = [&state] { return state.clip_busy.load(); },
            .language = [] { return std::string(i18n::current_language()); },
            .read_accelerator = [&state] { return state.settings.lock()->shortcut_read; },
            .tray = [&state]() -> std::shared_ptr<TrayFacility> {
                // The copy shares ownership, so the items can't be freed between the test and the
                // read even if another thread replaces them.
                auto items = state.tray_items.copy();
                return items ? items->tray : nullptr;
            },
            .wait = [&state](std::chrono::milliseconds d) { return state.tray_wake.wait_for(d); }};
}

Desktop& registered_desktop() { return registered().desktop; }

platform::GlobalHotkeys& desktop_hotkeys() {
    DesktopProgram& p = registered();
    // A NoHotkeys object fills in when there are no registered hotkeys, so callers need no null
    // test. register_shortcuts replaces the object, so a reference taken before it runs must not
    // be kept.
    if (!p.hotkeys) p.hotkeys = std::make_unique<NoHotkeys>();
    return *p.hotkeys;
}

// The same clipboard object that io and files use, so its users share one view of the content.
Clipboard& desktop_clipboard() { return *registered().clipboard; }

// Opens a keyboard connection of its own and needs no build_desktop. The caller owns the result
// and must keep board alive for as long as it is used.
std::unique_ptr<DesktopIo> system_desktop_io(platform::SystemClipboard& board) {
    auto keys = platform::KeyInput::open();
    if (!keys) std::fprintf(stderr, "desktop: %s\n", error_chain(keys.error()).c_str());
    return std::make_unique<SystemIo>(keys ? std::move(*keys) : nullptr, board);
}

}  // namespace quenlo
