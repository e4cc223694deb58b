/*
 * Answers the reading library's commands in two layers: the upper functions work on the store they
 * are given, and the bodies pick the store and the arguments by position out of the environment
 * and call them. A store error is turned into a translated failure answer on the way out; a
 * finished position change or deletion answers an empty string.
 */
#include "apps/studio/src/commands/library.h"

#include <algorithm>
#include <string>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/documents/document_commands.h"
#include "base/json.h"

namespace quenlo {

std::string library_list(const Library& library) {
    std::string out = "[";
    for (const Doc& d : library.list()) {
        // At size 1 only the bracket is there, so the first document gets no comma and an empty
        // library gives "[]".
        if (out.size() > 1) out += ',';
        out += doc_compact_json(d);
    }
    return out + "]";
}

Status set_library_position(const Library& library, std::string_view id, std::uint64_t position,
                            bool finished) {
    auto doc = library.get(id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // With a len16 of 1000, a position of 1200 is stored as 1000 and 400 stays 400.
    doc->position = std::min(position, doc->len16);
    doc->finished = finished;
    return library.write_meta(*doc);
}

CommandAnswer library_delete(const Library& library, std::string_view id,
                             const Translate& translate) {
    if (auto removed = library.remove(id); !removed) return failure(removed.error(), translate);
    return std::string();
}

CommandAnswer library_list_body(const CommandEnv& env, CommandArgs&) {
    return library_list(env.app.state.library);
}

CommandAnswer library_set_position_body(const CommandEnv& env, CommandArgs& args) {
    auto done = set_library_position(env.app.state.library, text_arg(args, 0), whole_arg(args, 1),
                                     flag_arg(args, 2));
    if (!done) return failure(done.error(), env.app.translate);
    return std::string();
}

CommandAnswer library_delete_body(const CommandEnv& env, CommandArgs& args) {
    return library_delete(env.app.state.library, text_arg(args, 0), env.app.translate);
}

CommandAnswer library_open_body(const CommandEnv& env, CommandArgs& args) {
    return library_open(env.app, text_arg(args, 0));
}

}  // namespace quenlo
