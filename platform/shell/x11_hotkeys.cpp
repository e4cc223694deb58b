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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::uint32_t> modifier_of(const std::string& name) {
    static const std::map<std::string, std::uint32_t> names = {
        {"ctrl", kCtrl},   {"control", kCtrl}, {"alt", kAlt},   {"option", kAlt},
        {"shift", kShift}, {"super", kSuper},  {"win", kSuper}, {"meta", kSuper},
        {"cmd", kSuper},   {"command", kSuper}};
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> key_of(std::string_view part) {
    if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
        return static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(part[0])));
    static const std::map<std::string, KeySym> aliases = {
        {"del", XK_Delete},     {"esc", XK_Escape},      {"enter", XK_Return},
        {"return", XK_Return},  {"pageup", XK_Page_Up},  {"pagedown", XK_Page_Down},
        {"up", XK_Up},          {"down", XK_Down},       {"left", XK_Left},
        {"right", XK_Right},    {"space", XK_space},     {"backspace", XK_BackSpace},
        {"tab", XK_Tab},        {"insert", XK_Insert},   {"home", XK_Home},
        {"end", XK_End},        {"delete", XK_Delete},   {"escape", XK_Escape}};
    const std::string name = lower(part);
    if (auto it = aliases.find(name); it != aliases.end()) return it->second;
    if (name.size() >= 2 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
        int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 24) return static_cast<std::uint32_t>(XK_F1 + (n - 1));
        return std::nullopt;
    }
    KeySym sym = XStringToKeysym(std::string(part).c_str());
    if (sym == NoSymbol) return std::nullopt;
    KeySym lower_sym = 0, upper_sym = 0;
    XConvertCase(sym, &lower_sym, &upper_sym);
    return static_cast<std::uint32_t>(lower_sym);
}

unsigned x_modifiers(std::uint32_t m) {
    unsigned x = 0;
    if (m & kShift) x |= ShiftMask;
    if (m & kCtrl) x |= ControlMask;
    if (m & kAlt) x |= Mod1Mask;
    if (m & kSuper) x |= Mod4Mask;
    return x;
}

std::uint32_t our_modifiers(unsigned x) {
    std::uint32_t m = 0;
    if (x & ShiftMask) m |= kShift;
    if (x & ControlMask) m |= kCtrl;
    if (x & Mod1Mask) m |= kAlt;
    if (x & Mod4Mask) m |= kSuper;
    return m;
}

