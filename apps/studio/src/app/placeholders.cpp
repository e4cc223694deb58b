/*
 * Gives the declared functions bodies that leave their arguments untouched; the two that return a
 * Status return a default one, which means success.
 */
#include "apps/studio/src/app/placeholders.h"

#include <fmt/format.h>

#include <system_error>

namespace quenlo {

void start_update_timer(const AppHandle&) {}

void install_language_pack(const AppHandle&, const std::string&) {}

Status build_tray(const AppHandle&) { return {}; }

void refresh_tray_labels(const AppHandle&) {}

void tray_status_loop(const AppHandle&) {}

Status create_badge_window(shell::App&, const AppHandle&) { return {}; }

void register_shortcuts(const AppHandle&) {}

}  // namespace quenlo
