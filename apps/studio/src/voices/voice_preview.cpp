#include "apps/studio/src/voices/voice_preview.h"

#include <string>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/updates/language_pack_install.h"

namespace quenlo {

CommandAnswer voice_preview(const AppHandle& app, std::string_view id, std::string_view lang) {
    // The clip is not to be heard over a reading, even when it then fails.
    stop_reading(app.state);
    install_language_pack(app, std::string(lang));
    auto bytes = app.state.voices.preview(id, lang, app.state.languages_dir);
    if (!bytes) return i18n::page_failure(bytes.error(), app.translate);
    return std::move(*bytes);
}

}  // namespace quenlo
