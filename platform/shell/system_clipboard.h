// The system clipboard through GTK: text read and written, a picture read as RGBA pixels, files put
// on it as "text/uri-list" and "x-special/gnome-copied-files", and a counter that rises whenever
// the CLIPBOARD selection changes owner.
//
// Thread-safety: made on the main thread, which runs the GTK loop. Every other member may be called
// from any thread. Reads are asynchronous requests on the main loop (never GTK's wait_for_* calls,
// whose nested loop would run other handlers); a thread other than the main one waits for the
// answer at most `kAnswerWait`, and an owner that never answers counts as occupied. Called on the
// main thread itself, a read cannot wait and gives occupied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/system/clipboard.h"

namespace quenlo::platform {

inline constexpr std::chrono::milliseconds kAnswerWait{500};

struct ClipboardText {
    enum class Kind { text, occupied, none };  // none: empty, not text, or not convertible
    Kind kind = Kind::none;
    std::string text;
};

// 8-bit RGBA rows, top to bottom, without gaps.
struct ClipboardPicture {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

class SystemClipboard final : public Clipboard {
  public:
    SystemClipboard();
    ~SystemClipboard() override;

    // Rises by one on each change of the clipboard's owner.
    std::uint64_t sequence() const;
    // Waits at most `within` until sequence() differs from `seen`; true when it does. The change
    // comes with the X server's selection-owner event (XFixes), on the main loop after the loop
    // has taken in the old owner's loss of the clipboard, so a read that follows asks the new
    // owner. On the main thread it cannot wait and only looks.
    bool wait_change(std::uint64_t seen, std::chrono::milliseconds within) const;
    ClipboardText read_text();
    // The text alone, as UTF-8; waits until the main loop has taken it.
    Status write_text(std::string text);
    std::optional<ClipboardPicture> read_picture();

    // Clipboard: the clipboard needs no opening; set_files owns it once the main loop has run it.
    Status open() override { return {}; }
    Status empty() override { return {}; }
    Status set_files(std::span<const std::filesystem::path> files) override;
    void close() override {}

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quenlo::platform
