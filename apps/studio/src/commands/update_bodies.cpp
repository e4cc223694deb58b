// The voice preview and the update commands, as command bodies.
#include <span>

#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/updates/update.h"
#include "apps/studio/src/voices/voice_preview.h"

namespace quenlo {
namespace {

CommandAnswer voice_preview_body(const CommandEnv& env, std::string_view, Args& args) {
    return voice_preview(env.app, text_arg(args, 0), text_arg(args, 1));
}

CommandAnswer update_status_body(const CommandEnv& env, std::string_view, Args&) {
    return update_status_json(updates_of(env.app).snapshot());
}

CommandAnswer check_update_body(const CommandEnv& env, std::string_view, Args&) {
    // A failed check is in the status it answers, never the command's error.
    return update_status_json(check_for_update(env.app, true));
}

CommandAnswer install_update_body(const CommandEnv& env, std::string_view, Args&) {
    auto installed = install_update(env.app);
    if (!installed) return std::unexpected(installed.error().message());
    return "null";  // only where the installer's exit hook returns
}

}  // namespace

std::span<const BodyEntry> update_bodies() {
    static constexpr BodyEntry kBodies[] = {
        {"voice_preview", voice_preview_body},
        {"update_status", update_status_body},
        {"check_update", check_update_body},
        {"install_update", install_update_body},
    };
    return kBodies;
}

}  // namespace quenlo
