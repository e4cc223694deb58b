// Desktop shortcut migration: an installed copy renames its old Desktop launcher "Quenlo.desktop"
// to the new name "Tallowby.desktop", when the old one starts this very program and no launcher
// with the new name exists yet. Every failure is silent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace quenlo {

inline constexpr std::string_view kOldShortcutName = "Quenlo.desktop";
inline constexpr std::string_view kNewShortcutName = "Tallowby.desktop";

// Whether the program at `exe` is an installed copy: its real path (links resolved) lies below
// /usr/ or /opt/. A copy in a build tree or a home folder is not.
bool is_installed_copy(const std::filesystem::path& exe);

// On an installed copy with a Desktop folder, starts `migrate_desktop_shortcut` on a detached
// thread of its own; otherwise does nothing. A thread that cannot be started ends the process.
void start_shortcut_migration();

// Waits between the two passes; tests pass their own.
using MigrationWait = std::function<void(std::chrono::seconds)>;

// Two passes, the second 20 seconds after the first: in each, unless the new launcher exists, the
// old one is renamed to the new name when it points here.
void migrate_desktop_shortcut(const std::filesystem::path& desktop,
                              const std::filesystem::path& exe, const MigrationWait& wait);
void migrate_desktop_shortcut(const std::filesystem::path& desktop,
                              const std::filesystem::path& exe);

// Whether the launcher's bytes name both the executable's folder (its last component) and its file
// name, ASCII letters compared without case, each as UTF-8 or else as UTF-16LE. False when the
// file cannot be read or the executable has no named folder.
bool shortcut_points_here(const std::filesystem::path& shortcut, const std::filesystem::path& exe);

}  // namespace quenlo
