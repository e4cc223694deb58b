// The windows and their web views: creation, navigation kept on our origin, dropped files, the
// window events, WebDriver sessions, and the window messages of App.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/shell/app_state.h"

namespace quenlo::shell {
namespace {

// The GObject and WebKit calls below take a C string, so kBridgeHandler must view a
// null-terminated one.
constexpr const char* kHandlerName = kBridgeHandler.data();

// --- windows -------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // A request for a new window is dropped altogether, so a link with a target opens nothing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Returning FALSE leaves other decisions, such as those on a response, to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A null URI fails starts_with and is refused like a foreign one. TRUE below tells WebKit that
    // the decision has been made here.
    if (starts_with(uri, kAppPrefix)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A commit means a new document has replaced the old one. The old page's listener ids mean
    // nothing to it, so they go now, before the new page registers its own.
    if (event == WEBKIT_LOAD_COMMITTED) {
        w->loaded = false;
        w->listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // The address is tested again here because the end of a load alone does not say which page
        // the view holds. A null address gives false.
        w->loaded = starts_with(webkit_web_view_get_uri(view), kAppPrefix);
    }
}

// --- dropped files -------------------------------------------------------------------------------

// A drag that offers a list of URIs (files from a file manager) is the shell's; WebKit never sees
// it, so the page is not navigated to the file. Every other drag goes on to WebKit's handlers.
GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!offers_files(context)) return FALSE;
    // GTK expects a handler that returns TRUE to have answered with gdk_drag_status; the answer
    // tells the drag source that a copy would be accepted at this point.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    // The signal has no return value to claim it with, so stopping the emission is what keeps it
    // from WebKit, which was not shown the motion before it either.
    if (offers_files(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

// A drop brings only the offer, not the data. This asks for the URI list, and
// on_drag_data_received finishes the job when it arrives.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    if (!offers_files(context)) return FALSE;
    // Set before the request, so that the handler finds the flag however soon the data comes.
    static_cast<Window*>(data)->drop_pending = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Without a drop of ours pending, or with another target, the data answers somebody else's
    // request and goes on to WebKit untouched.
    if (!w->drop_pending || gtk_selection_data_get_target(selection) != uri_list()) return;
    // Cleared at once, so one drop is handled one time.
    w->drop_pending = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> files;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri)
            if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {  // file: URIs only
                // The path has its own copy of the text, so the GLib string can be freed straight
                // after. A URI that is not a local file is skipped, and the others in the list
                // still count.
                files.emplace_back(file);
                g_free(file);
            }
        g_strfreev(uris);
    }
    // Every drop claimed in on_drag_drop must be finished, even an empty one, or the source would
    // keep waiting. Success means at least one local file was found; FALSE tells the source not to
    // delete its data, since this is a copy. It comes before the hook, so the source need not wait
    // for the application's work.
    gtk_drag_finish(context, !files.empty(), FALSE, time);
    App::State* s = w->state;
    if (!files.empty() && s->hooks.on_files_dropped)
        s->hooks.on_files_dropped(*s->app, w->config.label, std::move(files));
}

// Connected before WebKit's own handlers run (theirs are the class's, run last).
void accept_file_drops(Window* w) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
}

// Passes a window event to the application's hook, if one is set, and returns when the hook does.
// `prevent` is null except for close_requested, so a hook may write through it for that kind only.
void notify_window(Window* w, WindowEvent::Kind kind, bool* prevent) {
    App::State* s = w->state;
    if (s->hooks.on_window_event)
        s->hooks.on_window_event(*s->app, WindowEvent{w->config.label, kind, prevent});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The hook gets a pointer to this local, so its answer must be written before it returns. TRUE
    // stops GTK's default of destroying the window; with FALSE the window is destroyed and
    // on_destroy follows.
    bool prevent = false;
    notify_window(static_cast<Window*>(data), WindowEvent::Kind::close_requested, &prevent);
    return prevent ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    notify_window(static_cast<Window*>(data), WindowEvent::Kind::focused, nullptr);
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    notify_window(static_cast<Window*>(data), WindowEvent::Kind::unfocused, nullptr);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The pointers are cleared before the hook is told, so a hook that looks the label up already
    // finds no window. The Window itself stays in the map, and its label can be used again.
    w->window = nullptr;
    w->view = nullptr;
    w->loaded = false;
    notify_window(w, WindowEvent::Kind::destroyed, nullptr);
}

// --- automation ----------------------------------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    // The session does not get a view of its own: it drives the one already in the "main" window,
    // which create_window marks as controlled by automation. With that window gone the answer is
    // null.
    auto* s = static_cast<App::State*>(data);
    Window* main = s->find("main");
    return main ? main->view : nullptr;
}

// Weak reference callback: the session is already being disposed of, so its pointer is left alone
// and only the state is used.
void on_session_gone(gpointer data, GObject*) { static_cast<App::State*>(data)->app->exit(0); }

// A view closed by its WebDriver session ends the process with the session.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<App::State*>(data)->app->exit(0); }

