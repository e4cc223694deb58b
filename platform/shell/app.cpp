#include "platform/shell/app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell/app_state.h"

namespace quenlo::shell {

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
    for (auto& facility : s->hooks.facilities) RETURN_IF_ERROR(facility(app));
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
    for (const auto& window : s->config.windows) RETURN_IF_ERROR(app.create_window(window));
    if (s->hooks.setup) RETURN_IF_ERROR(s->hooks.setup(app), "setup failed");
    gtk_main();
    return s->exit_code;
}

}  // namespace quenlo::shell
