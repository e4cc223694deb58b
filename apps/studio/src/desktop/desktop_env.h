// What the desktop actions reach of the system, as interfaces of their own: key states and
// synthetic keys, the clipboard, the window in front, the clock, and thread starts. The program
// fills them from platform/ at setup; tests fill them with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quenlo {

// One synthetic key event: a Windows virtual-key code and whether the key goes up.
struct KeyStroke {
    std::uint16_t vk = 0;
    bool up = false;
    bool operator==(const KeyStroke&) const = default;
};

struct ClipText {
    enum class Kind { text, occupied, none };
    Kind kind = Kind::none;
    std::string text;
};

// 8-bit RGBA rows, top to bottom, without gaps.
struct Picture {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class DesktopIo {
  public:
    virtual ~DesktopIo() = default;
    // Any key at all (the modifiers among them): a grabbed shortcut's own key holds the keyboard
    // until it goes up.
    virtual bool any_key_held() = 0;
    virtual void send_keys(std::span<const KeyStroke> strokes) = 0;
    // Rises whenever the clipboard's content changes.
    virtual std::uint64_t clipboard_sequence() = 0;
    // Waits at most `within` for clipboard_sequence() to differ from `seq` and tells whether it
    // did, told by the change itself, its new owner then ready to be read at once. None: there is
    // no such wait, and read_selection looks at the sequence in turns and lets the owner settle.
    virtual std::optional<bool> wait_clipboard_change(std::uint64_t seq,
                                                      std::chrono::milliseconds within) {
        (void)seq;
        (void)within;
        return std::nullopt;
    }
    virtual ClipText read_clipboard_text() = 0;
    virtual void write_clipboard_text(std::string text) = 0;
    virtual std::optional<Picture> read_clipboard_picture() = 0;
    // 0: none.
    virtual std::uint64_t foreground_window() = 0;
};

struct DesktopClock {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

}  // namespace quenlo
