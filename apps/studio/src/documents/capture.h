// The screen and clipboard pictures the document command and the screen-reading thread use: the
// clipboard's picture as RGBA pixels, and the start of the screen-area picker.
#pragma once

#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "base/error.h"
#include "platform/shell/dialogs.h"

namespace quenlo {

// The clipboard's picture, read on the main thread through `post` (App::post); call it from any
// thread but the main one. Its error says why there is none.
Result<ClipboardPicture> read_clipboard_picture(const platform::MainThreadRunner& post);

// Starts the screen-area picker through `post_sync` (App::post_sync) and returns once it is up;
// the chosen area then arrives on the clipboard as a picture, Escape leaves the clipboard alone.
// The picker shows `hint` as its one line of help. "Windows' snipping tool didn't open." over the
// reason when no picker can be shown.
Status start_screen_capture(const platform::MainThreadRunner& post_sync, std::string_view hint);

}  // namespace quenlo
