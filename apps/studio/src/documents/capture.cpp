/*
 * Passes clipboard reads and area captures to the platform layer through the caller's main-thread
 * runner.
 */
#include "apps/studio/src/documents/capture.h"

#include "platform/shell/pictures.h"

namespace quenlo {

Result<ClipboardPicture> read_clipboard_picture(const platform::MainThreadRunner& post) {
    ASSIGN_OR_RETURN(auto picture, platform::read_clipboard_picture(post));
    return ClipboardPicture{std::move(picture.pixels), picture.width, picture.height};
}

Status start_screen_capture(const platform::MainThreadRunner& post_sync, std::string_view hint) {
    // Stays the result if `post_sync` returns without running the job.
    Status started = fail("the picker did not run");
    // The job writes to this frame's `started` by reference, so the runner must finish it before
    // returning.
    post_sync([&] { started = platform::start_area_capture(hint); });
    RETURN_IF_ERROR(started, "Windows' snipping tool didn't open.");
    return {};
}

}  // namespace quenlo
