/*
 * Turns shortcut texts into modifier bits plus one key code and back again, and runs the in-memory
 * hotkey facility for tests on top of that. Parsing splits the text at "+", tries each part as a
 * modifier and then as a key; writing goes through the same key table, so the names it picks can
 * be read back. The test facility compares the parsed values, not the texts, so a shortcut
 * registered under one spelling is found under another.
 */
#include "platform/shell/hotkeys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf.h"
#include "platform/shell/fake_hotkeys.h"

namespace quenlo::platform {

namespace {

// Folds ASCII letters by hand, so the result does not hang on the locale. The sizes are compared
// first because std::equal reads as many characters from `b` as `a` has.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A row of the tables below; `value` is a modifier bit in the modifier tables and a key code in
// the key table.
struct Name {
    std::string_view name;
    std::uint32_t value;
};

constexpr std::array<Name, 10> kModifiers{{
    {"Ctrl", kModCtrl},
    {"Control", kModCtrl},
    {"CmdOrCtrl", kModCtrl},
    {"CommandOrControl", kModCtrl},
    {"Alt", kModAlt},
    {"Option", kModAlt},
    {"Shift", kModShift},
    {"Super", kModSuper},
    {"Win", kModSuper},
    {"Meta", kModSuper},
}};
constexpr std::array<Name, 2> kMoreSuper{{{"Cmd", kModSuper}, {"Command", kModSuper}}};

// The first name of each key is its canonical one.
constexpr std::array<Name, 24> kKeys{{
    {"Space", kKeySpace},
    {"Enter", kKeyEnter},
    {"Return", kKeyEnter},
    {"Tab", kKeyTab},
    {"Escape", kKeyEscape},
    {"Esc", kKeyEscape},
    {"Backspace", kKeyBackspace},
    {"Delete", kKeyDelete},
    {"Del", kKeyDelete},
    {"Insert", kKeyInsert},
    {"Home", kKeyHome},
    {"End", kKeyEnd},
    {"PageUp", kKeyPageUp},
    {"PageDown", kKeyPageDown},
    {"Up", kKeyUp},
    {"Down", kKeyDown},
    {"Left", kKeyLeft},
    {"Right", kKeyRight},
    {"PrintScreen", kKeyPrintScreen},
    {"PrintScr", kKeyPrintScreen},
    {"Pause", kKeyPause},
    {"Plus", kKeyPlus},
    {"ArrowUp", kKeyUp},
    {"ArrowDown", kKeyDown},
}};

// "+" is absent because it separates the parts of a shortcut; that key is written "Plus".
constexpr std::string_view kPunctuation = "-=,./;'[]\\`";

std::optional<std::uint32_t> modifier_of(std::string_view part) {
    for (const auto& m : kModifiers)
        if (same_word(part, m.name)) return m.value;
    for (const auto& m : kMoreSuper)
        if (same_word(part, m.name)) return m.value;
    return std::nullopt;
}

// Expects a part that is not empty, which parse_accelerator sees to. Single characters are settled
// first, so "F" alone is the letter and the function-key branch can count on a second character.
std::optional<std::uint32_t> key_of(std::string_view part) {
    if (part.size() == 1) {
        char c = part[0];
        if (c >= 'a' && c <= 'z') return std::uint32_t(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::uint32_t(c);
        if (kPunctuation.find(c) != std::string_view::npos) return std::uint32_t(c);
        return std::nullopt;
    }
    if ((part[0] == 'F' || part[0] == 'f') && part.size() <= 3) {
        int n = 0;
        for (char c : part.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        // A leading zero is refused, so "F05" names no key. "F12" gives n = 12 and the code kKeyF1
        // + 11.
        if (part[1] == '0' || n < 1 || n > 24) return std::nullopt;
        return kKeyF1 + std::uint32_t(n - 1);
    }
    for (const auto& k : kKeys)
        if (same_word(part, k.name)) return k.value;
    return std::nullopt;
}

// The first row with the code wins, so kKeyEnter comes out as "Enter" and not "Return". The last
// fallback, for a code outside the tables, gives a text that parse_accelerator does not accept.
std::string key_text(std::uint32_t key) {
    if (key >= kKeyF1 && key < kKeyF1 + 24) return fmt::format("F{}", key - kKeyF1 + 1);
    if (key < 0x80) return std::string(1, char(key));
    for (const auto& k : kKeys)
        if (k.value == key) return std::string(k.name);
    return fmt::format("Key{:#x}", key);
}

}  // namespace

Result<Hotkey> parse_accelerator(std::string_view text) {
    Hotkey out;
    bool has_key = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view part = trim(text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        // Catches an empty text as well as a doubled or trailing "+": "Ctrl++" fails here on its
        // second part.
        if (part.empty()) return fail(fmt::format("empty part in shortcut \"{}\"", text));
        // The key has to come last: once it is read, a further part is an error even if it is a
        // modifier, as in "R+Ctrl".
        if (has_key) return fail(fmt::format("more than one key in shortcut \"{}\"", text));
        if (auto mod = modifier_of(part)) {
            // Bits are merged, so naming a modifier twice is harmless: "Ctrl+Control+R" equals
            // "Ctrl+R".
            out.modifiers |= *mod;
        } else if (auto key = key_of(part)) {
            out.key = *key;
            has_key = true;
        } else {
            return fail(fmt::format("unknown key \"{}\" in shortcut \"{}\"", part, text));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!has_key) return fail(fmt::format("no key in shortcut \"{}\"", text));
    return out;
}

// Walks the modifiers in a fixed order, so equal shortcuts give equal texts: "shift+ctrl+r" comes
// back as "Ctrl+Shift+R".
std::string accelerator_text(const Hotkey& hotkey) {
    std::string out;
    for (auto [bit, name] : {std::pair{kModCtrl, "Ctrl"}, std::pair{kModAlt, "Alt"},
                             std::pair{kModShift, "Shift"}, std::pair{kModSuper, "Super"}}) {
        if (hotkey.modifiers & bit) {
            out += name;
            out += '+';
        }
    }
    return out + key_text(hotkey.key);
}

void FakeHotkeys::refuse(std::string_view accelerator) {
    refused_.push_back(parse_accelerator(accelerator).value());
}

// The call is counted even when it fails. The refused list is consulted here alone, so refusing a
// shortcut that is already registered leaves that registration in place.
Status FakeHotkeys::register_hotkey(const Hotkey& hotkey) {
    ++register_calls_;
    if (std::ranges::find(refused_, hotkey) != refused_.end())
        return fail(fmt::format("{} is held by another program", accelerator_text(hotkey)));
    if (std::ranges::find(registered_, hotkey) != registered_.end())
        return fail(fmt::format("{} is registered already", accelerator_text(hotkey)));
    registered_.push_back(hotkey);
    return {};
}

Status FakeHotkeys::unregister_hotkey(const Hotkey& hotkey) {
    ++unregister_calls_;
    auto it = std::ranges::find(registered_, hotkey);
    if (it == registered_.end())
        return fail(fmt::format("{} is not registered", accelerator_text(hotkey)));
    // Erased ahead of the simulated failure, so is_registered gives false even when the caller
    // gets an error.
    registered_.erase(it);
    if (fail_unregister_) return fail("unregister failed");
    return {};
}

bool FakeHotkeys::is_registered(std::string_view accelerator) const {
    auto hotkey = parse_accelerator(accelerator);
    return hotkey && std::ranges::find(registered_, *hotkey) != registered_.end();
}

// The handler receives the value parsed here, not an element of `registered_`, so it may
// unregister the shortcut while it runs. Without a handler a registered shortcut still counts as
// pressed.
bool FakeHotkeys::press(std::string_view accelerator) {
    auto hotkey = parse_accelerator(accelerator);
    if (paused_ || !hotkey || std::ranges::find(registered_, *hotkey) == registered_.end())
        return false;
    if (handler_) {
        handler_(*hotkey, HotkeyState::pressed);
        handler_(*hotkey, HotkeyState::released);
    }
    return true;
}

}  // namespace quenlo::platform
