// The window tests' look at the X server: which top-level windows there are, by name and by
// whether they are shown. Included after every other header: Xlib defines macros (Status, Bool,
// None) that other headers use as names.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <string>
#include <vector>

#include "apps/studio/src/tests/window_support.h"

namespace quenlo::testing_window {

// A connection to the test's display. Errors about windows that went away between a listing and
// a question about them are ignored: Xlib's own handler would end the test's process for them and
// leave its programs running.
inline ::Display* open_x(const Display& display) {
    XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(display.name().c_str());
}

// The top-level windows: the children of the root window, in stacking order.
inline std::vector<::Window> top_level_windows(::Display* x) {
    ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, root, &root, &parent, &children, &count)) return {};
    std::vector<::Window> found(children, children + count);
    if (children) XFree(children);
    return found;
}

// The top-level windows whose name (WM_NAME) is `title`.
inline std::vector<::Window> windows_named(::Display* x, const std::string& title) {
    std::vector<::Window> found;
    for (::Window w : top_level_windows(x)) {
        char* name = nullptr;
        if (XFetchName(x, w, &name) && name) {
            if (title == name) found.push_back(w);
            XFree(name);
        }
    }
    return found;
}

inline bool mapped(::Display* x, ::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
}

// Whether a top-level window named `title` is shown.
inline bool shown_window_named(::Display* x, const std::string& title) {
    for (::Window w : windows_named(x, title))
        if (mapped(x, w)) return true;
    return false;
}

// The titles (_NET_WM_NAME) of the top-level windows shown: with no window manager, the mapped
// children of the root window. GTK's own untitled helper windows of 1 x 1 are left out.
inline std::vector<std::string> shown_window_titles(::Display* x) {
    std::vector<std::string> titles;
    const Atom net_name = XInternAtom(x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    for (::Window w : top_level_windows(x)) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x, w, &a) || a.map_state != IsViewable) continue;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, left = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(x, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &left,
                               &data) == Success &&
            data) {
            title.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        if (title.empty() && a.width <= 1 && a.height <= 1) continue;
        titles.push_back(title);
    }
    return titles;
}

}  // namespace quenlo::testing_window
