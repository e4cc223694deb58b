// Presses a chord on the X display through XTest each time a line comes in on standard input, in
// a process that is already running, so that a figure timed from the press holds no process start:
// for each line "KEY+KEY+..." (X key names, "ctrl+alt+r") it sends every key down in order and
// then up in reverse, flushes, waits until the server has taken them, and prints the wall clock
// in microseconds taken just before the first key went down. Ends when its input closes.
// Usage: press_keys (DISPLAY from the environment)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

KeySym named(const std::string& name) {
    if (name == "ctrl") return XK_Control_L;
    if (name == "alt") return XK_Alt_L;
    if (name == "shift") return XK_Shift_L;
    if (name == "super") return XK_Super_L;
    return XStringToKeysym(name.c_str());
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    int event, error, major, minor;
    if (!display || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fputs("press_keys: no X display with XTest\n", stderr);
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<KeyCode> codes;
        std::istringstream parts(line);
        for (std::string name; std::getline(parts, name, '+');) {
            const KeySym sym = named(name);
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
            if (code == 0) {
                std::fprintf(stderr, "press_keys: no key %s\n", name.c_str());
                return 1;
            }
            codes.push_back(code);
        }
        const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        XSync(display, False);
        std::printf("%lld\n", static_cast<long long>(at));
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
