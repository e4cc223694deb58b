// The program's updates: the status, the check, the installation and the automatic switch.
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/commands/settings.h"
#include "apps/studio/src/updates/update.h"

namespace quenlo {

CommandAnswer update_status_body(const CommandEnv& env, CommandArgs&) {
    return update_status_json(updates_of(env.app).snapshot());
}

CommandAnswer check_update_body(const CommandEnv& env, CommandArgs&) {
    // A failed check is in the status it answers, never the command's error.
    return update_status_json(check_for_update(env.app, true));
}

CommandAnswer install_update_body(const CommandEnv& env, CommandArgs&) {
    auto installed = install_update(env.app);
    if (!installed) return failure(installed.error(), env.app.translate);
    return "null";  // only where the installer's exit hook returns
}

CommandAnswer set_auto_update_body(const CommandEnv& env, CommandArgs& args) {
    return set_auto_update(env.app.state, flag_arg(args, 0), env.app.translate);
}

}  // namespace quenlo
