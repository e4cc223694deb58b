// Reading aloud, trying a voice on a text, and the cast of a dialogue script.

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/script.h"

namespace quenlo {

// Turns the positional arguments of a command into calls of the reading and script code and writes
// the result as the JSON text of the answer. A failed reading or voice trial becomes a failure
// answer in translated text. The cast has no such path: a text that doesn't parse as a script
// leaves the optional cast empty, and that is written out instead.
CommandAnswer listen_body(const CommandEnv& env, CommandArgs& args) {
    auto result = start_reading(env.app.state, text_arg(args, 0), optional_whole_arg(args, 1),
                                optional_flag_arg(args, 2), env.app.translate);
    if (!result) return failure(result.error(), env.app.translate);
    std::string out;
    write_listen_result_json(out, *result);
    return out;
}

CommandAnswer try_voice_body(const CommandEnv& env, CommandArgs& args) {
    // The order is swapped here: the text to speak is argument 1.
    auto spoken = speak_text(env.app.state, text_arg(args, 1), std::string_view(text_arg(args, 0)),
                             std::nullopt, env.app.translate);
    if (!spoken) return failure(spoken.error(), env.app.translate);
    return "null";
}

CommandAnswer conversation_cast_body(const CommandEnv& env, CommandArgs& args) {
    std::optional<std::vector<CastEntry>> cast;
    if (auto segments = parse_script(text_arg(args, 0)))
        cast = cast_script(env.app.state, script_speakers(*segments));
    std::string out;
    write_cast_json(out, cast);
    return out;
}

}  // namespace quenlo
