// The desktop's X11 layer on a display server of its own: global shortcuts against xdotool and
// another client's grab, synthetic keys and key states, the window in front, and the GTK
// clipboard against xclip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"
#include "platform/system/files.h"
#include "platform/shell/x11_hotkeys.h"
#include "platform/shell/system_clipboard.h"
#include "platform/shell/tests/gtk_display.h"
#include "platform/shell/tests/test_child.h"
#include "platform/shell/tray.h"
#include "platform/system/key_input.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

#include "platform/shell/tests/x11_grab_probe.h"

namespace quenlo::platform {
namespace {

using namespace std::chrono_literals;
using test::another_client_can_grab;
using test::TestChild;

const auto* const kDisplay =
    testing::AddGlobalTestEnvironment(new test::GtkDisplay({.keep_session_bus = true}));

// Runs the GTK loop until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void spin_for(std::chrono::milliseconds d) {
    spin_until([] { return false; }, d);
}

// Runs a helper program to its end while the GTK loop keeps running; its standard output.
std::string run(const std::vector<std::string>& argv) {
    // xclip -i stays behind as the clipboard's owner: only a reading run's output is taken.
    const bool reads = std::find(argv.begin(), argv.end(), "-o") != argv.end();
    auto child = std::make_shared<TestChild>(argv, test::ChildOptions{.capture_stdout = reads});
    auto code = std::async(std::launch::async, [child] { return child->wait(); });
    spin_until([&] { return code.wait_for(0s) == std::future_status::ready; }, 10s);
    EXPECT_EQ(code.get(), 0) << argv[0];
    return child->output();
}

// Runs `work` on a thread of its own while the GTK loop turns; its result.
template <class F>
auto off_main(F work) {
    auto result = std::async(std::launch::async, std::move(work));
    spin_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s);
    return result.get();
}

TEST(Hotkeys, OnePressPerStrokeWithAndWithoutLockKeys) {
    std::vector<bool> events;
    auto hotkeys = X11Hotkeys::create([&](const Hotkey& s, HotkeyState state) {
        EXPECT_EQ(s, (Hotkey{kModCtrl | kModAlt, 'R'}));
        events.push_back(state == HotkeyState::pressed);
    });
    ASSERT_TRUE(hotkeys) << error_chain(hotkeys.error());
    ASSERT_TRUE((*hotkeys)->register_hotkey({kModCtrl | kModAlt, 'R'}));
    auto presses = [&] { return std::count(events.begin(), events.end(), true); };

    run({"xdotool", "key", "ctrl+alt+r"});
    ASSERT_TRUE(spin_until([&] { return events.size() == 2; })) << events.size();
    EXPECT_EQ(events, (std::vector<bool>{true, false}));

    run({"xdotool", "key", "Num_Lock"});
    run({"xdotool", "key", "ctrl+alt+r"});
    ASSERT_TRUE(spin_until([&] { return presses() == 2; }));
    run({"xdotool", "key", "Caps_Lock"});  // both locks on
    run({"xdotool", "key", "ctrl+alt+r"});
    ASSERT_TRUE(spin_until([&] { return presses() == 3; }));
    run({"xdotool", "key", "Num_Lock"});  // caps lock alone
    run({"xdotool", "key", "ctrl+alt+r"});
    ASSERT_TRUE(spin_until([&] { return presses() == 4; }));
    run({"xdotool", "key", "Caps_Lock"});

    // Held down with the key repeating: one press until the release.
    run({"xdotool", "keydown", "ctrl+alt+r"});
    spin_for(300ms);
    run({"xdotool", "keydown", "r"});
    run({"xdotool", "keydown", "r"});
    spin_for(100ms);
    EXPECT_EQ(presses(), 5);
    run({"xdotool", "keyup", "r", "keyup", "alt", "keyup", "ctrl"});
    spin_for(200ms);
    EXPECT_EQ(presses(), 5);

    // Unregistered: the key goes to whoever has the focus, not to us.
    ASSERT_TRUE((*hotkeys)->unregister_hotkey({kModCtrl | kModAlt, 'R'}));
    run({"xdotool", "key", "ctrl+alt+r"});
    spin_for(200ms);
    EXPECT_EQ(presses(), 5);
}

