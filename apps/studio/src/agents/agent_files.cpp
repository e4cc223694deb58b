/*
 * Finds the companion program by swapping the file name in an executable's path, so it is looked
 * for in the same folder, and fails with the full path when it is not there.
 */
#include "apps/studio/src/agents/agent_files.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/system/threads.h"

namespace quenlo {

Result<std::filesystem::path> companion_path_beside(const std::filesystem::path& exe) {
    std::filesystem::path path = exe;
    path.replace_filename(fmt::format("quenlo-say{}", kExecutableSuffix));
    // With an error_code, these filesystem calls report failure instead of throwing.
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec))
        return fail(fmt::format("{} is missing next to the app", path.string()));
    return path;
}

Result<std::filesystem::path> companion_path() {
    ASSIGN_OR_RETURN(auto exe, platform::current_executable());
    return companion_path_beside(exe);
}

}  // namespace quenlo