// An empty input region: every pointer event falls through to the window below. Set on the
// widget, which keeps it and applies it again whenever it is realized; one set on the GdkWindow
// alone is replaced by the widget's own (none: the whole window) at the end of realizing.
void clear_input_shape(GtkWidget* window) {
    // An empty region is not the same as a null one, which would remove the shape and make the
    // whole window take input again. GTK keeps its own copy, so this one is destroyed here.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, none);
    cairo_region_destroy(none);
}

// Turns a popup into a borderless, see-through window that stays on top and never takes the focus.
// It must run before the window is realized, because the visual is fixed from then on.
void make_overlay(GtkWidget* window, WebKitWebView* view, const WindowConfig& c) {
    GtkWindow* win = GTK_WINDOW(window);
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Transparency takes three things together: a visual with an alpha channel, a window whose
    // theme background GTK does not paint, and a web view with a clear background, set at the end.
    // Where the screen has no such visual, the default one stays.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_stick(win);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_TOOLTIP);
    // A window that cannot be resized takes its size from what its content requests, not from the
    // default size, so the size is given as a request.
    gtk_widget_set_size_request(window, c.width, c.height);
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
}

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s->config.app_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    // The session holds its own reference to the info.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), s);
    // The weak reference does not keep the session alive; it only reports its end, which ends the
    // process.
    g_object_weak_ref(G_OBJECT(session), on_session_gone, s);
}

