// The user's known folders: the profile (home) folder and the Desktop, Music and Documents folders
// of the XDG user dirs (`user-dirs.dirs` in `${XDG_CONFIG_HOME:-$HOME/.config}`).
//
// Thread-safe: the functions read the environment and the file system only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::platform {

enum class KnownFolder { profile, desktop, music, documents };

// The variables the folders are found by; unset ones are none.
struct KnownFoldersEnv {
    std::optional<std::string> home;             // HOME
    std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME

    static KnownFoldersEnv from_process();
};

// The entries of a user-dirs.dirs text: `XDG_<NAME>_DIR="value"` lines, comments and other lines
// skipped, a leading "$HOME" replaced by `home`. Values that are neither absolute nor below $HOME
// are left out, as are the escapes the format has no use for. Keyed by NAME ("DESKTOP").
std::map<std::string, std::filesystem::path> parse_user_dirs(std::string_view text,
                                                             const std::filesystem::path& home);

// The folder, or none when it cannot be determined. The profile is HOME (else the password
// database's home folder). The Desktop is its user-dirs entry, else <home>/Desktop; Music and
// Documents are their entries (an entry equal to the home folder meaning none), else
// <home>/Music and <home>/Documents when those folders exist.
std::optional<std::filesystem::path> known_folder(KnownFolder folder, const KnownFoldersEnv& env);
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace quenlo::platform
