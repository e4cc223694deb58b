// The window shell's private state and the pieces of App that its files share: app.cpp (the
// loop, posting work and start-up), app_schemes.cpp (the quenlo: and asset: schemes),
// app_bridge.cpp (page calls and events) and app_windows.cpp (windows and their web views).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell/app.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/asset_server.h"
#include "platform/shell/bridge.h"
#include "platform/shell/facilities.h"

namespace quenlo::shell {

inline constexpr std::string_view kAppPrefix = "quenlo://localhost/";

inline bool starts_with(const char* text, std::string_view prefix) {
    return text && std::string_view(text).starts_with(prefix);
}

// A window and its web view. It outlives its GTK window: when that is destroyed, `window` and
// `view` become null and find() no longer gives it.
struct Window {
    App::State* state = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;                            // the page finished loading on our origin
    bool drop_pending = false;                      // a file drop asked for its list of files
    std::map<std::int64_t, std::string> listeners;  // listener id to event name
};

struct App::State {
    App* app = nullptr;
    ShellConfig config;
    ShellHooks hooks;
    std::thread::id main_thread;
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows;
    AssetScope assets;
    std::unique_ptr<AssetServer> asset_server;
    std::mutex event_mutex;
    std::deque<Event> events;
    bool drain_scheduled = false;
    std::int64_t next_listener = 1;
    int exit_code = 0;
    bool quitting = false;  // main thread only
    // Last: dropped first, while the rest of the state still stands.
    std::unique_ptr<Facilities> facilities;

    Window* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() || !it->second->window ? nullptr : it->second.get();
    }
};

// The handlers of the custom schemes; `data` is the App::State.
void serve_app(WebKitURISchemeRequest* request, gpointer data);
void serve_asset(WebKitURISchemeRequest* request, gpointer data);

// A page's command call through the bridge handler; `data` is the Window.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data);

// A WebDriver session has started; `data` is the App::State.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace quenlo::shell
