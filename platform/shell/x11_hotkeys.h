// Global keyboard shortcuts on X11: keys grabbed on the root window of GDK's display, presses and
// releases reported to one handler on the main thread.
//
// Accelerator syntax: parts joined by "+", white space around a part ignored, letter case of the
// names ignored. Modifiers: "Ctrl" or "Control", "Alt" (also "Option"), "Shift", and "Super",
// "Win", "Meta", "Cmd" or "Command" for the logo key. Exactly one key, last: a letter or digit,
// "F1" to "F24", or an X key name such as "Space", "Delete", "Home", "Page_Up" (also the aliases
// "Del", "Esc", "Enter", "PageUp", "PageDown", "Up", "Down", "Left", "Right"). The same key with
// the same modifiers is the same shortcut, however it was written.
//
// Registration grabs the key for each state of the lock keys (none, CapsLock, NumLock, both), so
// the shortcut works whatever the lights show. A key repeated while held is reported once, and
// again only after its release.
//
// Thread-safety: main thread only (the GTK loop's thread), like the handler's calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenlo::platform {

// A modifier set (kShift, kCtrl, kAlt, kSuper) and a key (an X keysym, lower case for letters).
struct HotkeyShortcut {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    bool operator==(const HotkeyShortcut&) const = default;
};

inline constexpr std::uint32_t kShift = 1, kCtrl = 2, kAlt = 4, kSuper = 8;

// The parser alone; needs no display.
Result<HotkeyShortcut> parse_accelerator(std::string_view text);

class Hotkeys {
  public:
    using Handler = std::function<void(const HotkeyShortcut&, bool pressed)>;

    // Fails when GDK's display is not an X11 display: global shortcuts cannot be added.
    static Result<std::unique_ptr<Hotkeys>> create(Handler handler);
    ~Hotkeys();
    Hotkeys(const Hotkeys&) = delete;
    Hotkeys& operator=(const Hotkeys&) = delete;

    // Fails when the key has no key code here or another client holds any of its grabs (then
    // none of them stays).
    Status register_shortcut(const HotkeyShortcut& shortcut);
    Status unregister_shortcut(const HotkeyShortcut& shortcut);

    struct State;

  private:
    explicit Hotkeys(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace quenlo::platform
