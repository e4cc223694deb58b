// The global-hotkey facility on X11: keys grabbed on the root window of GDK's display, presses
// and releases handed to the handler on the main thread (the GTK loop's thread).
//
// Registration grabs the key once for each state of the lock keys (none, CapsLock, NumLock's
// modifier, both), so a shortcut works whatever the lights show; a grab that another client holds
// fails the whole registration (BadAccess, caught with GDK's error trap) and none of its grabs
// stays. A key repeated while held is reported once, and again only after its release; a release
// is reported even when the modifiers went up first.
//
// Thread-safety: main thread only.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/shell/hotkeys.h"

namespace quenlo::platform {

class X11Hotkeys final : public GlobalHotkeys {
  public:
    // Fails when GDK's display is not an X11 display: global shortcuts cannot be added.
    static Result<std::unique_ptr<X11Hotkeys>> create(Handler handler);
    ~X11Hotkeys() override;

    // Also fails when the key has no key code on this keyboard.
    Status register_hotkey(const Hotkey& hotkey) override;
    Status unregister_hotkey(const Hotkey& hotkey) override;
    // A shortcut that another client grabbed while we were paused stays registered and is
    // taken again at the next resume after that client lets it go.
    void set_paused(bool paused) override;

    struct State;

  private:
    explicit X11Hotkeys(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace quenlo::platform
