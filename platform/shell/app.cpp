#include "platform/shell/app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "platform/shell/asset_server.h"
#include "platform/shell/facilities.h"

namespace quenlo::shell {
namespace {

constexpr const char* kHandlerName = kBridgeHandler.data();
constexpr std::string_view kAppPrefix = "quenlo://localhost/";
constexpr std::string_view kAssetPrefix = "asset://localhost/";
// Events per script handed to a page: keeps each script small while a burst drains.
constexpr std::size_t kEventsPerScript = 512;
// The most bytes one bounded range request is answered with from memory.
constexpr std::uint64_t kMaxRangeInMemory = 8u << 20;

bool starts_with(const char* text, std::string_view prefix) {
    return text && std::string_view(text).starts_with(prefix);
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GInputStream* stream_of(std::string bytes) {
    auto* held = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const std::string& mime, SoupMessageHeaders* headers) {
    // Set headers replace the response's own, so they carry the type and length too.
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

struct Window {
    App::State* state = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;                         // the page finished loading on our origin
    bool drop_pending = false;                   // a file drop asked for its list of files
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

namespace {

// --- serving -------------------------------------------------------------------------------------

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), kAppPrefix))
        return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto found = s->config.resolver ? s->config.resolver(path ? path : "/") : std::nullopt;
    if (!found) return finish_error(request, G_IO_ERROR_NOT_FOUND, "no such file");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!found->content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    found->content_security_policy.c_str());
    auto length = static_cast<gint64>(found->bytes.size());
    GInputStream* stream = stream_of(std::move(found->bytes));
    finish(request, stream, length, 200, found->mime, headers);
    g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), kAssetPrefix))
        return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    const char* url_path = webkit_uri_scheme_request_get_path(request);
    auto path = asset_path(url_path ? url_path : "");
    if (!path || !s->assets.allowed(*path))
        return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");

    GFile* file = g_file_new_for_path(path->c_str());
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (!in) {
        std::string text = error ? error->message : "cannot read";
        g_clear_error(&error);
        return finish_error(request, G_IO_ERROR_NOT_FOUND, text);
    }
    GFileInfo* info = g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr,
                                                     nullptr);
    std::uint64_t size = info ? static_cast<std::uint64_t>(g_file_info_get_size(info)) : 0;
    if (info) g_object_unref(info);

    std::string mime = mime_type(path->string());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    // Our pages read assets with fetch as well as through media elements.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin.data());
    if (!range_header) {
        finish(request, G_INPUT_STREAM(in), static_cast<gint64>(size), 200, mime, headers);
        g_object_unref(in);
        return;
    }
    auto range = parse_range(range_header, size);
    if (!range) {
        soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
        GInputStream* empty = stream_of({});
        finish(request, empty, 0, 416, mime, headers);
        g_object_unref(empty);
        g_object_unref(in);
        return;
    }
    if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(range->first), G_SEEK_SET, nullptr,
                         &error)) {
        std::string text = error ? error->message : "cannot seek";
        g_clear_error(&error);
        g_object_unref(in);
        soup_message_headers_unref(headers);
        return finish_error(request, G_IO_ERROR_FAILED, text);
    }
    GInputStream* body = G_INPUT_STREAM(g_object_ref(in));
    if (range->last + 1 < size) {
        // A range short of the end: read it (at most kMaxRangeInMemory) so the stream ends there.
        range->last = std::min(range->last, range->first + kMaxRangeInMemory - 1);
        std::string bytes(range->length(), '\0');
        gsize got = 0;
        if (!g_input_stream_read_all(body, bytes.data(), bytes.size(), &got, nullptr, &error)) {
            g_clear_error(&error);
            got = 0;
        }
        bytes.resize(got);
        if (got > 0) range->last = range->first + got - 1;
        g_object_unref(body);
        body = stream_of(std::move(bytes));
    }
    soup_message_headers_append(
        headers, "Content-Range",
        fmt::format("bytes {}-{}/{}", range->first, range->last, size).c_str());
    finish(request, body, static_cast<gint64>(range->length()), 206, mime, headers);
    g_object_unref(body);
    g_object_unref(in);
}

// --- the bridge ----------------------------------------------------------------------------------

