// The real program under its own Xvfb and session bus, driven with xdotool and xclip: the read
// shortcut with and without the lock keys, the cursor badge next to the pointer (also at twice the
// scale) and letting clicks through, the clipboard left as it was, the notice of a selection read
// without a voice, a voice clip, and quitting from the tray's menu over D-Bus.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/studio/src/tests/window_support.h"

// Last: Xlib defines macros (Status, Bool, None) that other headers use as names. The shape
// extension's header uses Status, which window_x11.h takes away.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "apps/studio/src/tests/window_x11.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

struct Seen {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    ::Window window = 0;
};

// The viewable top-level window of 54 x 32 logical pixels (the badge) at `scale`, if one is shown.
std::optional<Seen> badge_on_screen(::Display* x, int scale = 1) {
    for (::Window w : top_level_windows(x)) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable && a.width == 54 * scale &&
            a.height == 32 * scale)
            return Seen{a.x, a.y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                        w};
    }
    return std::nullopt;
}

class DesktopWindow : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(display_.name().empty());
        home_ = fresh_dir("desktop");
        env_ = desktop_env(display_, home_);
        for (const auto& [name, value] : extra_env_) env_[name] = value;
        // A session bus of the test's own: the tray's indicator and the notifications use it.
        ASSERT_TRUE(start_session_bus(bus_, env_, home_)) << read_text(home_ / "bus.txt");
        x_ = open_x(display_);
        ASSERT_NE(x_, nullptr);
        fs::create_directories(home_ / "quenlo-data");
        if (!settings_.empty()) std::ofstream(home_ / "quenlo-data" / "settings.json") << settings_;
        studio_ = Child({QUENLO_STUDIO}, env_, -1, (home_ / "studio.log").string());
        ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "quenlo-data" / "agent.json"); },
                               60s, 10ms));
        std::this_thread::sleep_for(500ms);  // the rest of setup: tray, badge, shortcuts
    }
    void TearDown() override {
        studio_.stop();
        bus_.stop();
        if (x_) XCloseDisplay(x_);
    }
    // Runs a tool on the test's display to its end; its exit code.
    int tool(const std::vector<std::string>& argv, const std::string& out = {}) {
        return run_tool(argv, env_, out);
    }
    std::string clipboard() {
        const auto out = home_ / "clip.txt";
        tool({"xclip", "-selection", "clipboard", "-o"}, out.string());
        return read_text(out);
    }
    void set_clipboard(const std::string& text) {
        const auto in = home_ / "clip-in.txt";
        std::ofstream(in) << text;
        tool({"xclip", "-selection", "clipboard", "-i", in.string()});
    }
    // One read request; true when the badge came up at the pointer's corner and went again.
    bool badge_comes_and_goes(const std::vector<std::string>& keys) {
        tool({"xdotool", "mousemove", "300", "200"});
        tool(keys);
        std::optional<Seen> seen;
        if (!eventually([&] { return (seen = badge_on_screen(x_)).has_value(); }, 60s, 10ms))
            return false;
        EXPECT_EQ(seen->x, 314);
        EXPECT_EQ(seen->y, 216);
        return eventually([&] { return !badge_on_screen(x_); }, 60s, 10ms);
    }

    std::string settings_;                          // settings.json before the start; empty: none
    std::map<std::string, std::string> extra_env_;  // more of the program's environment
    Display display_;
    fs::path home_;
    Env env_;
    ::Display* x_ = nullptr;
    Child bus_;
    Child studio_;
};

TEST_F(DesktopWindow, ReadShortcutWithAndWithoutLockKeysShowsAndHidesTheBadge) {
    // In front: a window with nothing selected, so the copy changes nothing.
    const auto ready = home_ / "selection.log";
    Child window({QUENLO_SELECTION_WINDOW, ""}, env_, -1, ready.string());
    ASSERT_TRUE(
        eventually([&] { return read_text(ready).find("ready") != std::string::npos; }, 60s, 10ms));
    tool({"xdotool", "search", "--sync", "--name", "^selection$", "windowfocus", "--sync"});
    set_clipboard("kept");
    EXPECT_TRUE(badge_comes_and_goes({"xdotool", "key", "ctrl+alt+r"}));
    tool({"xdotool", "key", "Num_Lock"});
    EXPECT_TRUE(badge_comes_and_goes({"xdotool", "key", "ctrl+alt+r"}));
    tool({"xdotool", "key", "Caps_Lock"});
    EXPECT_TRUE(badge_comes_and_goes({"xdotool", "key", "ctrl+alt+r"}));
    tool({"xdotool", "key", "Num_Lock"});
    EXPECT_TRUE(badge_comes_and_goes({"xdotool", "key", "ctrl+alt+r"}));
    tool({"xdotool", "key", "Caps_Lock"});
    // Nothing was selected anywhere: the clipboard is as it was.
    EXPECT_EQ(clipboard(), "kept");
    // While the shortcut's keys are held the copy waits, and the badge follows the pointer.
    tool({"xdotool", "mousemove", "300", "200"});
    tool({"xdotool", "keydown", "ctrl+alt+r"});
    ASSERT_TRUE(eventually([&] { return badge_on_screen(x_).has_value(); }, 60s, 10ms));
    tool({"xdotool", "mousemove", "500", "420"});
    EXPECT_TRUE(eventually(
        [&] {
            auto s = badge_on_screen(x_);
            return s && s->x == 514 && s->y == 436;
        },
        60s, 10ms));
    tool({"xdotool", "keyup", "r", "keyup", "alt", "keyup", "ctrl"});
    EXPECT_TRUE(eventually([&] { return !badge_on_screen(x_); }, 60s, 10ms));
}

