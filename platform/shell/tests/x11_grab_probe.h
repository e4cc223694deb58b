// Whether another X client may grab Ctrl+Alt+`key` now: only when no client holds that shortcut.
// Tests use it to see whether the program holds its global shortcuts.
#pragma once

#include <X11/Xlib.h>

namespace quenlo::test {

inline bool another_client_can_grab(char key, const char* display_name = nullptr) {
    ::Display* other = XOpenDisplay(display_name);
    if (!other) return false;
    // A refused grab comes back as BadAccess. The handler is the process's, GDK's own too, so it
    // is put back at once.
    static int refusals;
    refusals = 0;
    auto* previous = XSetErrorHandler([](::Display*, XErrorEvent* e) {
        refusals += e->error_code == BadAccess;
        return 0;
    });
    XGrabKey(other, XKeysymToKeycode(other, static_cast<KeySym>(key)), ControlMask | Mod1Mask,
             DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    XCloseDisplay(other);
    return refusals == 0;
}

}  // namespace quenlo::test
