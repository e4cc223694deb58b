#include "apps/studio/src/documents/capture.h"

#include "platform/shell/pictures.h"

namespace quenlo {

Result<ClipboardPicture> read_clipboard_picture(const platform::MainThreadRunner& post) {
    auto picture = platform::read_clipboard_picture(post);
    if (!picture) return std::unexpected(std::move(picture.error()));
    return ClipboardPicture{std::move(picture->pixels), picture->width, picture->height};
}

Status start_screen_capture(const platform::MainThreadRunner& post_sync, std::string_view hint) {
    Status started = fail("the picker did not run");
    post_sync([&] { started = platform::start_area_capture(hint); });
    if (!started)
        return std::unexpected(
            std::move(started.error()).context("Windows' snipping tool didn't open."));
    return {};
}

}  // namespace quenlo
