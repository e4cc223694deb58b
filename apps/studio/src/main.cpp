// Process start of the desktop program: prepares the process, configures the window shell with
// its facilities, hooks and command handler, builds the compiled-in context on a thread of its
// own, and runs the shell's loop on the main thread.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "apps/studio/src/program/context.h"
#include "apps/studio/src/program/dialogs.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/program/quit.h"
#include "apps/studio/src/program/setup.h"
#include "apps/studio/src/commands/dispatch.h"
#include "apps/studio/src/desktop/desktop_setup.h"
#include "apps/studio/src/documents/capture.h"
#include "apps/studio/src/documents/document_commands.h"
#include "apps/studio/src/documents/ocr.h"
#include "apps/studio/src/commands/task_pool.h"
#include "base/json.h"
#include "platform/audio/capture.h"
#include "platform/shell/app.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/facilities.h"
#include "platform/system/files.h"
#include "platform/system/memory.h"
#include "platform/system/process.h"
#include "platform/system/runtime_dir.h"
#include "platform/system/threads.h"
#include "voice-engine/engine.h"

namespace quenlo::studio {
namespace {

namespace fs = std::filesystem;
using shell::App;

// The steps that set up the shell's facilities (App::facilities()), in their order. An empty
// one is left out.
struct FacilitySteps {
    using SecondInstance =
        std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
    // Takes the single-instance lock. When another copy already runs, hands it this start's
    // arguments and working folder and ends the process (exit code 0) before any window exists;
    // otherwise a later start's arguments reach `on_second` on the main thread.
    std::function<Status(App&, SecondInstance on_second)> single_instance;
    std::function<Status(App&)> dialogs;
    // Notifications name the program as `app_name`.
    std::function<Status(App&, const std::string& app_name)> notifications;
    // Built from the context's "updater" settings. Empty until the updater exists.
    std::function<Status(App&, const Json& settings)> updater;
    // Launch at login; the entry starts the program with the argument "--hidden". Switched on and
    // off by the program's commands, never here.
    std::function<Status(App&)> autostart;
};

FacilitySteps make_facilities(int argc, char** argv) {
    FacilitySteps steps;
    steps.single_instance = [args = std::vector<std::string>(argv, argv + argc)](
                                App& app, FacilitySteps::SecondInstance on_second) -> Status {
        ASSIGN_OR_RETURN(auto dir, platform::runtime_dir(), "single instance");
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        auto first = app.facilities().claim_single_instance(
            dir, args, cwd, [&app, on_second](std::vector<std::string> argv, fs::path at) {
                on_second(app, std::move(argv), at.string());
            });
        RETURN_IF_ERROR(first, "single instance");
        if (!*first) std::exit(0);
        return {};
    };
    steps.dialogs = [](App& app) -> Status {
        app.facilities().enable_dialogs();
        return {};
    };
    steps.notifications = [](App& app, const std::string& app_name) -> Status {
        app.facilities().enable_notifications({.app_name = app_name});
        return {};
    };
    // Without a home folder or a known path of the program, launch at login stays off and
    // `set_autostart` reports that it is not set up; the program starts all the same.
    steps.autostart = [](App& app) -> Status {
        auto entry = platform::Autostart::for_user();
        auto exe = platform::current_executable();
        if (entry && exe) app.facilities().enable_autostart(std::move(*entry), std::move(*exe));
        return {};
    };
    return steps;
}

// Hands "mic-level" and the other events of the commands to the registered application's sink.
class RegisteredEvents final : public EventSink {
  public:
    void emit(std::string_view event, std::string_view payload) override {
        registered_app().events.emit(event, payload);
    }
};

// The command handler, made once setup has registered the application. Its environment and task
// pool are never destroyed: at exit a task may still be waiting in a dialog.
shell::CommandHandler* g_commands = nullptr;

void make_command_handler(App& app, const std::string& version) {
    auto* tasks = new TaskPool();
    // The handler and the pool's tasks use the environment for the rest of the run.
    auto* env_ptr = new CommandEnv{registered_app(), {}, {}, *tasks};
    CommandEnv& env = *env_ptr;
    // The window tests name the files these would give (program/dialogs.h).
    env.open_dialog = open_dialog_with_test_files(
        [&app](const FileFilter& filter) -> Result<std::optional<fs::path>> {
            platform::DialogOptions options;
            options.title = filter.title;
            options.filters.push_back(
                platform::FileFilter::extensions(filter.name, filter.extensions));
            return app.facilities().open_file(std::move(options));
        });
    env.save_dialog = save_dialog_with_test_folder(
        [&app](const FileFilter& filter,
               const std::string& file_name) -> Result<std::optional<fs::path>> {
            platform::DialogOptions options;
            options.title = filter.title;
            options.filters.push_back(
                platform::FileFilter::extensions(filter.name, filter.extensions));
            options.file_name = file_name;
            return app.facilities().save_file(std::move(options));
        });
    env.set_autostart = [&app](bool enabled) { return app.facilities().set_autostart(enabled); };
    env.version = version;
    env.autostart_enabled = [&app] { return app.facilities().autostart_enabled(); };
    // The folder picker chooses the audiobooks' folder.
    env.pick_folder = [&app](const fs::path& start) -> Result<std::optional<fs::path>> {
        platform::DialogOptions options;
        options.title = registered_app().translate("Choose the folder for audiobooks");
        options.folder = start;
        return app.facilities().pick_folder(std::move(options));
    };
    env.allow_asset = [&app](const fs::path& file) { app.asset_scope().allow(file); };
    if (Audiobooks* books = registered_app().audiobooks)
        books->system().allow_asset = [&app](const fs::path& file) -> Status {
            app.asset_scope().allow(file);
            return {};
        };
    // The desktop's facilities, which setup has built: global shortcuts and the clipboard.
    env.hotkeys = &desktop_hotkeys();
    env.clipboard = std::shared_ptr<Clipboard>(&desktop_clipboard(), [](Clipboard*) {});
    // The desktop's screen action: the area capture and the recognition of its picture.
    Desktop& desktop = registered_desktop();
    desktop.start_area_capture = [&app] {
        return start_screen_capture(
            [&app](std::function<void()> work) { app.post_sync(std::move(work)); },
            i18n::translate("Drag over the text to read aloud. Esc cancels."));
    };
    desktop.ocr_clipboard_image = ocr_clipboard_image;
    env.clipboard_picture = [&app] {
        return read_clipboard_picture(
            [&app](std::function<void()> work) { app.post(std::move(work)); });
    };
    env.recorder.events = std::make_shared<RegisteredEvents>();
    env.recorder.capture = audio::open_default_capture();
    g_commands = new shell::CommandHandler(command_handler(env));
}

// The handler of every command call from the front end.
void dispatch_command(shell::CommandCall call) {
    if (!g_commands) return call.responder.error(shell::not_found_message(call.command));
    (*g_commands)(std::move(call));
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

// One step of the data escape: whether this listing result is a package folder holding the probe
// under LocalCache/Roaming.
bool package_has_probe(const std::string& probe_name,
                       const std::expected<fs::directory_entry, std::error_code>& entry) {
    if (!entry) return false;
    std::error_code ec;
    return fs::exists(entry->path() / "LocalCache" / "Roaming" / probe_name, ec) && !ec;
}

// A packaged copy sees its own private view of the roaming folder; such a copy restarts itself
// through explorer.exe so that its data lands in the real folder. Every failure leads to the
// normal start.
void escape_packaged_data() {
    if (present("QUENLO_DATA") || present("QUENLO_NO_ESCAPE")) return;
    if (!platform::has_package_identity()) {
        const char* appdata = std::getenv("APPDATA");
        const char* local = std::getenv("LOCALAPPDATA");
        if (!appdata || !local) return;
        const std::string probe_name = fmt::format("quenlo-probe-{}.tmp", platform::process_id());
        const fs::path probe = fs::path(appdata) / probe_name;
        if (!write_file(probe, "x")) return;
        bool found = false;
        std::error_code ec;
        fs::directory_iterator it(fs::path(local) / "Packages", ec);
        if (ec) it = fs::directory_iterator();  // unreadable: counts as empty
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                found = package_has_probe(probe_name, std::unexpected(ec));
                break;
            }
            if ((found = package_has_probe(probe_name, *it))) break;
        }
        fs::remove(probe, ec);
        if (!found) return;
    }
    auto exe = platform::current_executable();
    if (!exe) return;
    if (platform::start_program({"explorer.exe", exe->string()}, {.no_input = true})) std::exit(0);
}

bool has_argument(int argc, char** argv, std::string_view word) {
    return std::any_of(argv, argv + argc, [&](const char* a) { return word == a; });
}

}  // namespace

