// The desktop as setup builds it, once, on the main thread: the system clipboard and key input,
// the tray icon and menu, the cursor badge window and the global shortcuts; and what the rest of
// the program reaches of it afterwards.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/desktop/actions.h"
#include "apps/studio/src/desktop/tray.h"
#include "base/error.h"
#include "platform/shell/hotkeys.h"
#include "platform/system/clipboard.h"

namespace quenlo {

namespace shell {
class App;
}
namespace platform {
class SystemClipboard;
}

// The clipboard, the keys and the actions' environment; first of the desktop steps. Fails only
// when it ran before.
Status build_desktop(shell::App& app, const AppHandle& handle);
// The tray with the look getting ready, registered in `tray_items`.
Status build_tray(shell::App& app, const AppHandle& handle);
// The badge window, then the badge's environment in the actions' one.
Status create_badge_window(shell::App& app, const AppHandle& handle);
// The hotkey facility and the shortcuts of the settings; failures end up in `shortcut_errors`.
void register_shortcuts(shell::App& app, const AppHandle& handle);
// What `tray_status_loop` reads and where it writes, for the registered program.
TrayLoopEnv tray_loop_env(const AppHandle& handle);

// After build_desktop: the actions' environment. The documents part sets its area capture and
// text recognition here during setup, before any action can start.
Desktop& registered_desktop();
// After register_shortcuts: the facility (one that refuses everything when none could be added).
platform::GlobalHotkeys& desktop_hotkeys();
// The system clipboard, for the commands that put files on it.
Clipboard& desktop_clipboard();

// The keys through XTest and `board` as the selection reader reaches them, as setup builds them;
// made on the thread that runs the main loop.
std::unique_ptr<DesktopIo> system_desktop_io(platform::SystemClipboard& board);

}  // namespace quenlo