TEST(Hotkeys, AShortcutAnotherClientHoldsIsRefusedWholly) {
    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode v = XKeysymToKeycode(other, 'v');
    // The other client holds only the NumLock variant: no grab of ours may stay behind.
    XGrabKey(other, v, ControlMask | Mod1Mask | Mod2Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    int presses = 0;
    auto hotkeys = X11Hotkeys::create(
        [&](const Hotkey&, HotkeyState state) { presses += state == HotkeyState::pressed; });
    ASSERT_TRUE(hotkeys);
    EXPECT_FALSE((*hotkeys)->register_hotkey({kModCtrl | kModAlt, 'V'}));
    run({"xdotool", "key", "ctrl+alt+v"});
    spin_for(200ms);
    EXPECT_EQ(presses, 0);

    XCloseDisplay(other);  // its grabs go with it
    spin_for(100ms);
    EXPECT_TRUE((*hotkeys)->register_hotkey({kModCtrl | kModAlt, 'V'}));
    run({"xdotool", "key", "ctrl+alt+v"});
    EXPECT_TRUE(spin_until([&] { return presses == 1; }));
}

TEST(Hotkeys, PausedShortcutsAreLetGoAndTakenBackOnResume) {
    int presses = 0;
    auto hotkeys = X11Hotkeys::create(
        [&](const Hotkey&, HotkeyState state) { presses += state == HotkeyState::pressed; });
    ASSERT_TRUE(hotkeys);
    ASSERT_TRUE((*hotkeys)->register_hotkey({kModCtrl | kModAlt, 'T'}));
    EXPECT_FALSE(another_client_can_grab('t'));

    (*hotkeys)->set_paused(true);
    EXPECT_TRUE(another_client_can_grab('t'));
    run({"xdotool", "key", "ctrl+alt+t"});
    spin_for(200ms);
    EXPECT_EQ(presses, 0);
    // A registration while paused is checked, then held from the resume on.
    ASSERT_TRUE((*hotkeys)->register_hotkey({kModCtrl | kModAlt, 'Y'}));
    EXPECT_TRUE(another_client_can_grab('y'));

    (*hotkeys)->set_paused(false);
    EXPECT_FALSE(another_client_can_grab('t'));
    EXPECT_FALSE(another_client_can_grab('y'));
    run({"xdotool", "key", "ctrl+alt+t"});
    EXPECT_TRUE(spin_until([&] { return presses == 1; }));
    run({"xdotool", "key", "ctrl+alt+y"});
    EXPECT_TRUE(spin_until([&] { return presses == 2; }));

    // Unregistered while paused: nothing is taken back.
    (*hotkeys)->set_paused(true);
    ASSERT_TRUE((*hotkeys)->unregister_hotkey({kModCtrl | kModAlt, 'Y'}));
    (*hotkeys)->set_paused(false);
    EXPECT_TRUE(another_client_can_grab('y'));
}

TEST(KeyInput, KeyStatesSyntheticKeysAndTheWindowInFront) {
    auto keys = KeyInput::open();
    ASSERT_TRUE(keys) << error_chain(keys.error());
    KeyInput& k = **keys;
    EXPECT_FALSE(k.is_down(0x11));
    // The key states are read from the X server: they wait for it to have taken the keys.
    run({"xdotool", "keydown", "ctrl"});
    EXPECT_TRUE(spin_until([&] { return k.is_down(0x11); }, 20s));
    EXPECT_TRUE(k.any_down());
    EXPECT_FALSE(k.is_down(0x12));
    run({"xdotool", "keyup", "ctrl"});
    EXPECT_TRUE(spin_until([&] { return !k.is_down(0x11); }, 20s));
    EXPECT_FALSE(k.any_down());

    // Typed into a focused entry through XTest.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    spin_until([&] { return gtk_widget_get_mapped(window); }, 20s);
    const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window)));
    run({"xdotool", "windowfocus", "--sync", xid});
    spin_until([&] { return std::to_string(k.foreground_window()) == xid; }, 20s);
    EXPECT_EQ(std::to_string(k.foreground_window()), xid);
    // The entry takes the keys once GTK has seen the focus arrive.
    spin_until(
        [&] { return gtk_widget_has_focus(entry) && gtk_window_is_active(GTK_WINDOW(window)); },
        20s);
    const KeyEvent typed[] = {{0x48, false}, {0x48, true}, {0x49, false}, {0x49, true}};
    k.send(typed);
    EXPECT_TRUE(
        spin_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "hi"; }, 20s))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    EXPECT_FALSE(k.any_down());
    gtk_widget_destroy(window);
}

TEST(SystemClipboard, TextBothWaysAndTheCounter) {
    SystemClipboard board;
    const auto before = board.sequence();
    run({"xclip", "-selection", "clipboard", "-i", "/dev/null"});  // owner: xclip, empty
    std::ofstream("/tmp/desktop_x11_text.txt") << "  two words \n";
    run({"xclip", "-selection", "clipboard", "-i", "/tmp/desktop_x11_text.txt"});
    ASSERT_TRUE(spin_until([&] { return board.sequence() >= before + 2; }));
    // An owner slower than the read's wait counts as occupied, which means "ask again", as the
    // selection reader does; on a busy machine xclip can be that slow.
    ClipboardText read;
    spin_until(
        [&] {
            read = off_main([&] { return board.read_text(); });
            return read.kind != ClipboardText::Kind::occupied;
        },
        30s);
    EXPECT_EQ(read.kind, ClipboardText::Kind::text);
    EXPECT_EQ(read.text, "  two words \n");

    ASSERT_TRUE(off_main([&] { return board.write_text("back again"); }));
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}), "back again");

    // Asked on the main thread a read cannot wait: occupied, never a nested loop.
    EXPECT_EQ(board.read_text().kind, ClipboardText::Kind::occupied);
}

