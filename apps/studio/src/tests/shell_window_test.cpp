// The real program under its own Xvfb: the window, its hints and close behaviour, the start
// without a display, one running copy per user, the data escape, and, through WebDriver, the
// bridge, the policy, events and the asset protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/studio/src/program/frontend.h"
#include "apps/studio/src/tests/window_support.h"

// Last: Xlib defines macros (Status, Bool, None) that other headers use as names.
#include "apps/studio/src/tests/window_x11.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

// The window manager's close request.
void request_close(::Display* x, ::Window w) {
    // WM_DELETE_WINDOW is a message the program may handle as it likes, here by hiding, whereas
    // destroying the window from outside would give it no choice.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs: l[0] names the protocol and l[1] the
    // time.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the message to the client that created the window.
    XSendEvent(x, w, False, NoEventMask, &e);
    // Xlib buffers requests, so without the flush the message could sit here while the test waits
    // for its effect.
    XFlush(x);
}

// Whether the keyboard focus is on `w` or inside it.
bool has_focus(::Display* x, ::Window w) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    // Climbs from the focused window towards the root, since a toolkit may put the focus on a
    // child of its top-level window. If the focus is on a child of w, the first round moves to its
    // parent and the second finds w. No focus (0) and PointerRoot are not real windows and end the
    // walk.
    while (focus != 0 && focus != PointerRoot) {
        if (focus == w) return true;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, focus, &root, &parent, &children, &count)) return false;
        // Only the parent is wanted, but Xlib allocates the list of children as well and leaves it
        // to the caller to free.
        if (children) XFree(children);
        // A window directly under the root that is not w means the focus belongs to another
        // top-level window.
        if (parent == root) return false;
        focus = parent;
    }
    return false;
}

TEST(StudioWindow, OneWindowAtItsSizeAndCloseOnlyHidesIt) {
    Display display;
    ASSERT_FALSE(display.name().empty());
    auto home = fresh_dir("window");
    Child studio({QUENLO_STUDIO}, window_env(display, home), -1, (home / "studio.log").string());
    ::Display* x = open_x(display);
    ASSERT_NE(x, nullptr);
    std::vector<::Window> found;
    // Waits for the window to be both present and mapped, because a window can exist under its
    // title before it is shown.
    ASSERT_TRUE(eventually([&] {
        found = windows_named(x, "Tallowby");
        return found.size() == 1 && mapped(x, found[0]);
    })) << "windows named Tallowby: "
        << found.size();
    // A second window could appear a little after the first, so the count is taken again after a
    // pause.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(windows_named(x, "Tallowby").size(), 1u);
    ::Window w = found[0];

    XWindowAttributes a{};
    XGetWindowAttributes(x, w, &a);
    EXPECT_EQ(a.width, 1100);
    EXPECT_EQ(a.height, 760);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x, w, &hints, &supplied));
    // The minimum fields mean something only when this flag is set, so it is asserted before they
    // are read.
    ASSERT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 420);
    EXPECT_EQ(hints.min_height, 520);
    // Without a maximum size the user can enlarge the window freely.
    EXPECT_FALSE(hints.flags & PMaxSize);

    request_close(x, w);
    EXPECT_TRUE(eventually([&] { return !mapped(x, w); })) << "the window is still shown";
    // Gives a program that wrongly ends on close the time to do so; checked at once, it could
    // still be running.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(studio.running()) << "closing the window ended the program";
    // An unmapped window is still found by its title, while a destroyed one is not, which tells
    // hiding from closing.
    EXPECT_EQ(windows_named(x, "Tallowby").size(), 1u) << "the window was destroyed";
    XCloseDisplay(x);
}

TEST(StudioStart, WithoutADisplayFailsWithTheMessage) {
    auto home = fresh_dir("nodisplay");
    // Both display variables are taken away, so the toolkit can fall back neither to X11 nor to
    // Wayland from the machine running the tests.
    Child studio(
        {QUENLO_STUDIO},
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"HOME", home.string()}}, -1,
        (home / "out.log").string());
    int code = studio.wait(120s);
    EXPECT_NE(code, 0);
    const std::string out = read_text(home / "out.log");
    EXPECT_NE(out.find("error while running Tallowby"), std::string::npos) << out;
}

