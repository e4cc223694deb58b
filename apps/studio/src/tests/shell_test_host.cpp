// The studio window with a command host of its own, for the bridge and event tests: the same
// context, front end and window rules as `studio`, plus a badge window and these commands:
//   echo (answers its arguments), echo_bytes, fail {message}, drop (never answers), later
//   (answers from another thread), emit_burst {event, threads, count}, allow_asset {path},
//   badge_probe (what the badge page can reach), pick_folder {title, folder} (the folder picker,
//   from another thread; the chosen path or null), set_autostart {enabled} (answers whether the
//   entry is on afterwards), hidden_notify (a facility not set up), pool_emit {event} (a task of
//   the command pool sends the event, then answers).
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/program/context.h"
#include "apps/studio/src/commands/task_pool.h"
#include "base/json.h"
#include "platform/shell/app.h"
#include "platform/shell/facilities.h"
#include "platform/system/threads.h"

namespace quenlo::studio {
namespace {

using shell::App;

// Set by the setup hook in main and read by handle and by the threads it starts. It is written
// without a lock, so it must keep its value for as long as any of those threads may run.
App* g_app = nullptr;

// Gives an empty string when args is no object or when the member is missing or not a string, so
// {"event": 5} reads as "". The contains test must come before the subscript, because a const
// subscript of a missing key is undefined.
std::string member(const Json& args, const char* name) {
    return args.is_object() && args.contains(name) && args[name].is_string()
               ? args[name].get<std::string>()
               : std::string();
}

// The call is taken by value so that a branch can move its responder into a thread and return at
// once. After such a move the branch must return, since the responder left behind in call is no
// longer its to use.
void handle(shell::CommandCall call) {
    // Bytes are not parsed, and text that is no JSON becomes a null value, from which member reads
    // empty strings.
    Json args = call.has_bytes ? Json() : parse_json(call.args).value_or(Json());
    const std::string& name = call.command;
    // The argument text goes back as it came, not parsed and dumped again, so a difference seen by
    // the page comes from the bridge.
    if (name == "echo") return call.responder.json(call.args);
    if (name == "echo_bytes") {
        if (!call.has_bytes) return call.responder.error("echo_bytes wants bytes");
        return call.responder.bytes(call.args);
    }
    if (name == "fail") return call.responder.error(member(args, "message"));
    // The responder is destroyed here unused; the page's call is then expected to fail rather than
    // wait.
    if (name == "drop") return;
    if (name == "later") {
        // The pause lets handle return long before the answer is given, so the responder has to
        // work after its call is over and off the calling thread.
        std::thread([r = std::move(call.responder)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.json(R"("from another thread")");
        }).detach();
        return;
    }
    if (name == "emit_burst") {
        std::string event = member(args, "event");
        int threads = args.value("threads", 4), count = args.value("count", 2500);
        // An outer thread waits for the senders, so handle does not block while they run.
        std::thread([r = std::move(call.responder), event, threads, count]() mutable {
            std::vector<std::thread> senders;
            for (int t = 0; t < threads; ++t)
                senders.emplace_back([event, t, count] {
                    // Each sender numbers its own events from 0, so order can be checked within a
                    // thread but not between threads. Doubled braces are fmt's escape for one: t =
                    // 1 and i = 7 give {"thread":1,"seq":7,...}.
                    for (int i = 0; i < count; ++i)
                        g_app->emit_all(
                            event, fmt::format(
                                       R"({{"thread":{},"seq":{},"text":"</script>\u2028 \"é\""}})",
                                       t, i));
                });
            // The answer follows the last join, so by then every event has been handed to
            // emit_all, though the page may not have received them all yet.
            for (auto& s : senders) s.join();
            r.json("null");
        }).detach();
        return;
    }
    if (name == "allow_asset") {
        g_app->asset_scope().allow(member(args, "path"));
        return call.responder.json("null");
    }
    if (name == "badge_probe") {
        // The callback below is not mutable, so a responder captured by value would be const in
        // it; through the pointer it can be used, and it lives until the callback is gone.
        auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
        // The badge page has no bridge to answer with, so its state is read from outside. typeof
        // gives "undefined" for a missing name instead of throwing, and the && chain stops at the
        // first missing link.
        g_app->eval("badge",
                    "JSON.stringify({bridge: typeof window.__QUENLO__, events: typeof "
                    "window.__QUENLO_EVENTS__, handler: typeof (window.webkit && "
                    "window.webkit.messageHandlers && window.webkit.messageHandlers.quenlo), "
                    "url: location.href})",
                    [responder](Result<std::string> r) {
                        if (r) return responder->json(*r);
                        responder->error(error_text(r.error()));
                    });
        return;
    }
    if (name == "pick_folder") {
        // The title and folder are copied out first because args ends with handle, while the
        // picker stays open until the user answers it.
        std::thread([r = std::move(call.responder), title = member(args, "title"),
                     folder = member(args, "folder")]() mutable {
            auto chosen = g_app->facilities().pick_folder({.title = title, .folder = folder});
            if (!chosen) return r.error(error_text(chosen.error()));
            // A cancelled picker is a success without a path and answers null; dump quotes and
            // escapes a chosen path.
            r.json(*chosen ? Json((*chosen)->string()).dump() : "null");
        }).detach();
        return;
    }
    if (name == "set_autostart") {
        // value throws on anything but an object, so the type is tested first; a missing flag
        // counts as false.
        bool enabled = args.is_object() && args.value("enabled", false);
        if (auto set = g_app->facilities().set_autostart(enabled); !set)
            return call.responder.error(error_text(set.error()));
        // Reads the state back instead of repeating the request, so a change that did not take
        // effect shows in the answer.
        return call.responder.json(g_app->facilities().autostart_enabled() ? "true" : "false");
    }
    if (name == "pool_emit") {
        // Never deleted, so no static destructor ends the pool while a task is still using it.
        static TaskPool* pool = new TaskPool();  // used until the process ends
        pool->spawn([r = std::move(call.responder), event = member(args, "event")]() mutable {
            // Taken inside the task, so the answer tells which kind of thread really sent the
            // event.
            const bool main = g_app->on_main_thread();
            g_app->emit_all(event, R"({"text":"</script>\u2028 \"é\""})");
            r.json(main ? R"("emitted from the main thread")" : R"("emitted from a pool thread")");
        });
        return;
    }
    if (name == "hidden_notify") {
        // No hook in main enables notifications, so the expected answer is the facility's error.
        auto shown = g_app->facilities().notify("title", "body");
        if (!shown) return call.responder.error(error_text(shown.error()));
        return call.responder.json(R"("shown")");
    }
    // Reached only when no name matched, since each branch above returns.
    call.responder.error(shell::not_found_message(name));
}

}  // namespace
}  // namespace quenlo::studio

