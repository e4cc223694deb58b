#include "apps/studio/src/program/setup.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/program/context.h"
#include "apps/studio/src/speaking/engine_start.h"
#include "apps/studio/src/state/history_writer.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/program/shortcut_migration.h"
#include "apps/studio/src/desktop/desktop_setup.h"
#include "apps/studio/src/stores/models.h"
#include "base/utf.h"
#include "platform/shell/app.h"
#include "platform/shell/facilities.h"
#include "platform/system/files.h"
#include "platform/system/random.h"
#include "platform/system/runtime_dir.h"
#include "platform/system/threads.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMainWindow = "main";
constexpr std::size_t kMaxUpdatedFromBytes = 64 * 1024;

bool holds_presets(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "presets" / "voices.json", ec) && !ec;
}

Status create_store_folder(const fs::path& dir, std::string_view context) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return {};
    return std::unexpected(Error(fmt::format("create {}: {}", dir.string(), ec.message()))
                               .context(std::string(context)));
}

// Starts a detached thread; one that cannot be started ends the process.
template <class F>
void start_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start a thread: %s\n", e.what());
        std::abort();
    }
}

// Events for every window of the shell.
class ShellEvents final : public EventSink {
  public:
    explicit ShellEvents(shell::App& app) : app_(app) {}
    void emit(std::string_view event, std::string_view payload) override {
        app_.emit_all(std::string(event), std::string(payload));
    }

  private:
    shell::App& app_;
};

// Everything setup registers, alive until the process ends.
struct Program {
    std::unique_ptr<AppState> state;
    std::unique_ptr<Audiobooks> audiobooks;
    std::unique_ptr<Updates> updates;
    std::unique_ptr<ShellEvents> events;
    std::optional<AppHandle> handle;
};

Program* registered = nullptr;

// The program's version and the updater facility's settings, from the configuration.
std::pair<std::string, shell::UpdaterConfig> program_version() {
    // The context only constructs values; an empty front end keeps this cheap.
    const auto context = studio::generate_context(studio::PackagedFrontEnd({}, {}, {}));
    shell::UpdaterConfig updater;
    updater.current_version = context.version;
    const Json& settings = context.plugins["updater"];
    for (const Json& url : settings["endpoints"])
        if (url.is_string()) updater.endpoints.push_back(url.get<std::string>());
    if (settings["pubkey"].is_string()) updater.pubkey = settings["pubkey"].get<std::string>();
    if (settings["windows"]["installMode"].is_string())
        updater.install_mode = settings["windows"]["installMode"].get<std::string>();
    return {context.version, std::move(updater)};
}

}  // namespace

SetupEnv SetupEnv::from_process() {
    SetupEnv env;
    env.folders = DataDirEnv::from_process();
    std::error_code ec;
    env.working_dir = fs::current_path(ec);
    if (ec) env.working_dir.clear();
    if (auto exe = platform::current_executable()) env.executable = std::move(*exe);
    env.random = platform::random_bytes;
    std::tie(env.version, env.updater) = program_version();
    return env;
}

fs::path find_install_dir(const fs::path& working_dir, const std::optional<fs::path>& executable) {
    if (holds_presets(working_dir)) return working_dir;
    if (!executable) return working_dir;
    // The executable's own path first (a file: never a match), then each ancestor up to the root.
    for (fs::path candidate = *executable;; candidate = candidate.parent_path()) {
        if (holds_presets(candidate)) return candidate;
        if (candidate.parent_path() == candidate || candidate.parent_path().empty()) break;
    }
    return working_dir;
}

HistoryLimits history_limits(const Settings& s) {
    return HistoryLimits::from_keep(s.history_keep());
}

std::optional<std::string> take_updated_from(const fs::path& data_dir) {
    const fs::path path = data_dir / "updated-from.txt";
    auto text = read_file(path, kMaxUpdatedFromBytes);
    if (!text) return std::nullopt;
    std::error_code ec;
    fs::remove(path, ec);
    return std::string(trim(*text));
}

Result<PreparedApp> prepare_app(const SetupEnv& env) {
    // The data folder, private from its creation on.
    ASSIGN_OR_RETURN(auto data, data_dir(env.folders));
    std::error_code ec;
    if (!data.empty() && !fs::exists(data, ec)) {
        RETURN_IF_ERROR(platform::ensure_private_dir(data), "create the data folder");
    }

    // The install folder, then the local folder with the models and the voice packs.
    fs::path install = find_install_dir(env.working_dir, env.executable);
    fs::path presets = install / "presets";
    ASSIGN_OR_RETURN(auto local, local_data_dir(env.folders));
    fs::path models = model_folder(install, local);
    fs::path languages = (env.folders.quenlo_data ? data : local) / "languages";

    // The stores.
    ASSIGN_OR_RETURN(auto voices, VoiceStore::open(data, presets), "open data folder");
    RETURN_IF_ERROR(create_store_folder(data / "history", "open history folder"));
    RETURN_IF_ERROR(create_store_folder(data / "library", "open library folder"));
    ASSIGN_OR_RETURN(auto audiobooks, Audiobooks::create(data / "audiobooks"),
                     "open audiobooks folder");

    // agent.json: the local speech service's key and port.
    ASSIGN_OR_RETURN(auto agent,
                     env.random ? load_agent_info(data, env.random) : load_agent_info(data));

    // Settings, history limits, languages.
    Settings settings = Settings::load(data);
    i18n::set_language(i18n::resolve_language(settings.ui_language, settings.auto_any_language));
    i18n::apply_reading_languages(settings.reading_languages);
    PreparedApp out;
    out.has_active_voice = settings.active_voice.has_value();
    out.agents_enabled = settings.agents_enabled;
    const HistoryLimits limits = history_limits(settings);

    // The report channel, updated-from.txt, the updater state, the application state.
    auto [sender, receiver] = make_channel<std::optional<ReadReport>>();
    out.reports = std::move(receiver);
    out.audiobooks = std::move(audiobooks);
    shell::UpdaterConfig updater = env.updater;
    updater.current_version = env.version;
    out.updates = std::make_unique<Updates>(env.version, UpdateEnv::system(std::move(updater)));
    out.state = std::make_unique<AppState>(AppStateInit{
        .data_dir = data,
        .install_dir = std::move(install),
        .models_dir = std::move(models),
        .languages_dir = std::move(languages),
        .voices = std::move(voices),
        .settings = std::move(settings),
        .read_reports = std::move(sender),
        .agent = std::move(agent),
        .updated_from = take_updated_from(data),
    });
    // Applied at once: old entries past the limits may go now.
    (void)out.state->history.set_limits(limits);
    return out;
}