Status App::create_window(const WindowConfig& c) {
    Status result;
    // The lambda fills `result` by reference, so post_sync has to wait until it has run. The other
    // methods here that return a value rely on the same thing.
    post_sync([&] {
        State* s = s_.get();
        // find() skips destroyed windows, so only a living one blocks its label.
        if (s->find(c.label)) {
            result = fail(fmt::format("a window \"{}\" exists", c.label));
            return;
        }
        // The signal handlers below keep the raw pointer, so the Window lives on the heap, where
        // its address survives the move into the map.
        auto w = std::make_unique<Window>();
        w->state = s;
        w->config = c;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (c.bridge) {
            webkit_user_content_manager_register_script_message_handler_with_reply(
                content, kHandlerName, nullptr);
            // The handler name is the signal's detail, so on_script_message hears this handler's
            // messages only.
            g_signal_connect(
                content,
                fmt::format("script-message-with-reply-received::{}", kHandlerName).c_str(),
                G_CALLBACK(on_script_message), w.get());
            std::string source = bridge_script(kHandlerName, kOrigin);
            // Bridge and extra scripts run as one source, in order, so the extras can use the
            // bridge. The newline keeps a last line that ends in a comment from swallowing the
            // next script.
            for (const auto& extra : s->config.init_scripts) source += "\n" + extra;
            const std::string pattern = std::string(kAppPrefix) + "*";
            // The list of allowed patterns ends with a null pointer. With it, and with top frames
            // only, the bridge script is injected into pages of our own origin and not into frames
            // inside them.
            const char* allow[] = {pattern.c_str(), nullptr};
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        bool automated = s->config.automation && c.label == "main";
        // Every window after the first shares the first one's web process: each process of its
        // own would hold a whole engine for a page as small as the badge.
        WebKitWebView* related = nullptr;
        // Takes the first living window in label order, not in order of creation: "badge" would be
        // chosen before "main". Entries of destroyed windows have no view to share and are passed
        // over.
        for (const auto& [label, other] : s->windows)
            if (other->window && other->view) {
                related = other->view;
                break;
            }
        // These properties can only be set at construction, hence g_object_new. A related view
        // takes its web context from the other view, so the context is named only for the first.
        w->view = related
                      ? WEBKIT_WEB_VIEW(g_object_new(
                            WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                            content, "is-controlled-by-automation", automated, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(
                            WEBKIT_TYPE_WEB_VIEW, "web-context", s->context, "user-content-manager",
                            content, "is-controlled-by-automation", automated, nullptr));
        // The view holds its own reference now; this drops the one from creation.
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        // Only the automated view ends the process when it closes.
        if (automated) g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), s);
        if (c.file_drop) accept_file_drops(w.get());

        w->window = gtk_window_new(c.overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        // Done while the window is still unrealized, as make_overlay needs.
        if (c.overlay) make_overlay(w->window, w->view, c);
        gtk_window_set_title(win, c.title.c_str());
        gtk_window_set_default_size(win, c.width, c.height);
        // One minimum is enough to set the hint; with 400 and 0, the width is bounded and the
        // height bound is 0.
        if (c.min_width > 0 || c.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = c.min_width;
            geometry.min_height = c.min_height;
            gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        // The window now owns the view and destroys it with itself, which is why on_destroy clears
        // both pointers.
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        // Showing a window does not show its child, so the view is shown here once and for all;
        // show() and hide() then deal with the window alone.
        gtk_widget_show(GTK_WIDGET(w->view));
        // kAppPrefix already ends in a slash, so leading ones are removed: "/index.html" and
        // "index.html" load the same page, and an empty url loads the root.
        std::string url = c.url;
        while (!url.empty() && url.front() == '/') url.erase(0, 1);
        webkit_web_view_load_uri(w->view, (std::string(kAppPrefix) + url).c_str());
        // The page loads even when the window stays hidden.
        if (c.visible) gtk_widget_show(w->window);
        // If a destroyed window left an entry under this label, that old Window is freed here.
        s->windows[c.label] = std::move(w);
    });
    return result;
}

bool App::has_window(const std::string& label) {
    bool found = false;
    post_sync([&] { found = s_->find(label) != nullptr; });
    return found;
}

namespace {
// Looks the window up on the main thread and hands its widget to `message`, a plain function
// pointer, so callers pass lambdas without captures. A missing or destroyed window gives an error
// and `message` is not called.
Status window_message(App& app, App::State* s, const std::string& label,
                      void (*message)(GtkWidget*)) {
    Status result;
    app.post_sync([&] {
        Window* w = s->find(label);
        if (!w) {
            result = fail(fmt::format("no window \"{}\"", label));
            return;
        }
        message(w->window);
    });
    return result;
}
}  // namespace

Status App::show(const std::string& label) {
    return window_message(*this, s_.get(), label, [](GtkWidget* w) { gtk_widget_show(w); });
}
Status App::hide(const std::string& label) {
    return window_message(*this, s_.get(), label, [](GtkWidget* w) { gtk_widget_hide(w); });
}
Status App::unminimize(const std::string& label) {
    return window_message(*this, s_.get(), label,
                          [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}
Status App::focus(const std::string& label) {
    return window_message(*this, s_.get(), label,
                          [](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
}

bool App::is_visible(const std::string& label) {
    bool visible = false;
    post_sync([&] {
        Window* w = s_->find(label);
        // This is GTK's show flag: a window that is minimized or covered still counts as visible,
        // and a missing one does not.
        visible = w && gtk_widget_get_visible(w->window);
    });
    return visible;
}

Status App::move_to(const std::string& label, int x, int y) {
    Status result;
    post_sync([&] {
        Window* w = s_->find(label);
        if (!w) {
            result = fail(fmt::format("no window \"{}\"", label));
            return;
        }
        // GTK3 places windows in logical pixels.
        const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
        // The caller's x and y are physical pixels: at scale 2, (300, 150) becomes (150, 75). The
        // division drops any remainder, so 301 also gives 150.
        gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    });
    return result;
}

Result<double> App::scale_factor(const std::string& label) {
    // Starts as the error and is overwritten only when the window is found.
    Result<double> result = fail(fmt::format("no window \"{}\"", label));
    post_sync([&] {
        if (Window* w = s_->find(label))
            result = static_cast<double>(std::max(1, gtk_widget_get_scale_factor(w->window)));
    });
    return result;
}

Status App::ignore_mouse(const std::string& label) {
    Status result;
    post_sync([&] {
        Window* w = s_->find(label);
        if (!w) {
            result = fail(fmt::format("no window \"{}\"", label));
            return;
        }
        clear_input_shape(w->window);
    });
    return result;
}

Result<std::pair<double, double>> App::pointer_position() {
    Result<std::pair<double, double>> result = fail("no pointer");
    post_sync([&] {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // Without a display, seat or pointer the prepared error stands.
        if (!pointer) return;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        const int scale =
            screen ? std::max(1, gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)))
                   : 1;
        // The reverse of move_to: GDK reports logical pixels, so at scale 2 (150, 75) becomes
        // (300, 150). The scale is the root window's.
        result = std::pair<double, double>(x * scale, y * scale);
    });
    return result;
}

void App::eval(const std::string& label, std::string script,
               std::function<void(Result<std::string>)> done) {
    // Unlike the methods above, this does not wait. The label is looked up when the posted work
    // runs, so a window closed in between is reported through `done`.
    post([s = s_.get(), label, script = std::move(script), done = std::move(done)]() mutable {
        Window* w = s->find(label);
        if (!w) {
            if (done) done(fail(fmt::format("no window \"{}\"", label)));
            return;
        }
        // A C callback can carry only a pointer, so `done` moves to the heap until the script
        // ends. With no `done`, no callback is passed and the outcome is dropped.
        auto* held = done ? new std::function<void(Result<std::string>)>(std::move(done)) : nullptr;
        webkit_web_view_evaluate_javascript(
            w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            held ? +[](GObject* source, GAsyncResult* result, gpointer p) {
                // Takes ownership back, so the function is freed on both the error and the success
                // path.
                std::unique_ptr<std::function<void(Result<std::string>)>> callback(
                    static_cast<std::function<void(Result<std::string>)>*>(p));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    // The message is copied before the error that owns it is freed.
                    std::string text = error ? error->message : "the script failed";
                    g_clear_error(&error);
                    return (*callback)(fail(text));
                }
                char* json = jsc_value_to_json(value, 0);
                // The result is JSON text: a script ending in [1, 2] gives "[1,2]". A value
                // without a JSON form, such as undefined, gives "null".
                std::string out = json ? json : "null";
                g_free(json);
                g_object_unref(value);
                (*callback)(std::move(out));
            } : nullptr,
            held);
    });
}

}  // namespace quenlo::shell
