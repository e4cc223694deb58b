/*
 * Retries taking the clipboard, returning at the first success.
 */
#include "platform/system/clipboard.h"

#include <thread>
#include <utility>

namespace quenlo {

Status open_clipboard(Clipboard& clipboard, int tries, std::chrono::milliseconds wait) {
    Status opened;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Sleeps only between attempts: three tries wait twice, with no wait after the last.
        if (attempt > 0) std::this_thread::sleep_for(wait);
        opened = clipboard.open();
        if (opened) return opened;
    }
    return std::unexpected(std::move(opened.error()).context("open the clipboard"));
}

}  // namespace quenlo
