// Reading the selection of the program in front, and pasting over it: synthetic copy, delete and
// paste keys, with the clipboard's text saved before the copy and written back afterwards. Every
// operation blocks the calling thread (never the main one) and reports no error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "apps/studio/src/desktop/desktop_env.h"

namespace quenlo {

inline constexpr std::uint16_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12,
                               kVkLeftWin = 0x5B, kVkRightWin = 0x5C, kVkDelete = 0x2E;
inline constexpr std::array<KeyStroke, 4> kCopyKeys = {
    KeyStroke{kVkControl, false}, {0x43, false}, {0x43, true}, {kVkControl, true}};
inline constexpr std::array<KeyStroke, 2> kDeleteKeys = {KeyStroke{kVkDelete, false},
                                                         {kVkDelete, true}};
inline constexpr std::array<KeyStroke, 4> kPasteKeys = {
    KeyStroke{kVkControl, false}, {0x56, false}, {0x56, true}, {kVkControl, true}};

void send_keys(DesktopIo& io, std::span<const KeyStroke> strokes);

// Waits, at most 1.5 s, until every key is up (Ctrl, Alt, Shift and both Windows keys among
// them), looking at the whole keyboard once every 10 ms.
void wait_for_modifier_release(DesktopIo& io, const DesktopClock& clock);

// The selected text, trimmed of Unicode white space; none when the copy changed nothing within
// 0.7 s, the clipboard held no text, stayed occupied or the text was blank. Where `io` is told of
// the change itself, the clipboard is read as soon as it comes; otherwise the sequence is looked
// at every 10 ms and the new owner given 40 ms.
std::optional<std::string> read_selection(DesktopIo& io, const DesktopClock& clock);

// Deletes the selection and pastes the clipboard in its place, but only while `front` is still
// the window in front after the modifier wait; true when the keys were sent.
bool paste_replacing_selection(DesktopIo& io, const DesktopClock& clock, std::uint64_t front);

}  // namespace quenlo
