/*
 * Picks the data folders from a snapshot of the environment, so the choice itself depends only on
 * the DataDirEnv passed in.
 */
#include "base/data_dir.h"

#include <cstdlib>

namespace quenlo {

namespace {

// Keeps unset (none) apart from set but empty (an empty string), a difference data_dir relies on
// for QUENLO_DATA.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

DataDirEnv DataDirEnv::from_process() {
    return {variable("QUENLO_DATA"), variable("XDG_DATA_HOME"), variable("HOME")};
}

Result<std::filesystem::path> local_data_dir(const DataDirEnv& env) {
    // An empty path is not absolute, so this one test turns away both empty and relative values.
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute())
        return std::filesystem::path(*env.xdg_data_home) / kAppIdentifier;
    if (!env.home || env.home->empty())
        return fail("no home folder for the application data (HOME is not set)");
    return std::filesystem::path(*env.home) / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> data_dir(const DataDirEnv& env) {
    if (env.quenlo_data) return std::filesystem::path(*env.quenlo_data);
    return local_data_dir(env);
}

}  // namespace quenlo
