/*
 * Finds the process in front with two property reads over a display connection opened and closed
 * within the call. The root window names the active window, and that window names its process; a 0
 * from the first read skips the second.
 */
#include "platform/system/foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quenlo::platform {

namespace {

// The first 32-bit item of a CARDINAL or WINDOW property; 0 when it is absent.
unsigned long first_item(Display* display, Window window, const char* name, Atom type) {
    // The True asks for an existing atom only, so a name no client has interned gives None and is
    // not created.
    Atom property = XInternAtom(display, name, True);
    if (property == None) return 0;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        // Xlib returns format 32 items as an array of unsigned long, 8 bytes each on 64-bit Linux,
        // hence the cast.
        if (actual == type && format == 32 && count >= 1)
            value = reinterpret_cast<unsigned long*>(data)[0];
        XFree(data);
    }
    return value;
}

}  // namespace

std::uint32_t foreground_process_id() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    Window active = static_cast<Window>(
        first_item(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW));
    std::uint32_t pid = 0;
    if (active != 0)
        pid = static_cast<std::uint32_t>(first_item(display, active, "_NET_WM_PID", XA_CARDINAL));
    XCloseDisplay(display);
    return pid;
}

}  // namespace quenlo::platform
