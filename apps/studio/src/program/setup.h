// Application setup: the window shell's setup hook, run once on the main thread before the loop's
// first event. It finds the program's folders, opens the stores, reads or makes agent.json, loads
// the settings, builds and registers the application state with the managed values beside it,
// builds the tray, the badge and the shortcuts, starts the background threads and hides the main
// window on a hidden start. Also the small helper other parts call: `main_window` (`folder_label`
// and `audiobook_folder` are the audiobooks').
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/studio/src/stores/agent_info.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/updates/language_pack_install.h"
#include "apps/studio/src/updates/update.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "base/data_dir.h"
#include "base/error.h"
#include "platform/system/known_folders.h"

namespace quenlo {

namespace shell {
class App;
}

// The world setup reads: the folder variables, the working folder (empty when it cannot be read),
// the running executable (none when it cannot be had), the random source of a new agent key.
struct SetupEnv {
    DataDirEnv folders;
    std::filesystem::path working_dir;
    std::optional<std::filesystem::path> executable;
    RandomSource random;
    std::string version;           // the program's version
    shell::UpdaterConfig updater;  // the updater facility's settings of the configuration

    static SetupEnv from_process();
};

// The folder holding "presets/voices.json": the working folder when it does, else the executable's
// nearest ancestor that does, else the working folder.
std::filesystem::path find_install_dir(const std::filesystem::path& working_dir,
                                       const std::optional<std::filesystem::path>& executable);

// No limit when `history_keep_all`; otherwise the item, size (MB of 1,048,576 bytes) and age
// limits, each off at 0.
HistoryLimits history_limits(const Settings& settings);

// updated-from.txt of the data folder, trimmed, removed once read; none when it cannot be read. An
// empty file gives an empty text.
std::optional<std::string> take_updated_from(const std::filesystem::path& data_dir);

// What the steps before registration make.
struct PreparedApp {
    std::unique_ptr<AppState> state;
    Receiver<std::optional<ReadReport>> reports;  // for the history writer
    std::unique_ptr<Audiobooks> audiobooks;
    std::unique_ptr<Updates> updates;
    bool has_active_voice = false;  // as the settings were loaded
    bool agents_enabled = false;
};

// Setup up to the application state, without any window: the folders (the data folder made 0700
// when it is missing), the stores, agent.json, the settings, the history limits, the interface and
// reading languages, the report channel and updated-from.txt. Errors are setup errors.
Result<PreparedApp> prepare_app(const SetupEnv& env);

// The setup hook. Registers the application state (see `registered_app`) and starts the threads
// of the history, the engine start and the shortcut migration.
Status setup_app(shell::App& app, bool hidden);

// The application handle setup registered. Called before setup has registered it, it ends the
// process: no code path of the program does so.
const AppHandle& registered_app();

// The label of the main window, when the shell has one.
std::optional<std::string> main_window(shell::App& app);

}  // namespace quenlo