// A page's call waiting for its answer; answered on the main thread with values made in the
// message's own context.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    // Answers travel in an envelope the bridge script opens: {"json": text}, which the page parses,
    // or {"bytes": base64} (typed arrays do not survive the way back to the page). The JSON goes as
    // one string: handing the page a value instead copies every member of it twice on the way (a
    // 10,000-entry history list took seconds and stalled the page for over one of them).
    void answer(const Answer& a) {
        JSCValue* value = nullptr;
        if (a.kind == Answer::Kind::json) {
            value = jsc_value_new_object(context, nullptr, nullptr);
            JSCValue* text = jsc_value_new_string(context, a.data.c_str());
            jsc_value_object_set_property(value, "json", text);
            g_object_unref(text);
        } else if (a.kind == Answer::Kind::bytes) {
            gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(a.data.data()), a.data.size());
            value = jsc_value_new_object(context, nullptr, nullptr);
            JSCValue* encoded = jsc_value_new_string(context, text);
            jsc_value_object_set_property(value, "bytes", encoded);
            g_object_unref(encoded);
            g_free(text);
        } else {
            webkit_script_message_reply_return_error_message(reply, a.data.c_str());
            return;
        }
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::optional<std::string> string_member(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A built-in window query about `w`, or nothing when the key is not one we answer.
std::optional<std::string> window_query(App::State* s, std::string_view command, Window* w) {
    GtkWindow* win = GTK_WINDOW(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    int scale = gtk_widget_get_scale_factor(w->window);
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    if (command == "title") return json_string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (command == "is_visible") return flag(gtk_widget_get_visible(w->window));
    if (command == "is_minimized") return flag(state & GDK_WINDOW_STATE_ICONIFIED);
    if (command == "is_maximized") return flag(gtk_window_is_maximized(win));
    if (command == "is_fullscreen") return flag(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (command == "is_focused") return flag(gtk_window_is_active(win));
    if (command == "is_decorated") return flag(gtk_window_get_decorated(win));
    if (command == "is_resizable") return flag(gtk_window_get_resizable(win));
    if (command == "is_enabled") return flag(gtk_widget_get_sensitive(w->window));
    if (command == "is_closable" || command == "is_minimizable" || command == "is_maximizable")
        return flag(true);
    if (command == "is_always_on_top") return flag(state & GDK_WINDOW_STATE_ABOVE);
    if (command == "scale_factor") return std::to_string(scale);
    if (command == "theme") return std::string("null");
    if (command == "inner_size" || command == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        return fmt::format(R"({{"width":{},"height":{}}})", width * scale, height * scale);
    }
    if (command == "inner_position" || command == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        return fmt::format(R"({{"x":{},"y":{}}})", x * scale, y * scale);
    }
    if (command == "get_all_windows") {
        std::string out = "[";
        for (const auto& [label, other] : s->windows) {
            if (!other->window) continue;
            if (out.size() > 1) out += ',';
            out += json_string(label);
        }
        return out + "]";
    }
    return std::nullopt;
}

void run_builtin(App::State* s, Window* w, CommandCall& call) {
    const std::string& key = call.command;
    if (!command_granted(s->config.granted, key, w->config.label))
        return call.responder.error(
            fmt::format("{} not allowed on window \"{}\"", key, w->config.label));
    Json args = Json::object();
    if (call.has_bytes) return call.responder.error(fmt::format("{}: bytes given", key));
    if (auto parsed = parse_json(call.args)) args = std::move(*parsed);

    if (key == "plugin:event|listen") {
        auto event = string_member(args, "event");
        if (!event) return call.responder.error("listen: no event name given");
        auto id = s->next_listener++;
        w->listeners[id] = *event;
        return call.responder.json(std::to_string(id));
    }
    if (key == "plugin:event|unlisten") {
        if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_integer())
            w->listeners.erase(args["eventId"].get<std::int64_t>());
        return call.responder.json("null");
    }
    if (key == "plugin:app|version") return call.responder.json(json_string(s->config.app_version));
    if (key == "plugin:app|name") return call.responder.json(json_string(s->config.app_name));
    constexpr std::string_view kWindow = "plugin:window|";
    if (std::string_view(key).starts_with(kWindow)) {
        Window* target = w;
        if (auto label = string_member(args, "label")) target = s->find(*label);
        if (!target) return call.responder.error("no such window");
        if (auto answer = window_query(s, std::string_view(key).substr(kWindow.size()), target))
            return call.responder.json(std::move(*answer));
    }
    call.responder.error(not_found_message(key));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    App::State* s = w->state;
    // Only our own pages reach the program.
    if (!w->view || !starts_with(webkit_web_view_get_uri(w->view), kAppPrefix)) {
        webkit_script_message_reply_return_error_message(reply, "not allowed from this page");
        return TRUE;
    }
    if (!jsc_value_is_object(message)) {
        webkit_script_message_reply_return_error_message(reply, "malformed command call");
        return TRUE;
    }
    CommandCall call;
    call.window = w->config.label;
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (cmd && jsc_value_is_string(cmd)) {
        char* text = jsc_value_to_string(cmd);
        call.command = text;
        g_free(text);
    }
    if (cmd) g_object_unref(cmd);
    // Bytes travel as base64 text under "bytes": typed arrays do not survive the message.
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (bytes && jsc_value_is_string(bytes)) {
        char* text = jsc_value_to_string(bytes);
        gsize length = 0;
        guchar* data = g_base64_decode(text, &length);
        call.has_bytes = true;
        call.args.assign(reinterpret_cast<const char*>(data), length);
        g_free(data);
        g_free(text);
    } else if (args && !jsc_value_is_undefined(args)) {
        char* json = jsc_value_to_json(args, 0);
        call.args = json ? json : "null";
        g_free(json);
    } else {
        call.args = "{}";
    }
    if (bytes) g_object_unref(bytes);
    if (args) g_object_unref(args);

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    App* app = s->app;
    call.responder = Responder([app, pending](Answer a) {
        if (app->on_main_thread()) return pending->answer(a);
        app->post([pending, a = std::move(a)] { pending->answer(a); });
    });
    if (call.command.empty()) {
        call.responder.error("malformed command call");
    } else if (call.command.starts_with("plugin:")) {
        run_builtin(s, w, call);
    } else if (s->hooks.on_command) {
        s->hooks.on_command(std::move(call));
    } else {
        call.responder.error(not_found_message(call.command));
    }
    return TRUE;
}

// --- events --------------------------------------------------------------------------------------

void drain_events(App::State* s) {
    std::deque<Event> batch;
    {
        std::lock_guard lock(s->event_mutex);
        batch.swap(s->events);
        s->drain_scheduled = false;
    }
    for (auto& [label, w] : s->windows) {
        if (!w->view || !w->config.bridge || !w->loaded || w->listeners.empty()) continue;
        std::vector<std::string_view> names;
        for (const auto& [id, name] : w->listeners) names.push_back(name);
        std::vector<const Event*> wanted;
        auto flush = [&] {
            if (wanted.empty()) return;
            auto script = event_batch_script(wanted);
            webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            wanted.clear();
        };
        for (const auto& e : batch) {
            if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
            wanted.push_back(&e);
            if (wanted.size() == kEventsPerScript) flush();
        }
        flush();
    }
}

// --- windows -------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (starts_with(uri, kAppPrefix)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        w->loaded = false;
        w->listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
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
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    if (offers_files(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    if (!offers_files(context)) return FALSE;
    static_cast<Window*>(data)->drop_pending = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->drop_pending || gtk_selection_data_get_target(selection) != uri_list()) return;
    w->drop_pending = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> files;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri)
            if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {  // file: URIs only
                files.emplace_back(file);
                g_free(file);
            }
        g_strfreev(uris);
    }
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

void notify_window(Window* w, WindowEvent::Kind kind, bool* prevent) {
    App::State* s = w->state;
    if (s->hooks.on_window_event)
        s->hooks.on_window_event(*s->app, WindowEvent{w->config.label, kind, prevent});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    bool prevent = false;
    notify_window(static_cast<Window*>(data), WindowEvent::Kind::close_requested, &prevent);
    return prevent ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    notify_window(static_cast<Window*>(data), WindowEvent::Kind::focused, nullptr);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    notify_window(static_cast<Window*>(data), WindowEvent::Kind::unfocused, nullptr);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    w->view = nullptr;
    w->loaded = false;
    notify_window(w, WindowEvent::Kind::destroyed, nullptr);
}

// --- automation ----------------------------------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    Window* main = s->find("main");
    return main ? main->view : nullptr;
}

