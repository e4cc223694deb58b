// Opening a document and reading the text of the clipboard's picture.
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/documents/document_commands.h"

namespace quenlo {

CommandAnswer open_document_body(const CommandEnv& env, CommandArgs& args) {
    return open_document(env.app, env.open_dialog, optional_text_arg(args, 0), {},
                         optional_text_arg(args, 1));
}

CommandAnswer ocr_clipboard_body(const CommandEnv& env, CommandArgs&) {
    return ocr_clipboard(env.app, env.clipboard_picture);
}

}  // namespace quenlo