// Brings the main window to the user: unminimize, show, focus, each whatever the others did.
void raise_main_window(App& app) {
    if (!app.has_window("main")) return;
    (void)app.unminimize("main");
    (void)app.show("main");
    (void)app.focus("main");
}

// A close request only hides the window; the program keeps running in the tray.
void on_window_event(App& app, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::close_requested) return;
    if (event.prevent_close) *event.prevent_close = true;
    (void)app.hide(event.label);
}

// A drop on the main window opens as a file chosen in the open dialog: the page is handed the path
// and opens it with the same command, so it shows the same progress, document and errors.
void on_files_dropped(App& app, const std::string& label, std::vector<fs::path> files) {
    if (label != "main") return;
    std::string payload = dropped_document_payload(files, i18n::translator());
    if (!payload.empty()) app.emit_all("document-dropped", std::move(payload));
}

void on_second_instance(App& app, std::vector<std::string>, std::string) { raise_main_window(app); }

int studio_main(int argc, char** argv) {
    // Before any thread starts: the heap settings hold for the whole process.
    platform::tune_heap_for_audio();
    App::catch_quit_signals();
    if (const char* t = std::getenv("ORT_DISABLE_TELEMETRY"); !t || std::string_view(t) != "1")
        setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    escape_packaged_data();
    set_engine_log_level(2);
    const bool hidden = has_argument(argc, argv, "--hidden");
#if QUENLO_AUTOMATION
    // A WebDriver session drives the main window (tests); the process ends with the session.
    const bool automation = has_argument(argc, argv, "--automation");
#else
    const bool automation = false;
#endif

    std::shared_ptr<const AppContext> context;
    FacilitySteps facilities = make_facilities(argc, argv);
    shell::ShellHooks hooks;
    if (!present("QUENLO_DATA") && facilities.single_instance)
        hooks.facilities.push_back(
            [f = facilities.single_instance](App& app) { return f(app, on_second_instance); });
    if (facilities.dialogs) hooks.facilities.push_back(facilities.dialogs);
    // The context exists by the time the shell runs its facilities.
    if (facilities.notifications)
        hooks.facilities.push_back([f = facilities.notifications, &context](App& app) {
            return f(app, context->product_name);
        });
    if (facilities.updater)
        hooks.facilities.push_back([f = facilities.updater, &context](App& app) {
            return f(app, context->plugins.at("updater"));
        });
    if (facilities.autostart) hooks.facilities.push_back(facilities.autostart);
    hooks.setup = [hidden, &context](App& app) {
        auto done = setup_app(app, hidden);
        if (done) make_command_handler(app, context->version);
        return done;
    };
    hooks.on_window_event = on_window_event;
    hooks.on_files_dropped = on_files_dropped;
    hooks.on_command = dispatch_command;
    hooks.on_quit = [](App& app, int code) { quit_program(app, registered_app().state, code); };

    std::optional<AppContext> built;
    bool failed = false;
    auto thread = platform::run_on_thread_with_stack(8u << 20, "generate-context", [&]() noexcept {
        try {
            built.emplace(generate_context(PackagedFrontEnd::packaged()));
        } catch (...) {
            failed = true;
        }
    });
    if (!thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     error_chain(thread.error()).c_str());
        return 101;
    }
    if (failed || !built) {
        std::fprintf(stderr, "creating the generated application context failed\n");
        return 101;
    }
    context = std::make_shared<const AppContext>(std::move(*built));

    auto code = App::run(shell_config(context, automation), std::move(hooks));
    if (!code) {
        std::fprintf(stderr, "error while running Tallowby: %s\n",
                     error_chain(code.error()).c_str());
        return 1;
    }
    std::exit(*code);
}

}  // namespace quenlo::studio

int main(int argc, char** argv) { return quenlo::studio::studio_main(argc, argv); }
