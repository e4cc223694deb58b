// The program's private per-user folder for sockets, locks and other files of a running session:
// `$XDG_RUNTIME_DIR/app.quenlo.studio` when that variable names a usable folder, else
// `${XDG_CACHE_HOME:-$HOME/.cache}/app.quenlo.studio/run`.
//
// Thread-safe: the functions read the environment and the file system only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace quenlo::platform {

// The variables the folder is chosen by; unset ones are none.
struct RuntimeDirEnv {
    std::optional<std::string> xdg_runtime_dir;
    std::optional<std::string> xdg_cache_home;
    std::optional<std::string> home;

    static RuntimeDirEnv from_process();
};

// Where the folder belongs, without creating it. XDG_RUNTIME_DIR counts when it is an absolute
// path of an existing folder that this user owns and may write to; XDG_CACHE_HOME when it is
// absolute. Without HOME, the home folder of the password database is used. An error only when no
// home folder can be found.
Result<std::filesystem::path> runtime_dir_path(const RuntimeDirEnv& env);

// Makes `dir` a folder that only this user can reach: missing folders on the way are created with
// mode 0700. The last folder itself is refused when it is a symbolic link, not a folder, or owned
// by another user; when it is ours and open to group or others, its mode is set to 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// The folder of this process's environment, made private (both steps above). The error names the
// folder.
Result<std::filesystem::path> runtime_dir();

}  // namespace quenlo::platform
