// The document commands as command bodies.
#include <span>

#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/documents/document_commands.h"

namespace quenlo {
namespace {

// Argument 0 may be absent or null; open_document then gets none, along with the dialog it can
// open.
CommandAnswer open_document_body(const CommandEnv& env, std::string_view, Args& args) {
    return open_document(env.app, env.open_dialog, optional_text_arg(args, 0));
}

CommandAnswer library_open_body(const CommandEnv& env, std::string_view, Args& args) {
    return library_open(env.app, text_arg(args, 0));
}

// Takes no arguments: the picture comes through the reader in `env`.
CommandAnswer ocr_clipboard_body(const CommandEnv& env, std::string_view, Args&) {
    return ocr_clipboard(env.app, env.clipboard_picture);
}

}  // namespace

// The array is static, so the returned span stays valid after the call.
std::span<const BodyEntry> document_bodies() {
    static constexpr BodyEntry kBodies[] = {
        {"open_document", open_document_body},
        {"library_open", library_open_body},
        {"ocr_clipboard", ocr_clipboard_body},
    };
    return kBodies;
}

}  // namespace quenlo