void on_session_gone(gpointer data, GObject*) { static_cast<App::State*>(data)->app->exit(0); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s->config.app_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), s);
    g_object_weak_ref(G_OBJECT(session), on_session_gone, s);
}

// A view closed by its WebDriver session ends the process with the session.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<App::State*>(data)->app->exit(0); }

// An empty input region: every pointer event falls through to the window below. Set on the
// widget, which keeps it and applies it again whenever it is realized; one set on the GdkWindow
// alone is replaced by the widget's own (none: the whole window) at the end of realizing.
void clear_input_shape(GtkWidget* window) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, none);
    cairo_region_destroy(none);
}

void make_overlay(GtkWidget* window, WebKitWebView* view, const WindowConfig& c) {
    GtkWindow* win = GTK_WINDOW(window);
    GdkScreen* screen = gtk_widget_get_screen(window);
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
    gtk_widget_set_size_request(window, c.width, c.height);
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
}

}  // namespace

App::App() : s_(std::make_unique<State>()) {
    s_->app = this;
    s_->facilities = std::make_unique<Facilities>(*this, [s = s_.get()]() -> GtkWindow* {
        Window* main = s->find("main");
        return main && gtk_widget_get_visible(main->window) ? GTK_WINDOW(main->window) : nullptr;
    });
}
App::~App() = default;

