// The program's per-user folders: the data folder (settings, voices, history, agent.json) and the
// local folder (downloaded models, voice packs). The desktop program and its console companion
// find them by this one rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace quenlo {

// The application identifier the folders are named after.
inline constexpr std::string_view kAppIdentifier = "app.quenlo.studio";

// The variables the folders are chosen by; unset ones are none.
struct DataDirEnv {
    std::optional<std::string> quenlo_data;    // QUENLO_DATA
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
    std::optional<std::string> home;           // HOME

    static DataDirEnv from_process();
};

// `${XDG_DATA_HOME:-$HOME/.local/share}/app.quenlo.studio`. An XDG_DATA_HOME that is empty or
// relative counts as unset; an error when HOME is needed and is unset or empty.
Result<std::filesystem::path> local_data_dir(const DataDirEnv& env);

// QUENLO_DATA when present, unchanged, also when empty; otherwise the local folder.
Result<std::filesystem::path> data_dir(const DataDirEnv& env);

}  // namespace quenlo
