// The real program started on a desktop with an XEmbed tray (trayer) and a session bus of its own:
// once its tray icon is embedded and its window and engine are up, it has printed no warning of a
// library or of the toolkit. The one kind of line a start writes is the speech library's own log,
// forwarded as "[engine] ".
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/studio/src/tests/window_support.h"

// Last: Xlib defines macros (Status, Bool, None) that other headers use as names.
#include "apps/studio/src/tests/window_x11.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

// Windows below `w` that carry `property`; `nested`: only those that are not top-level, such as
// the icons a tray has embedded.
std::vector<::Window> windows_with(::Display* x, ::Window w, ::Atom property, bool nested,
                                   bool top = true) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, w, &root, &parent, &children, &count)) return {};
    std::vector<::Window> found;
    for (unsigned i = 0; i < count; ++i) {
        if (!top || !nested) {
            ::Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            XWindowAttributes a{};
            if (XGetWindowProperty(x, children[i], property, 0, 2, False, AnyPropertyType, &type,
                                   &format, &items, &after, &data) == Success &&
                type != 0 && XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable)
                found.push_back(children[i]);
            if (data) XFree(data);
        }
        for (::Window w : windows_with(x, children[i], property, nested, false)) found.push_back(w);
    }
    if (children) XFree(children);
    return found;
}

TEST(QuietStart, AStartWithATrayPrintsNoWarningAndItsIconOpensTheMenu) {
    Display display;
    ASSERT_FALSE(display.name().empty());
    const fs::path home = fresh_dir("quiet");
    auto env = window_env(display, home);
    const fs::path data = home / "quenlo-data";
    env["QUENLO_DATA"] = data.string();
    fs::create_directories(data);
    // A voice is set, so that the engine's start is part of what is watched.
    std::ofstream(data / "settings.json") << R"({"active_voice": "preset-ava"})";

    Child bus;
    ASSERT_TRUE(start_session_bus(bus, env, home)) << read_text(home / "bus.txt");

    ::Display* x = open_x(display);
    ASSERT_NE(x, nullptr);
    const ::Atom tray = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    const ::Atom xembed = XInternAtom(x, "_XEMBED_INFO", False);
    // At the bottom, where the main window does not cover it.
    Child trayer({"trayer", "--expand", "true", "--widthtype", "request", "--edge", "bottom"}, env,
                 -1, (home / "trayer.log").string());
    ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(x, tray) != 0; }, 60s, 20ms))
        << read_text(home / "trayer.log");

    const fs::path log = home / "studio.log";
    Child studio({QUENLO_STUDIO}, env, -1, log.string());
    std::vector<::Window> icons;
    ASSERT_TRUE(eventually(
        [&] { return !(icons = windows_with(x, DefaultRootWindow(x), xembed, true)).empty(); }, 60s,
        20ms))
        << read_text(log);
    // Set up, and the engine given time to load and warm up.
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "agent.json"); }, 60s, 20ms))
        << read_text(log);
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(studio.running()) << read_text(log);

    // The embedded icon is the tray's: a click on it opens the tray menu.
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(x, icons[0], &a));
    int left = 0, top = 0;
    ::Window child = 0;
    XTranslateCoordinates(x, icons[0], DefaultRootWindow(x), 0, 0, &left, &top, &child);
    Child click({"xdotool", "mousemove", std::to_string(left + a.width / 2),
                 std::to_string(top + a.height / 2), "click", "1"},
                env);
    EXPECT_EQ(click.wait(60s), 0);
    const ::Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
    const ::Atom popup = XInternAtom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    auto menu_open = [&] {
        for (::Window w : windows_with(x, DefaultRootWindow(x), type, false)) {
            ::Atom actual = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            bool is_popup = false;
            if (XGetWindowProperty(x, w, type, 0, 1, False, XA_ATOM, &actual, &format, &items,
                                   &after, &data) == Success &&
                items == 1)
                is_popup = *reinterpret_cast<::Atom*>(data) == popup;
            if (data) XFree(data);
            if (is_popup) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(menu_open, 60s, 20ms));
    ::kill(studio.pid(), SIGTERM);
    EXPECT_EQ(studio.wait(120s), 0) << read_text(log);
    XCloseDisplay(x);

    std::istringstream lines(read_text(log));
    std::vector<std::string> others;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("[engine] ")) others.push_back(line);
    EXPECT_TRUE(others.empty()) << read_text(log);
    trayer.stop();
    bus.stop();
}

}  // namespace
}  // namespace quenlo::testing_window
