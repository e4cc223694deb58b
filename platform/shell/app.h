// The window shell: GTK3 windows holding WebKitGTK views, the custom scheme that serves the
// packaged front end, the "asset:" local-file protocol, the command bridge and events.
//
// Threads: GTK and WebKit live on the main thread, which runs the loop (App::run). Every App
// member may be called from any thread: the work is handed to the main loop (post, post_sync).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/bridge.h"

namespace quenlo::shell {

class Facilities;  // platform/shell/facilities.h

// Origin of the program's own pages.
inline constexpr std::string_view kOrigin = "quenlo://localhost";
// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "quenlo";

struct WindowConfig {
    std::string label;
    std::string url;  // a path of our origin ("index.html")
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool visible = true;
    bool bridge = false;  // the page gets the command bridge and events
    // Files dropped on the window go to ShellHooks::on_files_dropped; other drags (text dragged
    // into a text box) stay the page's.
    bool file_drop = false;
    // A pop-up above every other window, on all workspaces, without frame, shadow, focus, taskbar
    // entry or resizing, transparent in the window and the page's background (the cursor badge).
    bool overlay = false;
};

// A file of our origin, as the front end's resolver finds it.
struct Resource {
    std::string bytes;
    std::string mime;
    std::string content_security_policy;  // sent with pages; empty: none
};
// From a request path ("/", "/app.js", "/lang/fr.js") to its file; nothing: the request fails.
using Resolver = std::function<std::optional<Resource>(std::string_view path)>;

struct ShellConfig {
    std::string app_name;
    std::string app_version;
    std::vector<WindowConfig> windows;
    Resolver resolver;
    GrantedCommands granted;
    // Scripts every bridge page runs at document start after the bridge itself.
    std::vector<std::string> init_scripts;
    // The view of the window "main" is handed to a WebDriver session (tests only).
    bool automation = false;
};

class App;

struct WindowEvent {
    enum class Kind { close_requested, focused, unfocused, destroyed };
    std::string label;
    Kind kind;
    // For close_requested: set to keep the window.
    bool* prevent_close = nullptr;
};

// What the program hands the shell before its loop starts.
struct ShellHooks {
    // Facilities, set up in order right after the display opens, before any window exists; each
    // enables its part of App::facilities(). A facility may end the process (the single-instance
    // lock does, when another copy runs).
    std::vector<std::function<Status(App&)>> facilities;
    // Runs on the main thread after the windows exist and before the loop delivers its first
    // event; an error ends the start.
    std::function<Status(App&)> setup;
    std::function<void(App&, const WindowEvent&)> on_window_event;
    // Main thread: the local files of one drop on a `file_drop` window, in the order dragged.
    std::function<void(App&, const std::string& label, std::vector<std::filesystem::path>)>
        on_files_dropped;
    CommandHandler on_command;
    // The program is asked to end (exit(), SIGTERM, SIGINT), on the main thread, once. The hook
    // stops the program's work and then ends the process itself; the loop goes on meanwhile.
    // Unset: the loop ends at once with the code.
    std::function<void(App&, int code)> on_quit;
};

class App {
  public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens the display, runs the facilities, creates the windows of the configuration, runs
    // setup and then the loop until exit(). Gives the exit code. Fails when there is no display
    // or a step fails.
    static Result<int> run(ShellConfig config, ShellHooks hooks);
    // SIGTERM and SIGINT become exit(0) once the loop runs (one that came before waits for it).
    // Call it first thing in main, so that no request to end finds the default action; run()
    // calls it too.
    static void catch_quit_signals();

    // Runs `work` later on the main loop.
    void post(std::function<void()> work);
    // Runs `work` on the main loop and waits for it (at once when called on the main thread).
    void post_sync(std::function<void()> work);
    bool on_main_thread() const;

    // Asks the program to end with `code`: through the quit hook when there is one, else the
    // loop ends and run() gives `code`. Any thread; only the first request counts.
    void exit(int code);

    // Window messages; each fails when no window has the label.
    bool has_window(const std::string& label);
    Status create_window(const WindowConfig& config);
    Status show(const std::string& label);
    Status hide(const std::string& label);
    Status unminimize(const std::string& label);
    Status focus(const std::string& label);
    bool is_visible(const std::string& label);
    // Moves the window's corner to (x, y) physical pixels of the screen.
    Status move_to(const std::string& label, int x, int y);
    // Physical pixels per logical pixel of the window's monitor.
    Result<double> scale_factor(const std::string& label);
    // Clicks and pointer movement pass through the window to what lies below (an empty input
    // shape, set again each time the window is realized).
    Status ignore_mouse(const std::string& label);
    // The pointer's position on the screen in physical pixels.
    Result<std::pair<double, double>> pointer_position();
    // Runs a script in the window's page; the callback (main thread) gets the JSON of the result
    // or the error.
    void eval(const std::string& label, std::string script,
              std::function<void(Result<std::string>)> done = nullptr);

    // Sends an event to every bridge window whose page has loaded and listens for it, in the
    // order emit_all was called across all threads.
    void emit_all(std::string event, std::string payload_json);

    AssetScope& asset_scope();

    // The dialogs, notifications, launch at login and single-instance lock, as the facility hooks
    // set them up; for command code on any thread.
    Facilities& facilities();

    struct State;

  private:
    App();
    std::unique_ptr<State> s_;
};

}  // namespace quenlo::shell