TEST_F(DesktopWindow, AClickWhereTheBadgeIsReachesTheWindowBelow) {
    const auto log = home_ / "selection.log";
    Child window({QUENLO_SELECTION_WINDOW, ""}, env_, -1, log.string());
    ASSERT_TRUE(
        eventually([&] { return read_text(log).find("ready") != std::string::npos; }, 60s, 10ms));
    tool({"xdotool", "search", "--sync", "--name", "^selection$", "windowfocus", "--sync"});
    // The test window spans (600, 400) to (900, 600); held keys keep the badge up over it.
    tool({"xdotool", "mousemove", "620", "420"});
    tool({"xdotool", "keydown", "ctrl+alt+r"});
    std::optional<Seen> seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen = badge_on_screen(x_);
            return seen && seen->x == 634 && seen->y == 436;
        },
        60s, 10ms));
    int rectangles = -1, ordering = 0;
    XRectangle* shape = XShapeGetRectangles(x_, seen->window, ShapeInput, &rectangles, &ordering);
    if (shape) XFree(shape);
    EXPECT_EQ(rectangles, 0);  // an empty input shape
    // Moved onto the badge and clicked in one go, before the badge follows the pointer.
    tool({"xdotool", "mousemove", "650", "450", "click", "1"});
    tool({"xdotool", "keyup", "r", "keyup", "alt", "keyup", "ctrl"});
    EXPECT_TRUE(eventually(
        [&] { return read_text(log).find("click: 650 450") != std::string::npos; }, 60s, 10ms))
        << read_text(log);
    EXPECT_TRUE(eventually([&] { return !badge_on_screen(x_); }, 60s, 10ms));
}

TEST_F(DesktopWindow, QuitFromTheTrayMenuOverDBusEndsWithCodeZero) {
    TrayItem item;
    ASSERT_TRUE(eventually(
        [&] {
            return !(item = tray_item(env_, home_, studio_.pid(), "Quit Tallowby")).owner.empty();
        },
        60s, 10ms));
    click_tray_item(env_, home_, item);
    EXPECT_EQ(studio_.wait(120s), 0) << read_text(home_ / "studio.log");
}

class ScaledDesktopWindow : public DesktopWindow {
  protected:
    void SetUp() override {
        extra_env_["GDK_SCALE"] = "2";
        DesktopWindow::SetUp();
    }
};

TEST_F(ScaledDesktopWindow, TheBadgeSitsTwiceAsFarFromThePointerInScreenPixels) {
    const auto log = home_ / "selection.log";
    Child window({QUENLO_SELECTION_WINDOW, ""}, env_, -1, log.string());
    ASSERT_TRUE(
        eventually([&] { return read_text(log).find("ready") != std::string::npos; }, 60s, 10ms));
    tool({"xdotool", "search", "--sync", "--name", "^selection$", "windowfocus", "--sync"});
    tool({"xdotool", "mousemove", "300", "200"});
    tool({"xdotool", "key", "ctrl+alt+r"});
    std::optional<Seen> seen;
    ASSERT_TRUE(eventually([&] { return (seen = badge_on_screen(x_, 2)).has_value(); }, 60s, 10ms));
    EXPECT_EQ(seen->x, 328);
    EXPECT_EQ(seen->y, 232);
    EXPECT_TRUE(eventually([&] { return !badge_on_screen(x_, 2); }, 60s, 10ms));
}

// The active voice names a voice that is gone (a first start has one from the window, so "no
// voice" cannot happen while ready-made voices exist).
class GoneVoiceWindow : public DesktopWindow {
  protected:
    void SetUp() override {
        settings_ = R"({"active_voice": "v1600000000-0000"})";
        DesktopWindow::SetUp();
    }
};

