/*
 * Serves key states, synthetic keys and the front window from one X connection kept in State.
 * Virtual-key codes are turned into keysyms by keysyms_of and then into keycodes by the server's
 * current mapping, both for reading the keymap and for sending. The public members that use the
 * connection take the State's mutex first, and the helpers they call do not lock.
 */
#include "platform/system/key_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <mutex>
#include <vector>

namespace quenlo::platform {

// Defined here so that the header needs no X11 types. It does not close the display itself;
// ~KeyInput does.
struct KeyInput::State {
    Display* display = nullptr;
    std::mutex mu;
};

namespace {

// The keysyms a virtual-key code stands for; the first one is the key that is sent.
std::vector<KeySym> keysyms_of(std::uint16_t vk) {
    switch (vk) {
        case 0x10:
            return {XK_Shift_L, XK_Shift_R};
        case 0x11:
            return {XK_Control_L, XK_Control_R};
        case 0x12:
            return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
        case 0x5B:
            return {XK_Super_L};
        case 0x5C:
            return {XK_Super_R};
        case 0x2E:
            return {XK_Delete};
        case 0x0D:
            return {XK_Return};
        case 0x20:
            return {XK_space};
        default:
            break;
    }
    // Letter codes equal the ASCII capitals but map to the lowercase keysyms, so 'C' gives XK_a +
    // 2, which is XK_c.
    if (vk >= 'A' && vk <= 'Z') return {static_cast<KeySym>(XK_a + (vk - 'A'))};
    if (vk >= '0' && vk <= '9') return {static_cast<KeySym>(XK_0 + (vk - '0'))};
    return {};
}

// The keymap holds one bit per keycode: code 38 is bit 6 of byte 4. Code 0 means that no key
// carries the keysym, so it is never down.
bool keycode_down(const char keys[32], KeyCode code) {
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

// The client window below `w` that carries WM_STATE, or `w` itself: the top-level as the window
// manager sees it.
Window top_level_of(Display* d, Window w) {
    const Window root = DefaultRootWindow(d);
    // Climbs one parent at a time and stops at the window directly below the root. Starting at the
    // root itself gives 0.
    while (w != 0 && w != root) {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &r, &parent, &children, &count)) return w;
        // Xlib allocates the child list on each query, though only the parent is wanted.
        if (children) XFree(children);
        if (parent == root || parent == 0) return w;
        w = parent;
    }
    return w == root ? 0 : w;
}

}  // namespace

Result<std::unique_ptr<KeyInput>> KeyInput::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return fail("cannot open the display");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        // No State owns the connection yet, so it is closed by hand; after a successful open the
        // destructor does it.
        XCloseDisplay(d);
        return fail("the display has no XTest extension");
    }
    auto s = std::make_unique<State>();
    s->display = d;
    return std::unique_ptr<KeyInput>(new KeyInput(std::move(s)));
}

KeyInput::KeyInput(std::unique_ptr<State> s) : s_(std::move(s)) {}

KeyInput::~KeyInput() {
    if (s_ && s_->display) XCloseDisplay(s_->display);
}

bool KeyInput::is_down(std::uint16_t vk) {
    std::lock_guard lock(s_->mu);
    char keys[32] = {};
    XQueryKeymap(s_->display, keys);
    // Every keysym is checked against the same snapshot, so 0x10 is down when either Shift is. An
    // unknown code yields an empty list and ends in false.
    for (KeySym sym : keysyms_of(vk))
        if (keycode_down(keys, XKeysymToKeycode(s_->display, sym))) return true;
    return false;
}

bool KeyInput::any_down() {
    std::lock_guard lock(s_->mu);
    char keys[32] = {};
    XQueryKeymap(s_->display, keys);
    for (char byte : keys)
        if (byte != 0) return true;
    return false;
}

void KeyInput::send(std::span<const KeyEvent> events) {
    std::lock_guard lock(s_->mu);
    for (const KeyEvent& e : events) {
        auto syms = keysyms_of(e.vk);
        if (syms.empty()) continue;
        // A known keysym that no key carries in the current mapping gives 0 and is skipped like an
        // unknown code.
        KeyCode code = XKeysymToKeycode(s_->display, syms.front());
        if (code == 0) continue;
        // The last argument is a delay in milliseconds; CurrentTime is 0, so there is none.
        XTestFakeKeyEvent(s_->display, code, e.up ? False : True, CurrentTime);
    }
    // Xlib buffers the requests, so without the flush the keys could wait there until a later
    // call.
    XFlush(s_->display);
}

std::uint64_t KeyInput::foreground_window() {
    std::lock_guard lock(s_->mu);
    Display* d = s_->display;
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            Window w = count == 1 && format == 32 ? *reinterpret_cast<Window*>(data) : 0;
            XFree(data);
            // A property holding 0 falls through to the input focus, just like a missing one.
            if (w != 0) return w;
        }
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // None and PointerRoot are special focus values, not windows that could be climbed from.
    if (focus == None || focus == PointerRoot) return 0;
    return top_level_of(d, focus);
}

}  // namespace quenlo::platform
