// System-wide keyboard shortcuts: the accelerator texts the program understands, and the
// facility that registers a shortcut with the system and reports its presses.
//
// Accelerator syntax: parts joined by "+", white space around a part ignored, names compared
// without regard to ASCII letter case. Modifiers: "Ctrl"/"Control", "Alt"/"Option", "Shift",
// "Super"/"Win"/"Meta"/"Cmd"/"Command", and "CmdOrCtrl"/"CommandOrControl" (Ctrl here). Exactly
// one key, the last part: a letter, a digit, "F1".."F24", one of the named keys below, or one of
// the characters - = , . / ; ' [ ] \ ` ("Plus" for +).
//
// Thread-safety: parse_accelerator is pure. A GlobalHotkeys is used from one thread at a time
// (the program's main thread); its handler runs on the thread the implementation names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenlo::platform {

// Modifier bits of a Hotkey.
inline constexpr std::uint32_t kModShift = 1U << 0;
inline constexpr std::uint32_t kModCtrl = 1U << 1;
inline constexpr std::uint32_t kModAlt = 1U << 2;
inline constexpr std::uint32_t kModSuper = 1U << 3;

// Key codes of a Hotkey: a letter is its upper-case ASCII code, a digit or punctuation key its
// ASCII code; the other keys take the codes below.
enum HotkeyKey : std::uint32_t {
    kKeyF1 = 0x10001,  // F1 .. F24 follow one another: kKeyF1 + (n - 1)
    kKeySpace = 0x10100,
    kKeyEnter,
    kKeyTab,
    kKeyEscape,
    kKeyBackspace,
    kKeyDelete,
    kKeyInsert,
    kKeyHome,
    kKeyEnd,
    kKeyPageUp,
    kKeyPageDown,
    kKeyUp,
    kKeyDown,
    kKeyLeft,
    kKeyRight,
    kKeyPrintScreen,
    kKeyPause,
    kKeyPlus,
};

// A shortcut: a modifier set and one key. Two accelerator texts that name the same keys give
// equal values ("ctrl + alt + r" and "Alt+Ctrl+R").
struct Hotkey {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    bool operator==(const Hotkey&) const = default;
};

enum class HotkeyState { pressed, released };

// The shortcut an accelerator names, or an error saying why the text is none.
Result<Hotkey> parse_accelerator(std::string_view text);
// The canonical accelerator text of a shortcut: "Ctrl+Alt+Shift+Super+Key" in that order.
std::string accelerator_text(const Hotkey& hotkey);

// The facility: registers shortcuts with the system for as long as it lives, and hands each
// press and release of a registered one to the handler it was made with.
class GlobalHotkeys {
  public:
    using Handler = std::function<void(const Hotkey&, HotkeyState)>;

    virtual ~GlobalHotkeys() = default;

    // The facility's reading of an accelerator text (parse_accelerator unless it knows better).
    virtual Result<Hotkey> parse(std::string_view accelerator) const {
        return parse_accelerator(accelerator);
    }
    // Fails when the system refuses, for instance because another program holds the shortcut.
    virtual Status register_hotkey(const Hotkey& hotkey) = 0;
    // Fails for a shortcut this facility has not registered.
    virtual Status unregister_hotkey(const Hotkey& hotkey) = 0;
    // While paused the registered shortcuts are let go, so their keys reach the window that has
    // the focus (a field where a new shortcut is pressed), and none is reported; resuming takes
    // them again. Registering and unregistering go on as usual meanwhile: a registration is
    // still checked with the system, and held from the resume on.
    virtual void set_paused(bool paused) = 0;
};

}  // namespace quenlo::platform