int main(int argc, char** argv) {
    using namespace quenlo;
    using namespace quenlo::studio;
    bool automation = false;
    for (int i = 1; i < argc; ++i) automation |= std::string_view(argv[i]) == "--automation";
    auto context =
        std::make_shared<const AppContext>(generate_context(PackagedFrontEnd::packaged()));
    auto config = shell_config(context, automation);
    // The label is how badge_probe addresses this window, and bridge = false is the setting that
    // probe examines.
    config.windows.push_back(shell::WindowConfig{.label = "badge",
                                                 .url = "badge.html",
                                                 .title = "badge",
                                                 .width = 64,
                                                 .height = 64,
                                                 .min_width = 0,
                                                 .min_height = 0,
                                                 .visible = false,
                                                 .bridge = false});
    shell::ShellHooks hooks;
    // Dialogs and launch at login, but no notifications.
    hooks.facilities.push_back([](App& app) {
        app.facilities().enable_dialogs();
        return Status{};
    });
    hooks.facilities.push_back([](App& app) -> Status {
        auto entry = platform::Autostart::for_user();
        auto exe = platform::current_executable();
        // Both the entry and the program's own path are needed; without either the hook reports a
        // failure instead of enabling half of it.
        if (!entry || !exe) return fail("no launch at login");
        app.facilities().enable_autostart(std::move(*entry), std::move(*exe));
        return {};
    });
    hooks.setup = [](App& app) {
        g_app = &app;
        return Status{};
    };
    // Vetoes the close and hides the window named in the event, so the program and its windows
    // outlive a close request.
    hooks.on_window_event = [](App& app, const shell::WindowEvent& e) {
        if (e.kind != shell::WindowEvent::Kind::close_requested) return;
        *e.prevent_close = true;
        (void)app.hide(e.label);
    };
    hooks.on_command = handle;
    auto code = App::run(std::move(config), std::move(hooks));
    if (!code) {
        std::fprintf(stderr, "error while running Tallowby: %s\n",
                     error_chain(code.error()).c_str());
        return 1;
    }
    return *code;
}
