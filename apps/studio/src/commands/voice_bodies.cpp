// The voice and recording commands and the engine status, as command bodies.
#include <span>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/voices/clip_check.h"
#include "apps/studio/src/voices/recording_commands.h"
#include "apps/studio/src/voices/voice_commands.h"

namespace quenlo {
namespace {

CommandAnswer get_status_body(const CommandEnv& env, std::string_view, Args&) {
    // Works on a copy, so the engine state isn't held locked while the answer is translated and
    // written as JSON.
    EngineState state = env.app.state.engine_state.copy();
    return status_info_to_json(status_info(state, env.app.translate));
}

CommandAnswer start_recording_body(const CommandEnv& env, std::string_view, Args&) {
    return start_recording(env.app.state, env.recorder, env.app.translate);
}

// Unlike starting, stopping is given no recorder, so a recording in progress has to be reachable
// through the state.
CommandAnswer stop_recording_body(const CommandEnv& env, std::string_view, Args&) {
    return stop_recording(env.app.state, env.app.translate);
}

CommandAnswer import_recording_body(const CommandEnv& env, std::string_view, Args&) {
    return import_recording(env.app.state, env.open_dialog, env.app.translate);
}

CommandAnswer pending_audio_body(const CommandEnv& env, std::string_view, Args&) {
    return pending_audio(env.app.state, env.app.translate);
}

CommandAnswer check_clip_body(const CommandEnv& env, std::string_view, Args&) {
    auto checked = check_clip(env.app.state.models_dir, env.open_dialog, env.app.translate);
    // Only the error's message is passed on, as the answer's error is plain text here.
    if (!checked) return std::unexpected(checked.error().message());
    // The result is moved out because `*checked` is an lvalue and would otherwise be copied into
    // the answer.
    return std::move(*checked);
}

// The arguments are taken by position, so their order must match both the caller's list and the
// parameters of create_voice.
CommandAnswer create_voice_body(const CommandEnv& env, std::string_view, Args& args) {
    return create_voice(env.app.state, text_arg(args, 0), text_arg(args, 1), text_arg(args, 2),
                        env.app.translate);
}

}  // namespace

// Pairs each command name with its body. The bodies share one signature, unused parameters
// included, so that they fit the same table. The table is static, which keeps the returned span
// valid after the call.
std::span<const BodyEntry> voice_bodies() {
    static constexpr BodyEntry kBodies[] = {
        {"get_status", get_status_body},         {"start_recording", start_recording_body},
        {"stop_recording", stop_recording_body}, {"import_recording", import_recording_body},
        {"pending_audio", pending_audio_body},   {"check_clip", check_clip_body},
        {"create_voice", create_voice_body},
    };
    return kBodies;
}

}  // namespace quenlo
