// Pictures on the clipboard: reading the clipboard's picture as RGBA pixels, and the area
// capture, our own screen-area picker that leaves the chosen part of the screen on the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/dialogs.h"

namespace quenlo::platform {

struct RgbaPicture {
    std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows top to bottom without gaps
    std::uint32_t width = 0, height = 0;
};

// The clipboard's picture, asked for on the main thread through `post` (which must not run the
// work at once on the calling thread: call this from any thread but the main one). Pixels
// without alpha get 255. Errors: "the clipboard holds no picture", or no answer in time.
Result<RgbaPicture> read_clipboard_picture(
    const MainThreadRunner& post, std::chrono::milliseconds time_limit = std::chrono::seconds(10));

// Main thread only. Freezes a picture of the whole screen and shows it full-screen above every
// window, dimmed, with a cross pointer and `hint` as one line at the top, holding the pointer and
// keyboard: a rectangle dragged with the first button goes on the clipboard as a picture at the
// screen's device pixels (on a scaled display, scale × the logical size dragged), Escape (or a
// click without a drag) ends it and leaves the clipboard as it was. Returns once the picker is
// up; an error when there is no display, no screen picture or the input cannot be held.
Status start_area_capture(std::string_view hint = {});

}  // namespace quenlo::platform
