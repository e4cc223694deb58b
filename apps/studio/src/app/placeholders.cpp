#include "apps/studio/src/app/placeholders.h"

#include <fmt/format.h>

#include <system_error>

namespace quenlo {

Result<Audiobooks> Audiobooks::create(std::filesystem::path dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
    return Audiobooks(std::move(dir));
}

void start_audiobook_thread(const AppHandle&) {}

Status set_agent_service(const AppHandle&, bool) { return {}; }

Status build_tray(const AppHandle&) { return {}; }

void refresh_tray_labels(const AppHandle&) {}

void tray_status_loop(const AppHandle&) {}

Status create_badge_window(shell::App&, const AppHandle&) { return {}; }

void register_shortcuts(const AppHandle&) {}

}  // namespace quenlo