bool App::on_main_thread() const { return std::this_thread::get_id() == s_->main_thread; }

void App::post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void App::post_sync(std::function<void()> work) {
    if (on_main_thread()) return work();
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

namespace {
// The state of the running loop, for the signal sources; set before the loop delivers them.
std::atomic<App::State*> g_running_app{nullptr};
}  // namespace

void App::catch_quit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : {SIGTERM, SIGINT})
            g_unix_signal_add(
                signal,
                [](gpointer) -> gboolean {
                    if (App::State* s = g_running_app.load()) s->app->exit(0);
                    return G_SOURCE_CONTINUE;
                },
                nullptr);
    });
}

void App::exit(int code) {
    post([s = s_.get(), code] {
        if (s->quitting) return;
        s->quitting = true;
        s->exit_code = code;
        if (s->hooks.on_quit) return s->hooks.on_quit(*s->app, code);
        gtk_main_quit();
    });
}

AssetScope& App::asset_scope() { return s_->assets; }

Facilities& App::facilities() { return *s_->facilities; }

Status App::create_window(const WindowConfig& c) {
    Status result;
    post_sync([&] {
        State* s = s_.get();
        if (s->find(c.label)) {
            result = fail(fmt::format("a window \"{}\" exists", c.label));
            return;
        }
        auto w = std::make_unique<Window>();
        w->state = s;
        w->config = c;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (c.bridge) {
            webkit_user_content_manager_register_script_message_handler_with_reply(
                content, kHandlerName, nullptr);
            g_signal_connect(content,
                             fmt::format("script-message-with-reply-received::{}", kHandlerName).c_str(),
                             G_CALLBACK(on_script_message), w.get());
            std::string source = bridge_script(kHandlerName, kOrigin);
            for (const auto& extra : s->config.init_scripts) source += "\n" + extra;
            const std::string pattern = std::string(kAppPrefix) + "*";
            const char* allow[] = {pattern.c_str(), nullptr};
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        bool automated = s->config.automation && c.label == "main";
        // Every window after the first shares the first one's web process: each process of its
        // own would hold a whole engine for a page as small as the badge.
        WebKitWebView* related = nullptr;
        for (const auto& [label, other] : s->windows)
            if (other->window && other->view) { related = other->view; break; }
        w->view = related
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", automated, nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", automated, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        if (automated) g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), s);
        if (c.file_drop) accept_file_drops(w.get());

        w->window = gtk_window_new(c.overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        if (c.overlay) make_overlay(w->window, w->view, c);
        gtk_window_set_title(win, c.title.c_str());
        gtk_window_set_default_size(win, c.width, c.height);
        if (c.min_width > 0 || c.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = c.min_width;
            geometry.min_height = c.min_height;
            gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        gtk_widget_show(GTK_WIDGET(w->view));
        std::string url = c.url;
        while (!url.empty() && url.front() == '/') url.erase(0, 1);
        webkit_web_view_load_uri(w->view, (std::string(kAppPrefix) + url).c_str());
        if (c.visible) gtk_widget_show(w->window);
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
        gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    });
    return result;
}

Result<double> App::scale_factor(const std::string& label) {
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
        if (!pointer) return;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        const int scale = screen ? std::max(1, gdk_window_get_scale_factor(
                                                   gdk_screen_get_root_window(screen)))
                                 : 1;
        result = std::pair<double, double>(x * scale, y * scale);
    });
    return result;
}