// The environment of a start that takes the single-instance lock: a private runtime folder of
// the test's own and no data folder.
Env instance_env(const Display& display, const fs::path& home) {
    auto env = window_env(display, home);
    fs::create_directories(home / "runtime");
    // A runtime folder is meant to be open to its owner only, and create_directories alone would
    // leave it with the default permissions.
    fs::permissions(home / "runtime", fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
    // With a data folder set, copies run side by side and take no lock, as a test below checks, so
    // the variable must be absent here.
    env["QUENLO_DATA"] = std::nullopt;
    return env;
}

// The first copy's window is hidden before the second start, so that its return to view and focus
// can only come from that start. The second copy must end with 0 and make no window of its own.
TEST(StudioStart, SecondStartEndsAndTheFirstShowsItsWindowFocused) {
    Display display;
    ASSERT_FALSE(display.name().empty());
    auto home = fresh_dir("second_start");
    auto env = instance_env(display, home);
    Child first({QUENLO_STUDIO}, env, -1, (home / "first.log").string());
    ::Display* x = open_x(display);
    ASSERT_NE(x, nullptr);
    std::vector<::Window> found;
    ASSERT_TRUE(eventually([&] {
        found = windows_named(x, "Tallowby");
        return found.size() == 1 && mapped(x, found[0]);
    }));
    ::Window w = found[0];
    // The socket lies in the test's private runtime folder, so a studio running elsewhere for the
    // same user cannot take part.
    EXPECT_TRUE(fs::exists(home / "runtime" / "app.quenlo.studio" / "instance.sock"));
    request_close(x, w);
    ASSERT_TRUE(eventually([&] { return !mapped(x, w); }));
    EXPECT_FALSE(has_focus(x, w));

    auto started = std::chrono::steady_clock::now();
    Child second({QUENLO_STUDIO, "--some-argument"}, env, -1, (home / "second.log").string());
    std::size_t most_windows = 0;
    int code = -1;
    // A start under load takes seconds; one that lingers waits for the first forever.
    while (second.pid() > 0 && std::chrono::steady_clock::now() - started < 90s) {
        most_windows = std::max(most_windows, windows_named(x, "Tallowby").size());
        code = second.wait(20ms);
    }
    EXPECT_EQ(code, 0);
    // Stricter than the loop's 90 s: a second copy that ends with 0 after 75 s leaves the loop
    // normally but fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the second start lingered";
    EXPECT_LE(most_windows, 1u) << "the second start made a window";

    EXPECT_TRUE(eventually([&] { return mapped(x, w); }, 60s)) << "the first's window stays hidden";
    EXPECT_TRUE(eventually([&] { return has_focus(x, w); }, 60s))
        << "the first's window has no focus";
    // Compares the window's id and not just the count, so a window destroyed and made anew would
    // fail.
    EXPECT_EQ(windows_named(x, "Tallowby"), std::vector<::Window>{w});
    EXPECT_TRUE(first.running());
    XCloseDisplay(x);
}

TEST(StudioStart, WithADataFolderCopiesRunSideBySide) {
    Display display;
    ASSERT_FALSE(display.name().empty());
    auto home = fresh_dir("side_by_side");
    auto env = instance_env(display, home);
    // Both copies get the same data folder; setting it is what lets the second start go on instead
    // of handing over to the first.
    env["QUENLO_DATA"] = (home / "data").string();
    Child one({QUENLO_STUDIO}, env, -1, (home / "one.log").string());
    Child two({QUENLO_STUDIO}, env, -1, (home / "two.log").string());
    ::Display* x = open_x(display);
    ASSERT_NE(x, nullptr);
    // Two programs starting at once on a busy machine: more time than one start needs.
    EXPECT_TRUE(eventually(
        [&] {
            // The size is tested first, so found[1] is read only when there are two windows.
            auto found = windows_named(x, "Tallowby");
            return found.size() == 2 && mapped(x, found[0]) && mapped(x, found[1]);
        },
        90s))
        << "windows named Tallowby: " << windows_named(x, "Tallowby").size();
    EXPECT_TRUE(one.running());
    EXPECT_TRUE(two.running());
    // The runtime folder is shared as well, so a missing lock file shows that neither copy took
    // the lock.
    EXPECT_FALSE(fs::exists(home / "runtime" / "app.quenlo.studio" / "instance.lock"));
    XCloseDisplay(x);
}

TEST(StudioStart, DataEscapeRelaunchesThroughExplorerOnlyWhenThePackageSeesTheProbe) {
    struct Case {
        const char* name;
        bool redirected;  // the package's LocalCache/Roaming shows the roaming folder
        std::optional<std::string> no_escape;
        bool relaunch;
    } cases[] = {
        {"redirected", true, std::nullopt, true},
        {"not_redirected", false, std::nullopt, false},
        {"switched_off", true, "", false},
    };
    for (const auto& c : cases) {
        // A folder of its own for each case keeps one case's record from being taken for
        // another's.
        auto home = fresh_dir(std::string("escape_") + c.name);
        auto appdata = home / "Roaming", local = home / "Local", bin = home / "bin";
        fs::create_directories(appdata);
        // A package of another name, without a view of the roaming folder, so the one that counts
        // has to be found among several.
        fs::create_directories(local / "Packages" / "Other.App_1" / "LocalCache");
        fs::create_directories(local / "Packages" / "Quenlo.Studio_x" / "LocalCache");
        // Through the link, a file written to the roaming folder also appears under the package,
        // as it does when a package's writes are redirected.
        if (c.redirected)
            fs::create_directory_symlink(
                appdata, local / "Packages" / "Quenlo.Studio_x" / "LocalCache" / "Roaming");
        fs::create_directories(bin);
        auto record = home / "explorer-args";
        {
            // The inner block closes the script before it is run: until then its text may still be
            // in the buffer, and Linux refuses to execute a file that is open for writing. The
            // script writes each argument on a line of its own.
            std::ofstream script(bin / "explorer.exe");
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
        }
        fs::permissions(bin / "explorer.exe", fs::perms::owner_all);
        // The bin folder comes first in PATH, so a search for explorer.exe finds the script; the
        // old PATH stays behind it for the tools the program and script need.
        Env env = {
            {"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home.string()},          {"APPDATA", appdata.string()},
            {"LOCALAPPDATA", local.string()}, {"PATH", bin.string() + ":" + std::getenv("PATH")},
            {"QUENLO_DATA", std::nullopt},    {"QUENLO_NO_ESCAPE", c.no_escape}};
        Child studio({QUENLO_STUDIO}, env, -1, (home / "out.log").string());
        int code = studio.wait(120s);
        if (c.relaunch) {
            EXPECT_EQ(code, 0) << c.name;
            // The script runs as a separate process that the studio need not wait for, so the
            // record may appear after the studio has ended.
            EXPECT_TRUE(eventually([&] { return fs::exists(record); }, 60s)) << c.name;
            std::ifstream in(record);
            std::string arg;
            std::getline(in, arg);
            // The studio's path is made canonical because the relaunch names the real file, while
            // the build's path may lead through links.
            EXPECT_EQ(fs::path(arg), fs::canonical(QUENLO_STUDIO)) << c.name;
        } else {
            EXPECT_NE(code, 0) << c.name << ": the normal start goes on (and finds no display)";
            // A relaunch made by mistake would write its record a moment later, so its absence is
            // checked only after a pause.
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(fs::exists(record)) << c.name;
        }
        // Checked in each case, relaunch or not: the probe file must be removed on both roads.
        EXPECT_TRUE(fs::is_empty(appdata)) << c.name << ": the probe file is left behind";
    }
}

// The studio, or the test host with commands of its own, under WebDriver.
using StudioPage = WindowTest;

// Run only by the test below: a start that fails, and an exception in the middle of a test.
TEST_F(StudioPage, DISABLED_AStartThatFails) {
    // No program has this name, so no session can be made; the line after it is reached only if
    // the failure does not end the test.
    start_program((home_ / "no-such-program").string());
    ADD_FAILURE() << "the test went on after its start failed";
}
TEST_F(StudioPage, DISABLED_AnExceptionInTheTest) {
    // The page answers with a string, so get<int> throws in the middle of the test while the
    // session is open.
    start();
    (void)run("return 'not a number';").get<int>();
    ADD_FAILURE() << "the test went on after its exception";
}

// A window test ends at its first fatal failure, a helper's too, and at an exception, with the
// reason: nothing after it runs, the run comes to its end, and the programs the test started go
// with it. A start that makes no session says the driver's answer to every start tried.
TEST(WindowSupport, ATestEndsAtAFailedStartOrAnExceptionWithTheReasonAndItsProgramsGo) {
    // Runs this same test binary again as a child, once for each disabled test above, because
    // their failures are the expected result and must not count in this run.
    const struct {
        const char* test;
        const char* reason;
    } cases[] = {
        {"DISABLED_AStartThatFails", "start 3: no session"},
        {"DISABLED_AnExceptionInTheTest", "type must be number"},
    };
    for (const auto& c : cases) {
        const fs::path out = fresh_dir(c.test) / "out.txt";
        // The link /proc/self/exe names the running binary whatever the working folder is. Tests
        // marked DISABLED_ are skipped even when the filter names them, hence the extra flag.
        Child self({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                    std::string("--gtest_filter=StudioPage.") + c.test},
                   {}, -1, out.string());
        // Kept now because pid() no longer gives the number once wait has collected the child.
        const pid_t pid = self.pid();
        // GoogleTest ends with 1 when a test failed; a crash or an uncaught exception would give
        // another code.
        EXPECT_EQ(self.wait(600s), 1) << c.test;
        const std::string said = read_text(out);
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        // Both disabled tests put these words in the failure that follows their stopping point, so
        // finding them means the test was not stopped.
        EXPECT_EQ(said.find("went on"), std::string::npos) << said;
        // The summary is printed at the end of a run, so it shows that the child came to its end
        // and counted one failure.
        EXPECT_NE(said.find(std::string("[  FAILED  ] 1 test, listed below")), std::string::npos)
            << said;
        // Rebuilds the name of the child's home folder from the test's name and the child's pid,
        // so only programs that child started are looked for.
        const auto home =
            fs::temp_directory_path() /
            ("quenlo_shell_StudioPage_" + std::string(c.test) + "_" + std::to_string(pid));
        EXPECT_TRUE(eventually([&] { return processes_of(QUENLO_STUDIO, home).empty(); }, 30s))
            << c.test << ": the program it started still runs";
    }
}

TEST_F(StudioPage, CommandCodeReachesTheFacilities) {
    start_program(QUENLO_HOST);
    auto entry = home_ / "config" / "autostart" / "app.quenlo.studio.desktop";
    EXPECT_EQ(run("return await window.__QUENLO__.invoke('set_autostart', {enabled: true});"),
              true);
    const std::string text = read_text(entry);
    // The newline is part of the search, so nothing may follow --hidden on the Exec line.
    EXPECT_NE(text.find("Exec=" + fs::canonical(QUENLO_HOST).string() + " --hidden\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(run("return await window.__QUENLO__.invoke('set_autostart', {enabled: false});"),
              false);
    // Switching off removes the entry itself rather than marking it as disabled.
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(run("return await window.__QUENLO__.invoke('hidden_notify');"),
              (Json{{"thrown", "notifications not set up"}}));

    // The folder picker, asked for from a worker thread, stays above the main window; Escape
    // answers none.
    ::Display* x = open_x(display_);
    ASSERT_NE(x, nullptr);
    auto main_window = windows_named(x, "Tallowby");
    ASSERT_EQ(main_window.size(), 1u);
    ::Window transient_for = 0;
    bool escaped = false;
    // The run call below blocks until the picker is answered, so another thread has to find the
    // picker and press the key meanwhile.
    std::thread driver([&] {
        std::vector<::Window> picker;
        if (!eventually([&] {
                picker = windows_named(x, "Pick a folder");
                return picker.size() == 1 && mapped(x, picker[0]);
            }))
            return;
        // Read while the picker is open, since its hint is gone once Escape has closed it.
        XGetTransientForHint(x, picker[0], &transient_for);
        auto env = window_env(display_, home_);
        // A key press goes to the window that has the focus, so the picker gets it first; --sync
        // waits until it does.
        Child focus({"xdotool", "windowfocus", "--sync", std::to_string(picker[0])}, env);
        focus.wait(60s);
        Child key({"xdotool", "key", "Escape"}, env);
        escaped = key.wait(60s) == 0;
    });
    auto chosen = run("return await window.__QUENLO__.invoke('pick_folder', args[0]);",
                      Json::array({{{"title", "Pick a folder"}, {"folder", home_.string()}}}));
    // The join must come before the checks: escaped and transient_for are written by the driver
    // thread without a lock, and it uses the connection x until it ends.
    driver.join();
    EXPECT_TRUE(escaped);
    EXPECT_EQ(chosen, nullptr);
    // The picker's hint naming the main window is what keeps it above that window.
    EXPECT_EQ(transient_for, main_window[0]);
    XCloseDisplay(x);
}

TEST_F(StudioPage, BuiltInCommandsFollowTheGrant) {
    start();
    // A rejected call comes back from run as an object with the text under "thrown", so successes
    // and refusals can be compared in the same way.
    auto q = [&](const std::string& cmd, Json args = Json::object()) {
        return run("return await window.__QUENLO__.invoke(args[0], args[1]);",
                   Json::array({cmd, args}));
    };
    EXPECT_EQ(q("plugin:app|version"), "1.2.0");
    EXPECT_EQ(q("plugin:app|name"), "Quenlo");
    EXPECT_EQ(q("plugin:window|title"), "Tallowby");
    EXPECT_EQ(q("plugin:window|is_visible"), true);
    EXPECT_EQ(q("plugin:window|inner_size"), (Json{{"width", 1100}, {"height", 760}}));
    EXPECT_TRUE(q("plugin:event|listen", {{"event", "x"}}).is_number_integer());
    EXPECT_EQ(q("nope"), (Json{{"thrown", "Command nope not found"}}));
    // These commands lie outside the page's grant; each refusal must name its command, so that a
    // general error does not pass for one.
    for (const char* refused :
         {"plugin:dialog|open", "plugin:notification|notify", "plugin:window|hide",
          "plugin:window|close", "plugin:window|set_size", "plugin:autostart|enable",
          "plugin:updater|check", "plugin:global-shortcut|register"}) {
        auto answer = q(refused);
        ASSERT_TRUE(answer.is_object() && answer.contains("thrown")) << refused << ": " << answer;
        EXPECT_NE(answer["thrown"].get<std::string>().find(refused), std::string::npos) << answer;
    }
    // The facility interfaces exist but reach nothing.
    for (const char* call : {"notification.notify({title: 'x'})", "dialog.open({})",
                             "autostart.enable()", "updater.check()"}) {
        auto answer = run(std::string("return await window.__QUENLO__.") + call + ";");
        ASSERT_TRUE(answer.contains("thrown")) << call << ": " << answer;
        EXPECT_NE(answer["thrown"].get<std::string>().find("not allowed"), std::string::npos)
            << call << ": " << answer;
    }
    // The window's hide command was among those refused, so the window itself is asked whether the
    // refusal held.
    EXPECT_EQ(q("plugin:window|is_visible"), true) << "a refused hide hid the window";
}

TEST_F(StudioPage, ProcessEndsWithItsSession) {
    start();
    // Makes sure the search does find the running program; otherwise the empty result expected
    // below would prove nothing.
    ASSERT_EQ(processes_of(QUENLO_STUDIO, home_).size(), 1u);
    session_->end();
    EXPECT_TRUE(eventually([&] { return processes_of(QUENLO_STUDIO, home_).empty(); }, 60s));
}

TEST_F(StudioPage, ProgramCommandsReachTheDispatcher) {
    start();
    auto status = run("return await window.__QUENLO__.invoke('get_status');");
    ASSERT_TRUE(status.is_object()) << status.dump();
    for (const char* key : {"state", "message", "done", "total", "code"})
        EXPECT_TRUE(status.contains(key)) << key << " in " << status.dump();
    // Catches the rejection inside the page to get the value as thrown, be it text or a record; a
    // call that succeeds gives 'resolved', which matches neither expectation.
    auto refused = [&](const char* cmd) {
        return run(
            "try { await window.__QUENLO__.invoke(args[0], {}); return 'resolved'; }"
            " catch (e) { return e; }",
            Json::array({cmd}));
    };
    // The shell's own refusal is its text; a command's failure is a record of lines.
    EXPECT_EQ(refused("x"), "Command x not found");
    EXPECT_EQ(refused("listen"),
              (Json{{"message", "Something went wrong."},
                    {"causes", Json::array({"invalid args `text` for command `listen`: command "
                                            "listen missing required key text"})},
                    {"kind", "none"}}));
    // A built body answers through the same road: the empty history's [count, megabytes].
    auto usage = run("return await window.__QUENLO__.invoke('history_usage');");
    ASSERT_TRUE(usage.is_array()) << usage.dump();
    ASSERT_EQ(usage.size(), 2u) << usage.dump();
    EXPECT_EQ(usage[0], 0) << usage.dump();
    EXPECT_EQ(usage[1], 0) << usage.dump();
}

TEST_F(StudioPage, PolicyAdmitsOurScriptsOnly) {
    start();
    EXPECT_EQ(run("return window.quenloAppRan === true && document.body.dataset.version;"),
              "1.2.0");
    // Tries four ways of running code that the policy must stop: an inline script, an onclick
    // attribute, eval and new Function. The first two are dropped silently, so flags and a 200 ms
    // pause show them; the other two throw EvalError, whose name is returned.
    EXPECT_EQ(run(R"(
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.head.appendChild(s);
        const d = document.createElement('div');
        d.setAttribute('onclick', 'window.handlerRan = true');
        document.body.appendChild(d);
        d.click();
        await new Promise((r) => setTimeout(r, 200));
        let evalResult;
        try { evalResult = eval('1 + 1'); } catch (e) { evalResult = e.name; }
        let fnResult;
        try { fnResult = new Function('return 2')(); } catch (e) { fnResult = e.name; }
        return {inline: window.inlineRan === true, handler: window.handlerRan === true, evalResult, fnResult};
    )"),
              (Json{{"inline", false},
                    {"handler", false},
                    {"evalResult", "EvalError"},
                    {"fnResult", "EvalError"}}));

    // A browser fetches a declared font only when it is used, so each is loaded explicitly before
    // its status is read. The list is sorted to make the comparison independent of the order of
    // declaration.
    auto fonts = run(R"(
        await document.fonts.ready;
        const wanted = ["16px Inter", "16px 'Instrument Serif'", "italic 16px 'Instrument Serif'",
                        "16px 'JetBrains Mono'"];
        for (const f of wanted) await document.fonts.load(f);
        return Array.from(document.fonts).map((f) => f.family.replace(/"/g, '') + ' ' + f.style + ' ' + f.status).sort();
    )");
    EXPECT_EQ(fonts,
              Json::array({"Instrument Serif italic loaded", "Instrument Serif normal loaded",
                           "Inter normal loaded", "JetBrains Mono normal loaded"}));

    // Asks for pages by full name, by short name and by a path with no page of its own, since each
    // of these answers must carry the policy. The script /app.js is asked for as the contrast.
    auto policies = run(R"(
        const out = {};
        for (const p of ['/', '/index.html', '/badge.html', '/badge', '/other']) {
          out[p] = (await fetch(p)).headers.get('content-security-policy');
        }
        out['/app.js'] = (await fetch('/app.js')).headers.get('content-security-policy');
        return out;
    )");
    // The hashes are taken from /index.html and expected on each page below, so the pages share
    // one list.
    auto hashes = studio::PackagedFrontEnd::packaged().hashes("/index.html");
    // One hash for each packaged script.
    const auto scripts =
        std::ranges::count_if(studio::PackagedFrontEnd::packaged().files(),
                              [](const auto& f) { return f.path.ends_with(".js"); });
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(scripts));
    for (const char* page : {"/", "/index.html", "/badge.html", "/badge", "/other"}) {
        ASSERT_TRUE(policies[page].is_string()) << page << policies;
        auto policy = policies[page].get<std::string>();
        // Cuts out one directive: from "default-src 'self'; script-src 'self' H; img-src 'self'"
        // it keeps "script-src 'self' H". If the directive is the last one, no semicolon is found
        // and the rest of the text is kept.
        auto script_src = policy.substr(policy.find("script-src"));
        script_src = script_src.substr(0, script_src.find(';'));
        std::string want = "script-src 'self'";
        for (const auto& h : hashes) want += " " + h;
        EXPECT_EQ(script_src, want) << page;
        // The search for "asset:" cannot match inside the http form, where a dot follows the word,
        // so the two positions are those of two separate sources.
        EXPECT_LT(policy.find("http://asset.localhost"), policy.find("asset:")) << policy;
    }
    EXPECT_TRUE(policies["/app.js"].is_null());

    // Sets each address in turn and checks after 400 ms that the page has not moved; a refused
    // window.open gives null. That makes four answers for the targets and one for the new window.
    auto stays = run(R"(
        const start = location.href;
        const out = [];
        for (const target of ['https://example.com/', 'file:///etc/passwd', 'http://127.0.0.1:1/', 'data:text/html,x']) {
          location.href = target;
          await new Promise((r) => setTimeout(r, 400));
          out.push(location.href === start);
        }
        const w = window.open('quenlo://localhost/badge.html');
        out.push(w === null);
        return out;
    )");
    EXPECT_EQ(stays, Json::array({true, true, true, true, true}));
}

TEST_F(StudioPage, CommandAnswersKeepEveryCharacter) {
    start_program(QUENLO_HOST);
    // Holds text that breaks easily when an answer is put into a script: both kinds of quotes, a
    // closing script tag, the line separators U+2028 and U+2029, characters outside ASCII and a
    // backslash.
    Json tricky = {{"quote", "say \"hi\" and 'bye'"},
                   {"script", "</script><script>alert(1)</script>"},
                   {"separators", "a\u2028b\u2029c"},
                   {"text", "Grüße, 日本語, ёж, 🙂"},
                   {"nested", {{"n", 1.5}, {"list", Json::array({1, nullptr, true, "\\"})}}}};
    auto echoed =
        run("return await window.__QUENLO__.invoke('echo', args[0]);", Json::array({tricky}));
    EXPECT_EQ(echoed, tricky);

    // Sends each byte value once, zero included, from 255 down to 0, so a byte that was cut,
    // re-encoded or moved shows at its index.
    auto bytes = run(R"(
        const sent = new Uint8Array(256).map((_, i) => 255 - i);
        const got = await window.__QUENLO__.invoke('echo_bytes', sent);
        return {isBuffer: got instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(got))};
    )");
    EXPECT_EQ(bytes["isBuffer"], true) << bytes;
    ASSERT_EQ(bytes["bytes"].size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(bytes["bytes"][i], 255 - i);

    // Checks the type as well as the text, because a rejection could just as well carry an Error
    // object.
    auto failed = run(R"(
        try { await window.__QUENLO__.invoke('fail', {message: args[0]}); return 'resolved'; }
        catch (e) { return {type: typeof e, text: e}; }
    )",
                      Json::array({"bad \"thing\" </script> \u2028 ü"}));
    EXPECT_EQ(failed, (Json{{"type", "string"}, {"text", "bad \"thing\" </script> \u2028 ü"}}));
    EXPECT_EQ(run("return await window.__QUENLO__.invoke('later');"), "from another thread");
    // The host lets the responder go without answering; the page must get a failure rather than a
    // promise that never settles.
    auto dropped = run("return await window.__QUENLO__.invoke('drop');");
    EXPECT_TRUE(dropped.contains("thrown")) << dropped;
    EXPECT_EQ(run("return await window.__QUENLO__.invoke('nope');"),
              (Json{{"thrown", "Command nope not found"}}));
}

TEST_F(StudioPage, BadgePageReachesNothing) {
    start_program(QUENLO_HOST);
    // The badge page's report arrives as a string of JSON, so it is parsed here to compare its
    // members.
    auto probe = run("return JSON.parse(await window.__QUENLO__.invoke('badge_probe'));");
    EXPECT_EQ(probe["bridge"], "undefined") << probe;
    EXPECT_EQ(probe["events"], "undefined") << probe;
    EXPECT_EQ(probe["handler"], "undefined") << probe;
    EXPECT_EQ(probe["url"], "quenlo://localhost/badge.html");
}

TEST_F(StudioPage, EventsFromFourThreadsArriveInEachThreadsOrder) {
    start_program(QUENLO_HOST);
    // Waits up to 60 s for the 4 × 2500 = 10000 events, then 300 ms more so that duplicates would
    // show in the count. next holds the number expected from each thread: after seq 6 it is 7, and
    // any other number then clears ordered. The listener for 'unrelated' must stay at 0.
    auto result = run(R"(
        const q = window.__QUENLO__;
        const got = [];
        let other = 0;
        await q.event.listen('burst', (e) => got.push(e.payload));
        await q.event.listen('unrelated', () => other++);
        await q.invoke('emit_burst', {event: 'burst', threads: 4, count: 2500});
        const until = Date.now() + 60000;
        while (got.length < 10000 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
        await new Promise((r) => setTimeout(r, 300));
        const next = [0, 0, 0, 0];
        let ordered = true, text = true;
        for (const p of got) {
          if (p.seq !== next[p.thread]) ordered = false;
          next[p.thread] = p.seq + 1;
          if (p.text !== '</script>\u2028 "é"') text = false;
        }
        return {count: got.length, next, ordered, text, other};
    )");
    EXPECT_EQ(result["count"], 10000) << result;
    EXPECT_EQ(result["next"], Json::array({2500, 2500, 2500, 2500}));
    EXPECT_EQ(result["ordered"], true);
    EXPECT_EQ(result["text"], true);
    EXPECT_EQ(result["other"], 0);
}

// One second of a 440 Hz tone as 16-bit mono WAV.
void write_wav(const fs::path& path) {
    // As many samples as the rate, hence one second.
    const int rate = 22050, n = rate;
    std::string data;
    for (int i = 0; i < n; ++i) {
        // The integer division counts half periods, and their parity sets the sign: samples 0 to
        // 25 give 0 and so -8000, sample 26 gives 26 × 880 / 22050 = 1 and so 8000. The largest
        // product, about 19.4 million, fits an int.
        auto s = static_cast<int16_t>(8000 * ((i * 440 * 2 / rate) % 2 ? 1 : -1));
        data.append(reinterpret_cast<const char*>(&s), 2);
    }
    // These copy the number's bytes as they lie in memory, which matches WAV's byte order on a
    // little-endian machine.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    // The RIFF size leaves out its own first 8 bytes, so it is the remaining 36 bytes of header
    // plus the data: 36 + 44100 = 44136 here.
    out << "RIFF" << u32(36 + data.size()) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(rate)
        << u32(rate * 2) << u16(2) << u16(16) << "data" << u32(data.size()) << data;
}

TEST_F(StudioPage, TaskCommandsAnswerFromThePool) {
    const fs::path recording = fresh_dir("task_recording") / "tone.wav";
    write_wav(recording);
    // The environment variable gives the program the recording to import, so no file picker has to
    // be answered.
    start({{"QUENLO_TEST_RECORDING", recording.string()}});
    // The import is awaited before its audio is asked for, since pending_audio gives what the
    // import left waiting. The numbers are read from their places in a 44-byte header, with true
    // asking for little-endian order.
    auto wav = run(R"(
        const q = window.__QUENLO__;
        const report = await q.invoke('import_recording');
        const got = await q.invoke('pending_audio');
        const b = new Uint8Array(got), v = new DataView(got);
        const tag = (at) => String.fromCharCode(...b.slice(at, at + 4));
        return {report: typeof report, buffer: got instanceof ArrayBuffer, size: b.length,
                riff: tag(0), wave: tag(8), data: tag(36), channels: v.getUint16(22, true),
                rate: v.getUint32(24, true), block: v.getUint16(32, true),
                dataSize: v.getUint32(40, true), riffSize: v.getUint32(4, true)};
    )");
    ASSERT_TRUE(wav.is_object() && !wav.contains("thrown")) << wav;
    EXPECT_EQ(wav["report"], "object") << wav;
    EXPECT_EQ(wav["buffer"], true) << wav;
    EXPECT_EQ(wav["riff"], "RIFF");
    EXPECT_EQ(wav["wave"], "WAVE");
    EXPECT_EQ(wav["data"], "data");
    EXPECT_EQ(wav["channels"], 1);
    // The recording was written at 22050 Hz, so this rate shows that the import resampled it.
    EXPECT_EQ(wav["rate"], 24000);
    const auto size = wav["size"].get<std::uint64_t>();
    // The two sizes in the header must agree with the bytes received: the data plus the 44-byte
    // header, and the RIFF size plus its first 8 bytes.
    EXPECT_EQ(wav["dataSize"].get<std::uint64_t>() + 44, size);
    EXPECT_EQ(wav["riffSize"].get<std::uint64_t>() + 8, size);
    // One second of the recording at 24 kHz.
    EXPECT_EQ(wav["dataSize"].get<std::uint64_t>(), 24000u * wav["block"].get<std::uint64_t>());

    // A number is passed as the name, so the call must fail on its arguments, and the message must
    // name the argument, the command and the value found.
    auto refused = run(R"(
        try { await window.__QUENLO__.invoke('create_voice', {name: 5, transcript: 'a', consent: 'own'});
              return 'resolved'; }
        catch (e) { return e; }
    )");
    EXPECT_EQ(refused["causes"],
              Json::array({"invalid args `name` for command `create_voice`: invalid type: integer "
                           "`5`, expected a string"}))
        << refused;
}

TEST_F(StudioPage, AnEventFromAPoolThreadReachesThePage) {
    start_program(QUENLO_HOST);
    // The listener is in place before the command is sent, so the event cannot be missed. The
    // answer may overtake the event, hence the wait of up to 10 s for it.
    auto result = run(R"(
        const q = window.__QUENLO__;
        const got = [];
        await q.event.listen('from-pool', (e) => got.push(e.payload));
        const answer = await q.invoke('pool_emit', {event: 'from-pool'});
        const until = Date.now() + 10000;
        while (got.length < 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
        return {answer, got};
    )");
    EXPECT_EQ(result["answer"], "emitted from a pool thread") << result;
    EXPECT_EQ(result["got"], Json::array({{{"text", "</script>\u2028 \"é\""}}})) << result;
}

TEST_F(StudioPage, AllowedAssetPlaysAndAnotherFails) {
    start_program(QUENLO_HOST);
    // The blank in the folder name makes the address differ from the path: encodeURI turns it into
    // %20, which must be decoded before the path is compared with the allowed one.
    auto allowed = home_ / "with blank" / "tone.wav", other = home_ / "other.wav";
    fs::create_directories(allowed.parent_path());
    write_wav(allowed);
    // The same sound as the allowed file, so its failure can only come from the path not being
    // allowed.
    write_wav(other);
    // Promise.all keeps the order of its probes whichever ends first. The allowed file must also
    // seek to 0.6 s, which needs more than its first bytes; the others must report an error, and
    // one that never settles gives 'timeout' and so fails the comparison.
    auto result = run(R"(
        const q = window.__QUENLO__;
        await q.invoke('allow_asset', {path: args[0]});
        const probe = (url, seek) => new Promise((resolve) => {
          const a = document.createElement('audio');
          a.preload = 'auto';
          a.muted = true;
          const timer = setTimeout(() => resolve('timeout'), 100000);
          a.addEventListener('error', () => { clearTimeout(timer); resolve('error'); });
          a.addEventListener('loadedmetadata', () => {
            if (!seek) { clearTimeout(timer); resolve('loaded ' + Math.round(a.duration)); return; }
            a.addEventListener('seeked', () => { clearTimeout(timer); resolve('seeked ' + Math.round(a.duration)); }, {once: true});
            a.currentTime = 0.6;
          });
          a.src = url;
          document.body.appendChild(a);
        });
        const http = (p) => 'http://asset.localhost' + encodeURI(p);
        // At once, so that each may take long on a busy machine within the script's own limit.
        return await Promise.all([probe(http(args[0]), true), probe(http(args[1]), false),
                probe(http('/etc/passwd'), false), probe('asset://localhost' + encodeURI(args[1]), false)]);
    )",
                      Json::array({allowed.string(), other.string()}));
    EXPECT_EQ(result, Json::array({"seeked 1", "error", "error", "error"}));
}

}  // namespace
}  // namespace quenlo::testing_window