Status setup_app(shell::App& app, bool hidden) {
    if (registered != nullptr) return fail("setup ran twice");
    ASSIGN_OR_RETURN(auto prepared, prepare_app(SetupEnv::from_process()));

    // Registration: from here on every thread reaches the same values.
    auto* program = new Program;  // never freed: it lives as long as the process
    program->state = std::move(prepared.state);
    program->audiobooks = std::move(prepared.audiobooks);
    program->updates = std::move(prepared.updates);
    program->events = std::make_unique<ShellEvents>(app);
    // The shell's notifier; where it is not set up the notice event still goes out.
    program->handle.emplace(AppHandle{
        .state = *program->state,
        .events = *program->events,
        .translate = i18n::translator(),
        .notify =
            [&app](std::string title, std::string body) {
                (void)app.facilities().notify(std::move(title), std::move(body));
            },
        .audiobooks = program->audiobooks.get(),
        .updates = program->updates.get(),
    });
    registered = program;
    const AppHandle& handle = *program->handle;
    AppState& state = handle.state;

    // What quitting asks of the work that may run then; the audiobook worker asks its own.
    state.workers.on_quit([&state] {
        state.jobs.cancel_all();
        state.generation.lock()->cancel->store(true);
    });

    // The history's threads: the writer of read reports, and the hourly pruning.
    start_detached([reports = std::move(prepared.reports), &state, &handle]() mutable {
        history_writer(
            std::move(reports), state.history, [&state] { return state.settings.lock()->speed; },
            handle.events);
    });
    start_detached([&state, &handle] {
        // The history's records are read once now, while the program starts, so that the first
        // opening of History finds them in memory.
        (void)state.history.usage();
        history_tick_loop(state.history, handle.events,
                          [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
    });

    // Before the tray, the badge and the shortcuts, which talk to the display and so would map a
    // main window that a hidden start keeps hidden. A hidden start stays hidden only when there
    // is a voice to speak with and no update just happened.
    const bool updated = state.updated_from.lock()->has_value();
    if (hidden && !updated && prepared.has_active_voice) {
        if (auto label = main_window(app)) (void)app.hide(*label);
    }

    // Tray, badge, shortcuts, the local speech service.
    RETURN_IF_ERROR(build_desktop(app, handle));
    RETURN_IF_ERROR(build_tray(app, handle));
    RETURN_IF_ERROR(create_badge_window(app, handle));
    register_shortcuts(app, handle);
    if (prepared.agents_enabled) {
        if (auto ok = set_agent_service(handle, true); !ok)
            std::fprintf(stderr, "agent service: %s\n", i18n::error_text(ok.error()).c_str());
    }

    // The background threads, in this order.
    start_detached([&handle] {
        EngineStartOptions options;
        options.download.cancel = handle.state.workers.stop_token();
        options.current_language = [] { return std::string(i18n::current_language()); };
        options.install_language_pack = [&handle](const std::string& lang) {
            install_language_pack(handle, lang);
        };
        engine_start_thread(handle, options);
    });
    start_detached([&handle] { tray_status_loop(tray_loop_env(handle)); });
    // What a Connect or Remove killed halfway left beside the agents' files, and what a killed
    // replacing write left in the program's own folders: the audiobooks' jobs and agent audio.
    start_detached([&handle] {
        remove_stale_agent_mode_temps();
        if (handle.audiobooks) remove_dead_temps_under(handle.audiobooks->root_dir());
        remove_dead_temps_under(fs::path(audiobook_folder(handle.state)) / "Agent audio");
    });
    start_shortcut_migration();
    start_update_timer(handle);
    start_audiobook_thread(handle);

    return {};
}

const AppHandle& registered_app() {
    if (registered == nullptr) {
        std::fputs("the application state was looked up before setup registered it\n", stderr);
        std::abort();
    }
    return *registered->handle;
}

std::optional<std::string> main_window(shell::App& app) {
    std::string label(kMainWindow);
    if (!app.has_window(label)) return std::nullopt;
    return label;
}

}  // namespace quenlo
