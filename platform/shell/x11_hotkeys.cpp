/*
 * Maps hotkeys to X key symbols and modifier masks, grabs their key codes on the root window, and
 * reports presses and releases from a GDK event filter. The create function installs that filter
 * with a plain pointer to the State, which the destructor takes out again before the State is
 * freed. Registering takes the grabs first and then adds to the registered list, which the filter
 * searches on a press. The held map ties a release to its press and drops autorepeat. Pausing
 * gives up the grabs but keeps the list, from which resuming takes them again.
 */
#include "platform/shell/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quenlo::platform {

namespace {

// The X keysym of a key code of Hotkey; NoSymbol for none.
KeySym keysym_of(std::uint32_t key) {
    // Letters become the lowercase symbol, the one the key gives without Shift: 'C' is 'A' + 2 and
    // maps to XK_a + 2, which is XK_c.
    if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
    if (key >= 0x20 && key < 0x7f) return key;  // digits and punctuation: Latin-1 keysyms
    if (key >= kKeyF1 && key < kKeyF1 + 24) return XK_F1 + (key - kKeyF1);
    switch (key) {
        case kKeySpace:
            return XK_space;
        case kKeyEnter:
            return XK_Return;
        case kKeyTab:
            return XK_Tab;
        case kKeyEscape:
            return XK_Escape;
        case kKeyBackspace:
            return XK_BackSpace;
        case kKeyDelete:
            return XK_Delete;
        case kKeyInsert:
            return XK_Insert;
        case kKeyHome:
            return XK_Home;
        case kKeyEnd:
            return XK_End;
        case kKeyPageUp:
            return XK_Page_Up;
        case kKeyPageDown:
            return XK_Page_Down;
        case kKeyUp:
            return XK_Up;
        case kKeyDown:
            return XK_Down;
        case kKeyLeft:
            return XK_Left;
        case kKeyRight:
            return XK_Right;
        case kKeyPrintScreen:
            return XK_Print;
        case kKeyPause:
            return XK_Pause;
        case kKeyPlus:
            return XK_plus;
        default:
            return NoSymbol;
    }
}

// Alt is placed on Mod1 and Super on Mod4. The filter reads them back through our_modifiers, so
// the two mappings must change together.
unsigned x_modifiers(std::uint32_t m) {
    unsigned x = 0;
    if (m & kModShift) x |= ShiftMask;
    if (m & kModCtrl) x |= ControlMask;
    if (m & kModAlt) x |= Mod1Mask;
    if (m & kModSuper) x |= Mod4Mask;
    return x;
}

// Bits outside these four, such as those of mouse buttons, are dropped and so do not stop a match.
std::uint32_t our_modifiers(unsigned x) {
    std::uint32_t m = 0;
    if (x & ShiftMask) m |= kModShift;
    if (x & ControlMask) m |= kModCtrl;
    if (x & Mod1Mask) m |= kModAlt;
    if (x & Mod4Mask) m |= kModSuper;
    return m;
}

// The modifier bit NumLock sits on in this keyboard map (Mod2 on most).
unsigned num_lock_mask(Display* d) {
    // Stays 0 when NumLock has no key code or sits on no modifier; lock_variants then merely
    // repeats its first two states.
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return Mod2Mask;
    const KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
    // The map holds eight rows of max_keypermod key codes, one row per modifier: a hit in row 4
    // gives 1 << 4, which is Mod2Mask.
    for (int mod = 0; mod < 8 && num != 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

// What the methods and the event filter share. GDK holds its bare address, so it must stay in one
// place on the heap while the filter is installed.
struct X11Hotkeys::State {
    Handler handler;
    Display* display = nullptr;
    GdkDisplay* gdk = nullptr;
    GdkWindow* root = nullptr;
    Window xroot = 0;
    unsigned num_lock = Mod2Mask;
    std::map<KeyCode, Hotkey> held;  // grabbed presses not yet released
    // Each shortcut with its lowercase symbol, which the filter compares and from which the key
    // code is looked up again.
    std::vector<std::pair<Hotkey, KeySym>> registered;
    bool paused = false;  // the registered keys are let go

    // The extra modifier bits for the grabs of one shortcut; with NumLock on Mod2 they are 0, 2,
    // 16 and 18.
    std::vector<unsigned> lock_variants() const {
        return {0u, static_cast<unsigned>(LockMask), num_lock, LockMask | num_lock};
    }
};

namespace {

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* s = static_cast<X11Hotkeys::State*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (s->paused) return GDK_FILTER_CONTINUE;
    // X reports the lock keys in the state too: Ctrl+Shift with NumLock on Mod2 arrives as 0x15
    // and becomes 0x05.
    const unsigned state = e->xkey.state & ~(LockMask | s->num_lock);
    const KeyCode code = static_cast<KeyCode>(e->xkey.keycode);
    if (e->type == KeyRelease) {
        // The modifiers may go up first: the release belongs to the key's press.
        auto held = s->held.find(code);
        if (held == s->held.end()) return GDK_FILTER_CONTINUE;
        // An autorepeat release comes right before its next press, at the same time.
        if (XEventsQueued(s->display, QueuedAfterReading) > 0) {
            // The peek leaves the press in the queue, and the count checked above keeps it from
            // blocking on an empty one. The key stays in held, so that press is then dropped as a
            // repeat.
            XEvent next;
            XPeekEvent(s->display, &next);
            if (next.type == KeyPress && next.xkey.keycode == e->xkey.keycode &&
                next.xkey.time == e->xkey.time)
                return GDK_FILTER_REMOVE;
        }
        // Copied and erased before the call, so a handler that pauses, which clears held, cannot
        // invalidate what is used here.
        const Hotkey shortcut = held->second;
        s->held.erase(held);
        s->handler(shortcut, HotkeyState::released);
        return GDK_FILTER_REMOVE;
    }
    // The symbol of the first group without Shift, so Shift+A is compared as "a" plus the Shift
    // modifier.
    KeySym sym = XkbKeycodeToKeysym(s->display, code, 0, 0);
    KeySym lower_sym = 0, upper_sym = 0;
    XConvertCase(sym, &lower_sym, &upper_sym);
    const std::uint32_t mods = our_modifiers(state);
    auto match = std::find_if(s->registered.begin(), s->registered.end(), [&](const auto& r) {
        return r.first.modifiers == mods && r.second == lower_sym;
    });
    if (match == s->registered.end()) return GDK_FILTER_CONTINUE;
    // A copy, since the handler may change the registered list.
    const Hotkey shortcut = match->first;
    if (!s->held.emplace(code, shortcut).second) return GDK_FILTER_REMOVE;  // autorepeat
    s->handler(shortcut, HotkeyState::pressed);
    return GDK_FILTER_REMOVE;
}

}  // namespace

Result<std::unique_ptr<X11Hotkeys>> X11Hotkeys::create(Handler handler) {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return fail("global shortcuts need an X11 display");
    auto s = std::make_unique<State>();
    s->handler = std::move(handler);
    s->gdk = gdk;
    s->display = GDK_DISPLAY_XDISPLAY(gdk);
    s->root = gdk_get_default_root_window();
    s->xroot = GDK_WINDOW_XID(s->root);
    s->num_lock = num_lock_mask(s->display);
    // Adds the key events to the mask already set, because the call replaces the whole mask.
    gdk_window_set_events(
        s->root, static_cast<GdkEventMask>(gdk_window_get_events(s->root) | GDK_KEY_PRESS_MASK |
                                           GDK_KEY_RELEASE_MASK));
    gdk_window_add_filter(s->root, on_root_event, s.get());
    return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(s)));
}