// The modifier bit NumLock sits on in this keyboard map (Mod2 on most).
unsigned num_lock_mask(Display* d) {
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return Mod2Mask;
    const KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
    for (int mod = 0; mod < 8 && num != 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

Result<HotkeyShortcut> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        parts.push_back(trimmed(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    HotkeyShortcut out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) return fail(fmt::format("an empty part in \"{}\"", text));
        const bool last = i + 1 == parts.size();
        if (!last) {
            auto m = modifier_of(lower(parts[i]));
            if (!m) return fail(fmt::format("\"{}\" is no modifier", parts[i]));
            out.modifiers |= *m;
            continue;
        }
        auto k = key_of(parts[i]);
        if (!k) return fail(fmt::format("\"{}\" is no key", parts[i]));
        out.key = *k;
    }
    return out;
}

struct Hotkeys::State {
    Handler handler;
    Display* display = nullptr;
    GdkDisplay* gdk = nullptr;
    GdkWindow* root = nullptr;
    Window xroot = 0;
    unsigned num_lock = Mod2Mask;
    std::map<KeyCode, HotkeyShortcut> held;  // grabbed presses not yet released
    std::vector<HotkeyShortcut> registered;

    std::vector<unsigned> lock_variants() const {
        return {0u, static_cast<unsigned>(LockMask), num_lock, LockMask | num_lock};
    }
};

namespace {

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* s = static_cast<Hotkeys::State*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned state = e->xkey.state & ~(LockMask | s->num_lock);
    const KeyCode code = static_cast<KeyCode>(e->xkey.keycode);
    if (e->type == KeyRelease) {
        // The modifiers may go up first: the release belongs to the key's press.
        auto held = s->held.find(code);
        if (held == s->held.end()) return GDK_FILTER_CONTINUE;
        // An autorepeat release comes right before its next press, at the same time.
        if (XEventsQueued(s->display, QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(s->display, &next);
            if (next.type == KeyPress && next.xkey.keycode == e->xkey.keycode &&
                next.xkey.time == e->xkey.time)
                return GDK_FILTER_REMOVE;
        }
        const HotkeyShortcut shortcut = held->second;
        s->held.erase(held);
        s->handler(shortcut, false);
        return GDK_FILTER_REMOVE;
    }
    KeySym sym = XkbKeycodeToKeysym(s->display, code, 0, 0);
    KeySym lower_sym = 0, upper_sym = 0;
    XConvertCase(sym, &lower_sym, &upper_sym);
    HotkeyShortcut shortcut{our_modifiers(state), static_cast<std::uint32_t>(lower_sym)};
    if (std::find(s->registered.begin(), s->registered.end(), shortcut) == s->registered.end())
        return GDK_FILTER_CONTINUE;
    if (!s->held.emplace(code, shortcut).second) return GDK_FILTER_REMOVE;  // autorepeat
    s->handler(shortcut, true);
    return GDK_FILTER_REMOVE;
}

}  // namespace

Result<std::unique_ptr<Hotkeys>> Hotkeys::create(Handler handler) {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk))
        return fail("global shortcuts need an X11 display");
    auto s = std::make_unique<State>();
    s->handler = std::move(handler);
    s->gdk = gdk;
    s->display = GDK_DISPLAY_XDISPLAY(gdk);
    s->root = gdk_get_default_root_window();
    s->xroot = GDK_WINDOW_XID(s->root);
    s->num_lock = num_lock_mask(s->display);
    gdk_window_set_events(s->root, static_cast<GdkEventMask>(gdk_window_get_events(s->root) |
                                                             GDK_KEY_PRESS_MASK |
                                                             GDK_KEY_RELEASE_MASK));
    gdk_window_add_filter(s->root, on_root_event, s.get());
    return std::unique_ptr<Hotkeys>(new Hotkeys(std::move(s)));
}

Hotkeys::Hotkeys(std::unique_ptr<State> s) : s_(std::move(s)) {}

Hotkeys::~Hotkeys() {
    for (auto shortcut : std::vector(s_->registered)) (void)unregister_shortcut(shortcut);
    gdk_window_remove_filter(s_->root, on_root_event, s_.get());
}

Status Hotkeys::register_shortcut(const HotkeyShortcut& shortcut) {
    const KeyCode code = XKeysymToKeycode(s_->display, shortcut.key);
    if (code == 0) return fail("the key has no key code on this keyboard");
    const unsigned mods = x_modifiers(shortcut.modifiers);
    std::vector<unsigned> grabbed;
    for (unsigned variant : s_->lock_variants()) {
        gdk_x11_display_error_trap_push(s_->gdk);
        XGrabKey(s_->display, code, mods | variant, s_->xroot, False, GrabModeAsync, GrabModeAsync);
        XSync(s_->display, False);
        if (gdk_x11_display_error_trap_pop(s_->gdk) != 0) {
            for (unsigned done : grabbed) XUngrabKey(s_->display, code, mods | done, s_->xroot);
            XSync(s_->display, False);
            return fail("another program holds the shortcut");
        }
        grabbed.push_back(variant);
    }
    s_->registered.push_back(shortcut);
    return {};
}

Status Hotkeys::unregister_shortcut(const HotkeyShortcut& shortcut) {
    auto it = std::find(s_->registered.begin(), s_->registered.end(), shortcut);
    if (it == s_->registered.end()) return fail("the shortcut is not registered");
    s_->registered.erase(it);
    const KeyCode code = XKeysymToKeycode(s_->display, shortcut.key);
    const unsigned mods = x_modifiers(shortcut.modifiers);
    gdk_x11_display_error_trap_push(s_->gdk);
    for (unsigned variant : s_->lock_variants())
        XUngrabKey(s_->display, code, mods | variant, s_->xroot);
    XSync(s_->display, False);
    gdk_x11_display_error_trap_pop_ignored(s_->gdk);
    return {};
}

}  // namespace quenlo::platform