TEST(SystemClipboard, FilesAsUriListAndGnomeListAndPicturesAsRgba) {
    SystemClipboard board;
    const auto dir = fresh_test_dir();
    const auto file = dir / "a clip.m4a";
    std::ofstream(file) << "x";
    const std::filesystem::path files[] = {file};
    // From a worker, as the voice clip does, and from the main thread, as commands do.
    ASSERT_TRUE(off_main([&] { return board.set_files(files); }));
    const std::string uri = "file://" + dir.string() + "/a%20clip.m4a";
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}), uri + "\r\n");
    ASSERT_TRUE(board.set_files(files));
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}),
              "copy\n" + uri);

    // A 3x2 picture: red, green, blue over white, black, half-transparent grey.
    const auto png = dir / "p.png";
    run({"/usr/bin/convert",
         "-size",
         "3x2",
         "xc:none",
         "-fill",
         "red",
         "-draw",
         "point 0,0",
         "-fill",
         "lime",
         "-draw",
         "point 1,0",
         "-fill",
         "blue",
         "-draw",
         "point 2,0",
         "-fill",
         "white",
         "-draw",
         "point 0,1",
         "-fill",
         "black",
         "-draw",
         "point 1,1",
         "-fill",
         "rgba(128,128,128,0.5)",
         "-draw",
         "point 2,1",
         ("PNG32:" + png.string())});
    const auto seq = board.sequence();
    run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()});
    ASSERT_TRUE(spin_until([&] { return board.sequence() != seq; }));
    // As with text, an owner slower than the read's wait gives nothing: ask again.
    std::optional<ClipboardPicture> picture;
    spin_until(
        [&] {
            picture = off_main([&] { return board.read_picture(); });
            return picture.has_value();
        },
        30s);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 3);
    EXPECT_EQ(picture->height, 2);
    ASSERT_EQ(picture->rgba.size(), 24u);
    const std::vector<std::uint8_t> want = {255, 0,   0,   255, 0,   255, 0, 255, 0, 0,
                                            255, 255, 255, 255, 255, 255, 0, 0,   0, 255};
    EXPECT_EQ(std::vector<std::uint8_t>(picture->rgba.begin(), picture->rgba.begin() + 20), want);
    EXPECT_NEAR(picture->rgba[23], 128, 1);
    // Text is not a picture.
    const auto before_text = board.sequence();
    run({"xclip", "-selection", "clipboard", "-i", "/dev/null"});
    ASSERT_TRUE(spin_until([&] { return board.sequence() != before_text; }));
    EXPECT_FALSE(off_main([&] { return board.read_picture(); }));
}

TEST(Tray, MenuTextsPicturesAndClicks) {
    const auto dir = fresh_test_dir();
    std::vector<std::string> clicked;
    const std::string png = "\x89PNG\r\n\x1a\n-first";
    auto tray = Tray::create({.id = "main",
                              .picture_dir = dir,
                              .picture_key = "tray-getting-ready-dark",
                              .picture_png = png,
                              .tooltip = "Tallowby: getting ready\u2026",
                              .items = {{"open", "Open Tallowby"},
                                        {"read", "Read selected text\tCtrl+Alt+R"},
                                        {"", ""},
                                        {"quit", "Quit Tallowby"}},
                              .secondary_item = "open",
                              .on_item = [&](const std::string& id) { clicked.push_back(id); }});
    ASSERT_TRUE(tray) << error_chain(tray.error());
    Tray& t = **tray;
    EXPECT_EQ(t.title(), "Tallowby: getting ready\u2026");
    EXPECT_EQ(t.item_text("read"), "Read selected text\tCtrl+Alt+R");  // the tab kept exactly
    EXPECT_EQ(read_file(dir / "tray-getting-ready-dark.png").value_or(""), png);

    ASSERT_TRUE(t.set_item_text("read", "Lire le texte\tCtrl+Alt+L"));
    EXPECT_EQ(t.item_text("read"), "Lire le texte\tCtrl+Alt+L");
    EXPECT_FALSE(t.set_item_text("nothing", "x"));
    t.set_tooltip("Tallowby: working\u2026");
    EXPECT_EQ(t.title(), "Tallowby: working\u2026");
    ASSERT_TRUE(t.set_picture("tray-working-dark", "\x89PNG\r\n\x1a\n-second"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tray-working-dark.png"));
    EXPECT_FALSE(t.set_picture("../outside", png));  // names never leave the folder

    t.activate("read");
    t.activate("quit");
    spin_for(50ms);
    EXPECT_EQ(clicked, (std::vector<std::string>{"read", "quit"}));
}

}  // namespace
}  // namespace quenlo::platform