void App::eval(const std::string& label, std::string script,
               std::function<void(Result<std::string>)> done) {
    post([s = s_.get(), label, script = std::move(script), done = std::move(done)]() mutable {
        Window* w = s->find(label);
        if (!w) {
            if (done) done(fail(fmt::format("no window \"{}\"", label)));
            return;
        }
        auto* held = done ? new std::function<void(Result<std::string>)>(std::move(done)) : nullptr;
        webkit_web_view_evaluate_javascript(
            w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            held ? +[](GObject* source, GAsyncResult* result, gpointer p) {
                std::unique_ptr<std::function<void(Result<std::string>)>> callback(
                    static_cast<std::function<void(Result<std::string>)>*>(p));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    std::string text = error ? error->message : "the script failed";
                    g_clear_error(&error);
                    return (*callback)(fail(text));
                }
                char* json = jsc_value_to_json(value, 0);
                std::string out = json ? json : "null";
                g_free(json);
                g_object_unref(value);
                (*callback)(std::move(out));
            } : nullptr,
            held);
    });
}

void App::emit_all(std::string event, std::string payload_json) {
    bool schedule = false;
    {
        std::lock_guard lock(s_->event_mutex);
        s_->events.push_back(Event{std::move(event), std::move(payload_json)});
        schedule = !s_->drain_scheduled;
        s_->drain_scheduled = true;
    }
    if (schedule) post([s = s_.get()] { drain_events(s); });
}

Result<int> App::run(ShellConfig config, ShellHooks hooks) {
    // Our pages are small and mostly still: the web process paints them on the CPU, which keeps
    // it some 45 MB smaller than painting through GL, and still composites and takes screenshots.
    // Set before any thread starts and before the web process does, which reads it; a value in
    // the environment (such as 0) stays.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(fmt::format("cannot open the display \"{}\"", display ? display : ""));
    }
    App app;
    State* s = app.s_.get();
    s->config = std::move(config);
    s->hooks = std::move(hooks);
    s->main_thread = std::this_thread::get_id();
    catch_quit_signals();
    g_running_app = s;
    // First, so that a start that hands over to a running copy does no more than open the display.
    for (auto& facility : s->hooks.facilities)
        if (auto set_up = facility(app); !set_up) return std::unexpected(set_up.error());
    s->context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(s->context, "quenlo", serve_app, s, nullptr);
    webkit_web_context_register_uri_scheme(s->context, "asset", serve_asset, s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->context);
    for (const char* scheme : {"quenlo", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // The webview reaches http only through the asset server (our pages load nothing else over
    // http), so "http://asset.localhost/..." streams allowed files to media elements.
    if (auto server = AssetServer::start(s->assets); server) {
        s->asset_server = std::move(*server);
        std::string proxy = fmt::format("http://127.0.0.1:{}", s->asset_server->port());
        WebKitNetworkProxySettings* proxies = webkit_network_proxy_settings_new(nullptr, nullptr);
        webkit_network_proxy_settings_add_proxy_for_scheme(proxies, "http", proxy.c_str());
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_context_get_website_data_manager(s->context),
            WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxies);
        webkit_network_proxy_settings_free(proxies);
    }
    if (s->config.automation) {
        webkit_web_context_set_automation_allowed(s->context, TRUE);
        g_signal_connect(s->context, "automation-started", G_CALLBACK(on_automation_started), s);
    }
    for (const auto& window : s->config.windows)
        if (auto made = app.create_window(window); !made) return std::unexpected(made.error());
    if (s->hooks.setup)
        if (auto set_up = s->hooks.setup(app); !set_up)
            return std::unexpected(std::move(set_up.error()).context("setup failed"));
    gtk_main();
    return s->exit_code;
}

}  // namespace quenlo::shell
