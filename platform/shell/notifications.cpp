#include "platform/shell/notifications.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/system/threads.h"

namespace quenlo::platform {
namespace {

// libnotify's state is process-wide: the name, and one D-Bus proxy whose signals go to the main
// context of the thread that made it. Shows are serialised across notifiers, and a notifier's
// thread uninitialises libnotify as it ends, so the next one makes a proxy on its own thread.
std::mutex g_libnotify_mutex;

Error take_error(GError* error, const char* fallback) {
    if (!error) return Error(fallback);
    g_dbus_error_strip_remote_error(error);
    Error e(error->message);
    g_error_free(error);
    return e;
}

}  // namespace

struct Notifier::State {
    Options options;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    // Worker thread only.
    std::optional<bool> body_markup;
    bool reported = false;

    void show(const std::string& title, const std::string& body);
    Status show_locked(const std::string& title, const std::string& body);
    void report(const Status& result);
};

namespace {

struct Job {
    Notifier::State* state;
    std::string title, body;
};

gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->state->show(job->title, job->body);
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

gboolean quit_loop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

void Notifier::State::show(const std::string& title, const std::string& body) {
    Status result = show_locked(title, body);
    report(result);
}

Status Notifier::State::show_locked(const std::string& title, const std::string& body) {
    std::lock_guard lock(g_libnotify_mutex);
    if (!notify_is_initted() && !notify_init(options.app_name.c_str()))
        return fail("libnotify could not be initialised");
    // Whether the service reads markup in the body, asked once it answers.
    if (!body_markup) {
        if (GList* caps = notify_get_server_caps()) {
            body_markup = false;
            for (GList* c = caps; c; c = c->next)
                if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0)
                    body_markup = true;
            g_list_free_full(caps, g_free);
        }
    }
    std::string text = body;
    if (body_markup.value_or(false)) {
        char* escaped = g_markup_escape_text(body.c_str(), -1);
        text = escaped;
        g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(
        title.c_str(), text.c_str(), options.icon.empty() ? nullptr : options.icon.c_str());
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return std::unexpected(take_error(error, "the notification was refused"));
    return {};
}

void Notifier::State::report(const Status& result) {
    if (options.on_result) {
        options.on_result(result);
        return;
    }
    if (result || reported) return;
    reported = true;
    std::fprintf(stderr, "notifications: %s\n", result.error().chain().c_str());
}

Notifier::Notifier(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->thread = std::thread([s = state_.get()] {
        set_thread_name("notifications");
        // libnotify's proxy, made on this thread, delivers its signals to this context.
        g_main_context_push_thread_default(s->context);
        g_main_loop_run(s->loop);
        {
            std::lock_guard lock(g_libnotify_mutex);
            if (notify_is_initted()) notify_uninit();
        }
        g_main_context_pop_thread_default(s->context);
    });
}

Notifier::~Notifier() {
    // Ahead of the queued notifications, which are dropped with the context.
    GSource* quit = g_idle_source_new();
    g_source_set_priority(quit, G_PRIORITY_HIGH);
    g_source_set_callback(quit, quit_loop, state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

void Notifier::notify(std::string title, std::string body) {
    auto* job = new Job{state_.get(), std::move(title), std::move(body)};
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run_job, job, free_job);
    g_source_attach(source, state_->context);
    g_source_unref(source);
}

}  // namespace quenlo::platform
