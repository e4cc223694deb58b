// The bridge between the pages and the program: command calls answered on the main thread, the
// built-in plugin commands, and events handed to the pages that listen for them.
#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "platform/shell/app_state.h"

namespace quenlo::shell {
namespace {

// Events per script handed to a page: keeps each script small while a burst drains.
constexpr std::size_t kEventsPerScript = 512;

// A page's call waiting for its answer; answered on the main thread with values made in the
// message's own context.
struct PendingReply {
    // Both members are counted references of this object's own, so a call can be answered after
    // on_script_message has returned and WebKit has dropped its own.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    // Answers travel in an envelope the bridge script opens: {"json": text}, which the page parses,
    // {"failure": text}, which it parses and rejects with, or {"bytes": base64} (typed arrays do
    // not survive the way back to the page). The JSON goes as one string: handing the page a value
    // instead copies every member of it twice on the way (a 10,000-entry history list took seconds
    // and stalled the page for over one of them).
    void answer(const Answer& a) {
        // Builds the one-member envelope that fits the answer's kind and returns it through the
        // held reply. Must run on the main thread, which the responder made in on_script_message
        // sees to.
        JSCValue* value = nullptr;
        if (a.kind == Answer::Kind::json || a.kind == Answer::Kind::failure) {
            value = jsc_value_new_object(context, nullptr, nullptr);
            JSCValue* text = jsc_value_new_string(context, a.data.c_str());
            jsc_value_object_set_property(value, a.kind == Answer::Kind::json ? "json" : "failure",
                                          text);
            // Setting the property does not take over our reference, so the string is released
            // here; the envelope keeps its own.
            g_object_unref(text);
        } else if (a.kind == Answer::Kind::bytes) {
            // The size is passed along, so zero bytes inside the data survive; three bytes become
            // four characters of text.
            gchar* text =
                g_base64_encode(reinterpret_cast<const guchar*>(a.data.data()), a.data.size());
            value = jsc_value_new_object(context, nullptr, nullptr);
            JSCValue* encoded = jsc_value_new_string(context, text);
            jsc_value_object_set_property(value, "bytes", encoded);
            g_object_unref(encoded);
            g_free(text);
        } else {
            // Any other kind is a plain error message: it goes without an envelope, and the page's
            // call is rejected by WebKit itself.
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

// A missing member, a member of another type and arguments that are no object all give nothing, so
// callers can't tell these cases apart.
std::optional<std::string> string_member(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A built-in window query about `w`, or nothing when the key is not one we answer.
std::optional<std::string> window_query(App::State* s, std::string_view command, Window* w) {
    GtkWindow* win = GTK_WINDOW(w->window);
    // There is no GdkWindow before the widget is realized. The state then counts as no flags set,
    // so the minimized, fullscreen and always-on-top queries answer false instead of reading a
    // null window.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    int scale = gtk_widget_get_scale_factor(w->window);
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    if (command == "title")
        return json_string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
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
        // GTK counts in logical pixels while the page is answered in physical ones: 800x600 at
        // scale 2 is reported as 1600x1200. Inner and outer size get the same answer, as do the
        // two positions below.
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
            // The text starts as "[", so a length above 1 means a label is already in and needs a
            // comma after it. Counting the loop's rounds would go wrong when an entry without a
            // window is skipped.
            if (out.size() > 1) out += ',';
            out += json_string(label);
        }
        return out + "]";
    }
    // Nothing, rather than an error text, lets run_builtin fall through to its common not-found
    // answer.
    return std::nullopt;
}

// Answers a "plugin:" command at once on the main thread. The grant is looked up for the window
// that made the call, before the arguments are read, and each path ends in exactly one answer.
void run_builtin(App::State* s, Window* w, CommandCall& call) {
    const std::string& key = call.command;
    if (!command_granted(s->config.granted, key, w->config.label))
        return call.responder.error(
            fmt::format("{} not allowed on window \"{}\"", key, w->config.label));
    Json args = Json::object();
    if (call.has_bytes) return call.responder.error(fmt::format("{}: bytes given", key));
    // Arguments that don't parse leave the empty object in place, so the commands below see them
    // as missing members.
    if (auto parsed = parse_json(call.args)) args = std::move(*parsed);

    if (key == "plugin:event|listen") {
        auto event = string_member(args, "event");
        if (!event) return call.responder.error("listen: no event name given");
        // One counter in the shared state numbers the listeners of all windows, so ids handed out
        // here do not repeat from window to window. The page needs the id to unlisten.
        auto id = s->next_listener++;
        w->listeners[id] = *event;
        return call.responder.json(std::to_string(id));
    }
    if (key == "plugin:event|unlisten") {
        // Only the calling window's own listeners are searched. An unknown, missing or non-integer
        // id erases nothing, and the answer is null all the same.
        if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_integer())
            w->listeners.erase(args["eventId"].get<std::int64_t>());
        return call.responder.json("null");
    }
    if (key == "plugin:app|version") return call.responder.json(json_string(s->config.app_version));
    if (key == "plugin:app|name") return call.responder.json(json_string(s->config.app_name));
    constexpr std::string_view kWindow = "plugin:window|";
    if (std::string_view(key).starts_with(kWindow)) {
        Window* target = w;
        // Without a text label the query is about the calling window; a label that no window has
        // is an error, not a fallback to the caller.
        if (auto label = string_member(args, "label")) target = s->find(*label);
        if (!target) return call.responder.error("no such window");
        if (auto answer = window_query(s, std::string_view(key).substr(kWindow.size()), target))
            return call.responder.json(std::move(*answer));
    }
    call.responder.error(not_found_message(key));
}

// Hands the queued events, in order, to each loaded bridge page that listens for them.
void drain_events(App::State* s) {
    std::deque<Event> batch;
    {
        // The lock covers only the swap, so threads that emit don't wait while scripts are built.
        // The flag is cleared in the same step: an event queued after it finds the flag down and
        // schedules the next drain, so none is left lying in the queue.
        std::lock_guard lock(s->event_mutex);
        batch.swap(s->events);
        s->drain_scheduled = false;
    }
    for (auto& [label, w] : s->windows) {
        // The batch is not kept for later: a page that is still loading, or has no listener yet,
        // misses these events for good.
        if (!w->view || !w->config.bridge || !w->loaded || w->listeners.empty()) continue;
        // The names view strings inside w->listeners, and wanted points into batch; neither
        // container may change while this loop runs.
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
            // An event is taken once per page, even when several listeners there share its name.
            if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
            wanted.push_back(&e);
            // With 1,200 matching events a page gets scripts of 512, 512 and 176, the last one
            // from the flush after the loop.
            if (wanted.size() == kEventsPerScript) flush();
        }
        flush();
    }
}

}  // namespace

// Turns a page's message into a CommandCall and routes it to the built-in commands or the
// program's hook. Every path returns TRUE, which tells WebKit that the message is handled and that
// its reply may come later.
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
    // A "cmd" that is no string leaves the command empty; that is answered further down, once the
    // responder exists.
    if (cmd && jsc_value_is_string(cmd)) {
        char* text = jsc_value_to_string(cmd);
        call.command = text;
        g_free(text);
    }
    if (cmd) g_object_unref(cmd);
    // Bytes travel as base64 text under "bytes": typed arrays do not survive the message.
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    // Bytes win when a message carries both members; args is then ignored. has_bytes tells the
    // receiver that call.args holds raw data and not JSON.
    if (bytes && jsc_value_is_string(bytes)) {
        char* text = jsc_value_to_string(bytes);
        gsize length = 0;
        guchar* data = g_base64_decode(text, &length);
        call.has_bytes = true;
        // Copied by length, since decoded data may hold zero bytes that would cut a C string
        // short.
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

    // Shared ownership lets the responder and a closure posted to the main loop hold the same
    // reply; it is released when the last of them goes.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    App* app = s->app;
    call.responder = Responder([app, pending](Answer a) {
        // A command may finish on any thread, but WebKit and JavaScript values belong to the main
        // one. An answer from elsewhere is moved into a posted closure, while one given on the
        // main thread goes out directly.
        if (app->on_main_thread()) return pending->answer(a);
        app->post([pending, a = std::move(a)] { pending->answer(a); });
    });
    if (call.command.empty()) {
        call.responder.error("malformed command call");
    } else if (call.command.starts_with("plugin:")) {
        // A "plugin:" name ends here even when unknown, so it never reaches the program's own
        // hook.
        run_builtin(s, w, call);
    } else if (s->hooks.on_command) {
        // The call moves away with its responder, so the hook may keep it and answer after this
        // function has returned.
        s->hooks.on_command(std::move(call));
    } else {
        call.responder.error(not_found_message(call.command));
    }
    return TRUE;
}

// Queues the event and makes sure that one drain is pending. Three events emitted before the main
// loop gets round to it cause a single post: the first finds drain_scheduled false and sets it,
// and the other two only join the queue. Queue order under the lock is what gives the order across
// threads.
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

}  // namespace quenlo::shell
