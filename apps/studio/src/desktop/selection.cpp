#include "apps/studio/src/desktop/selection.h"

#include "base/utf.h"

namespace quenlo {

namespace {

using namespace std::chrono_literals;

constexpr auto kModifierWait = 1500ms;
constexpr auto kModifierPoll = 10ms;
constexpr auto kCopyWait = 700ms;
constexpr auto kCopyPoll = 10ms;
constexpr auto kAfterCopy = 40ms;
constexpr int kOccupiedReads = 5;
constexpr auto kOccupiedPause = 20ms;
constexpr auto kBeforePaste = 60ms;

}  // namespace

void send_keys(DesktopIo& io, std::span<const KeyStroke> strokes) { io.send_keys(strokes); }

void wait_for_modifier_release(DesktopIo& io, const DesktopClock& clock) {
    const auto deadline = clock.now() + kModifierWait;
    // One look at the whole keyboard a turn: Ctrl, Alt, Shift and both Windows keys are among its
    // keys, and so is the shortcut's own key. A query per key would cost a round trip each to the
    // display server.
    while (io.any_key_held()) {
        if (clock.now() > deadline) return;
        clock.sleep(kModifierPoll);
    }
}

std::optional<std::string> read_selection(DesktopIo& io, const DesktopClock& clock) {
    wait_for_modifier_release(io, clock);
    std::optional<std::string> saved;
    if (ClipText before = io.read_clipboard_text(); before.kind == ClipText::Kind::text)
        saved = std::move(before.text);
    const std::uint64_t seq = io.clipboard_sequence();
    send_keys(io, kCopyKeys);

    // On X11 the new owner answers a request only with its whole data, so a change it was told of
    // is read at once; the 0.7 s stay the bound of the wait.
    if (const std::optional<bool> changed = io.wait_clipboard_change(seq, kCopyWait)) {
        if (!*changed) return std::nullopt;
    } else {
        const auto deadline = clock.now() + kCopyWait;
        while (io.clipboard_sequence() == seq) {
            if (clock.now() > deadline) return std::nullopt;
            clock.sleep(kCopyPoll);
        }
        clock.sleep(kAfterCopy);
    }

    std::optional<std::string> copied;
    for (int read = 0; read < kOccupiedReads; ++read) {
        ClipText now = io.read_clipboard_text();
        if (now.kind == ClipText::Kind::text) {
            copied = std::move(now.text);
            break;
        }
        if (now.kind == ClipText::Kind::none) break;
        clock.sleep(kOccupiedPause);
    }
    if (saved) io.write_clipboard_text(std::move(*saved));
    if (!copied) return std::nullopt;
    std::string_view trimmed = trim(*copied);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool paste_replacing_selection(DesktopIo& io, const DesktopClock& clock, std::uint64_t front) {
    wait_for_modifier_release(io, clock);
    // The user may have moved on while the keys were held: never delete in another window.
    if (io.foreground_window() != front) return false;
    send_keys(io, kDeleteKeys);
    clock.sleep(kBeforePaste);
    send_keys(io, kPasteKeys);
    return true;
}

}  // namespace quenlo
