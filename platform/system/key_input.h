// Synthetic keys, key states and the window in front, on X11 (XTest, XQueryKeymap,
// _NET_ACTIVE_WINDOW). Keys are named by Windows virtual-key codes, as the program's own code names
// them; the codes this module knows are listed in key_input.cpp.
//
// Thread-safety: one connection to the display of $DISPLAY per KeyInput, used under a lock of its
// own, so every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace quenlo::platform {

// One synthetic key event: a virtual-key code, and whether the key goes up.
struct KeyEvent {
    std::uint16_t vk = 0;
    bool up = false;
};

class KeyInput {
  public:
    // Opens a connection of its own; fails without a display or without the XTest extension.
    static Result<std::unique_ptr<KeyInput>> open();
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    // Whether the key is down now (any of its left and right keys); false for an unknown code.
    bool is_down(std::uint16_t vk);
    // Whether any key at all is down: a grabbed shortcut's own key holds the keyboard until it is
    // released.
    bool any_down();
    // Sends the events in order and flushes once. Unknown codes are skipped.
    void send(std::span<const KeyEvent> events);
    // The top-level window in front: _NET_ACTIVE_WINDOW, else the top-level of the input focus;
    // 0 when there is none.
    std::uint64_t foreground_window();

    struct State;

  private:
    explicit KeyInput(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace quenlo::platform