TEST_F(GoneVoiceWindow, ASelectionReadThatFailsNoticesAndGivesTheClipboardBack) {
    // The voice is looked for once the engine is ready; before, the answer is the engine's.
    ASSERT_TRUE(eventually(
        [&] { return !windows_named(x_, "Tallowby: select text, press Ctrl+Alt+R").empty(); }, 60s,
        10ms))
        << "the engine never got ready";
    Child daemon({"/usr/lib/notification-daemon/notification-daemon"}, env_, -1,
                 (home_ / "daemon.log").string());
    Child monitor({"dbus-monitor", "interface='org.freedesktop.Notifications'"}, env_, -1,
                  (home_ / "monitor.log").string());
    // A notice sent before the daemon holds its name is refused by the bus, not shown.
    const auto owned = home_ / "owned.txt";
    ASSERT_TRUE(eventually(
        [&] {
            tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                  "org.freedesktop.Notifications"},
                 owned.string());
            return read_text(owned).find("true") != std::string::npos;
        },
        60s, 10ms))
        << "the notification daemon never took its name";
    // The monitor starts before anything it should see.
    ASSERT_TRUE(eventually(
        [&] { return read_text(home_ / "monitor.log").find("NameAcquired") != std::string::npos; },
        60s, 10ms));
    const auto ready = home_ / "selection.log";
    Child window({QUENLO_SELECTION_WINDOW, "  two words \n"}, env_, -1, ready.string());
    ASSERT_TRUE(
        eventually([&] { return read_text(ready).find("ready") != std::string::npos; }, 60s, 10ms));
    tool({"xdotool", "search", "--sync", "--name", "^selection$", "windowfocus", "--sync"});
    set_clipboard("kept");
    tool({"xdotool", "key", "ctrl+alt+r"});
    EXPECT_TRUE(eventually(
        [&] {
            return read_text(home_ / "monitor.log").find("voice isn&apos;t there any more.") !=
                   std::string::npos;
        },
        60s, 10ms))
        << read_text(home_ / "monitor.log");
    const std::string log = read_text(home_ / "monitor.log");
    const auto notify = log.find("member=Notify");
    ASSERT_NE(notify, std::string::npos);
    // The summary is the title "Tallowby", the body the speaking pipeline's message.
    EXPECT_NE(log.find("string \"Tallowby\"\n   string \"", notify), std::string::npos) << log;
    EXPECT_EQ(clipboard(), "kept");
}

class VoiceClipWindow : public DesktopWindow {
  protected:
    void SetUp() override {
        settings_ = R"({"active_voice": "preset-ava"})";
        DesktopWindow::SetUp();
    }
};

TEST_F(VoiceClipWindow, StoresAnM4aPutsItOnTheClipboardAndPastesOverTheSelection) {
    ASSERT_TRUE(eventually(
        [&] { return !windows_named(x_, "Tallowby: select text, press Ctrl+Alt+R").empty(); }, 60s,
        10ms))
        << "the engine never got ready";
    const auto log = home_ / "selection.log";
    Child window({QUENLO_SELECTION_WINDOW, "Hello there."}, env_, -1, log.string());
    ASSERT_TRUE(
        eventually([&] { return read_text(log).find("ready") != std::string::npos; }, 60s, 10ms));
    tool({"xdotool", "search", "--sync", "--name", "^selection$", "windowfocus", "--sync"});
    // Ctrl+Alt held and V pressed twice: the second press comes while the first clip waits for the
    // keys to go up, and is dropped. (Two separate presses could put the second one's keys down
    // while the program sends its Ctrl+C.) The pause makes the presses two, not a key's
    // autorepeat.
    tool({"xdotool", "keydown", "ctrl", "keydown", "alt", "key", "--delay", "100", "v", "v",
          "keyup", "alt", "keyup", "ctrl"});

    // The selection is replaced by the pasted file.
    ASSERT_TRUE(eventually(
        [&] { return read_text(log).find("text: file://") != std::string::npos; }, 60s, 10ms))
        << read_text(log) << "\nthe program said:\n"
        << read_text(home_ / "studio.log");
    std::vector<fs::path> clips;
    for (const auto& e : fs::recursive_directory_iterator(home_ / "quenlo-data" / "history"))
        if (e.path().extension() == ".m4a") clips.push_back(e.path());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].filename(), "Hello there.m4a");
    const auto probe = home_ / "probe.txt";
    EXPECT_EQ(tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                    "-of", "csv=p=0", clips[0].string()},
                   probe.string()),
              0);
    const std::string probed = read_text(probe);
    EXPECT_TRUE(probed.starts_with("aac\n")) << probed;
    EXPECT_GT(std::stod(probed.substr(4)), 0.3) << probed;
    const auto uris = home_ / "uris.txt";
    tool({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}, uris.string());
    EXPECT_NE(read_text(uris).find("/Hello%20there.m4a"), std::string::npos) << read_text(uris);
}

}  // namespace
}  // namespace quenlo::testing_window