X11Hotkeys::X11Hotkeys(std::unique_ptr<State> s) : s_(std::move(s)) {}

X11Hotkeys::~X11Hotkeys() {
    // Walks a copy, because unregister_hotkey erases from the list itself.
    for (auto [shortcut, sym] : std::vector(s_->registered)) (void)unregister_hotkey(shortcut);
    gdk_window_remove_filter(s_->root, on_root_event, s_.get());
}

namespace {

// Grabs `code` with `mods` in every state of the lock keys, or in none when one grab is refused.
bool grab(X11Hotkeys::State& s, KeyCode code, unsigned mods) {
    std::vector<unsigned> grabbed;
    for (unsigned variant : s.lock_variants()) {
        // XGrabKey returns no verdict; the XSync makes the server's error arrive while the trap is
        // still set.
        gdk_x11_display_error_trap_push(s.gdk);
        XGrabKey(s.display, code, mods | variant, s.xroot, False, GrabModeAsync, GrabModeAsync);
        XSync(s.display, False);
        if (gdk_x11_display_error_trap_pop(s.gdk) != 0) {
            // A refusal of the second variant gives back only the first, the one grab made until
            // then.
            for (unsigned done : grabbed) XUngrabKey(s.display, code, mods | done, s.xroot);
            XSync(s.display, False);
            return false;
        }
        grabbed.push_back(variant);
    }
    return true;
}

void ungrab(X11Hotkeys::State& s, KeyCode code, unsigned mods) {
    gdk_x11_display_error_trap_push(s.gdk);
    for (unsigned variant : s.lock_variants()) XUngrabKey(s.display, code, mods | variant, s.xroot);
    XSync(s.display, False);
    gdk_x11_display_error_trap_pop_ignored(s.gdk);
}

}  // namespace

Status X11Hotkeys::register_hotkey(const Hotkey& shortcut) {
    const KeySym sym = keysym_of(shortcut.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(s_->display, sym);
    if (code == 0) return fail("the key has no key code on this keyboard");
    const unsigned mods = x_modifiers(shortcut.modifiers);
    // Grabbed before it is listed, so a refused shortcut leaves the list unchanged.
    if (!grab(*s_, code, mods)) return fail("another program holds the shortcut");
    // Paused: the grab only asked whether the shortcut is free; it is taken at the resume.
    if (s_->paused) ungrab(*s_, code, mods);
    KeySym lower_sym = 0, upper_sym = 0;
    XConvertCase(sym, &lower_sym, &upper_sym);
    s_->registered.emplace_back(shortcut, lower_sym);
    return {};
}

Status X11Hotkeys::unregister_hotkey(const Hotkey& shortcut) {
    auto it = std::find_if(s_->registered.begin(), s_->registered.end(),
                           [&](const auto& r) { return r.first == shortcut; });
    if (it == s_->registered.end()) return fail("the shortcut is not registered");
    // Looked up before the erase, which invalidates the iterator.
    const KeyCode code = XKeysymToKeycode(s_->display, it->second);
    s_->registered.erase(it);
    if (!s_->paused) ungrab(*s_, code, x_modifiers(shortcut.modifiers));
    return {};
}

void X11Hotkeys::set_paused(bool paused) {
    // A repeated call must neither grab again nor clear the presses under way.
    if (paused == s_->paused) return;
    s_->paused = paused;
    // A press under way when the keys are let go gets no release of ours.
    s_->held.clear();
    for (const auto& [shortcut, sym] : s_->registered) {
        const KeyCode code = XKeysymToKeycode(s_->display, sym);
        const unsigned mods = x_modifiers(shortcut.modifiers);
        if (paused)
            ungrab(*s_, code, mods);
        else
            (void)grab(*s_, code, mods);  // held by another client meanwhile: not ours to take
    }
}

}  // namespace quenlo::platform
