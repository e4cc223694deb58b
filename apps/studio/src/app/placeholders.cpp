#include "apps/studio/src/app/placeholders.h"

#include <fmt/format.h>

#include <system_error>

namespace quenlo {


void start_update_timer(const AppHandle&) {}

void install_language_pack(const AppHandle&, const std::string&) {}

}  // namespace quenlo
