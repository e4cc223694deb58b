/*
 * Draws the tray icon in memory, builds the tray menu's text, and polls the player and engine to
 * keep the tray and the front end up to date. Each turn of the loop asks the callbacks in
 * TrayLoopEnv for the current state, emits events about the reading, and repaints the tray when
 * readiness, activity, theme or language differs from what was last rendered. Pictures go from
 * pixels to a PNG string without an image library. After a quiet spell the loop rests longer, so
 * each turn must be followed by pause, the wait and rested, in that order.
 */
#include "apps/studio/src/desktop/tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/payloads.h"

namespace quenlo {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr int kSize = 32;
constexpr auto kTurn = std::chrono::milliseconds(150);
// Also the count of quiet turns after which the long rests begin. The longest rest is 13 * 150 =
// 1950 ms.
constexpr std::uint64_t kThemeEvery = 13;  // turns between two reads of the theme
// Each bar is four pixels wide with a gap of four, so the first covers columns 2 to 5 and the last
// 26 to 29.
constexpr int kBarLeft[4] = {2, 10, 18, 26};
constexpr int kBarBottom = 27;
// Alpha across a bar's outermost row, then across the row next to it; the fainter corners make the
// ends look round.
constexpr std::uint8_t kEndAlpha[4] = {78, 234, 234, 78};
constexpr std::uint8_t kNextAlpha[4] = {231, 255, 255, 231};

std::uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG and the zlib checksum need: 32 becomes 00 00 00 20 in hex.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data. The empty IEND chunk
// is thus a zero length, its four letters and the checksum AE426082.
void chunk(std::string& out, std::string_view type, std::string_view data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    out += body;
    put32(out, crc32(body));
}

// An RGBA PNG whose zlib stream holds one stored (uncompressed) block: small pictures only.
std::string encode_png(const std::uint8_t* rgba, int width, int height) {
    // The caller's buffer must hold width * height * 4 bytes. Each row gains a filter byte, so 32
    // by 32 pixels give 32 * 129 = 4128 bytes.
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        raw.append(reinterpret_cast<const char*>(rgba + static_cast<std::ptrdiff_t>(y) * width * 4),
                   static_cast<std::size_t>(width) * 4);
    }
    std::string z = {'\x78', '\x01', '\x01'};  // zlib header; a final stored block
    // A stored block gives its length in 16 bits, low byte first, then the complement, so raw may
    // hold at most 65535 bytes. For 4128, or 0x1020, the bytes are 20 10 DF EF.
    const auto len = static_cast<std::uint16_t>(raw.size());
    z.push_back(static_cast<char>(len & 0xFF));
    z.push_back(static_cast<char>(len >> 8));
    z.push_back(static_cast<char>(~len & 0xFF));
    z.push_back(static_cast<char>((~len >> 8) & 0xFF));
    z += raw;
    // Adler-32 covers the raw rows, not the block header. Bytes are read as unsigned, since a
    // signed 0xFF would add -1 instead of 255.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    // Without the explicit length, the first zero byte would end the string after two bytes.
    header +=
        std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

// Bars are darker on a light theme and paler on a dark one. In the ready look only the second bar
// takes the colour that working gives to all four.
Rgb bar_colour(TrayLook look, bool light, int bar) {
    switch (look) {
        case TrayLook::getting_ready:
            return light ? Rgb{107, 102, 93} : Rgb{142, 138, 130};
        case TrayLook::working:
            return light ? Rgb{154, 122, 68} : Rgb{214, 191, 143};
        case TrayLook::ready:
            if (bar == 1) return light ? Rgb{154, 122, 68} : Rgb{214, 191, 143};
            return light ? Rgb{22, 21, 15} : Rgb{243, 239, 230};
    }
    return {0, 0, 0};
}

// Rows count downwards and every bar ends at row 27, so a smaller top is a taller bar: 6 gives 22
// rows, 22 gives 6.
int bar_top(TrayLook look, int bar) {
    static constexpr int kLow[4] = {22, 22, 22, 22};
    static constexpr int kUp[4] = {16, 6, 12, 20};
    return look == TrayLook::getting_ready ? kLow[bar] : kUp[bar];
}

std::string_view look_name(TrayLook look) {
    switch (look) {
        case TrayLook::getting_ready:
            return "getting-ready";
        case TrayLook::working:
            return "working";
        case TrayLook::ready:
            return "ready";
    }
    return "ready";
}

}  // namespace

std::array<std::uint8_t, 32 * 32 * 4> tray_pixels(TrayLook look, bool light) {
    std::array<std::uint8_t, kSize * kSize * 4> px{};
    for (int bar = 0; bar < 4; ++bar) {
        const int top = bar_top(look, bar);
        const Rgb c = bar_colour(look, light, bar);
        for (int y = top; y <= kBarBottom; ++y) {
            for (int i = 0; i < 4; ++i) {
                std::uint8_t alpha = 255;
                if (y == top || y == kBarBottom)
                    alpha = kEndAlpha[i];
                else if (y == top + 1 || y == kBarBottom - 1)
                    alpha = kNextAlpha[i];
                // Four bytes per pixel, row by row: in the ready look the second bar starts at (6
                // * 32 + 10) * 4 = 808.
                std::uint8_t* p =
                    &px[(static_cast<std::size_t>(y) * kSize + kBarLeft[bar] + i) * 4];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = alpha;
            }
        }
    }
    return px;
}

std::string tray_picture(TrayLook look, bool light) {
    const auto px = tray_pixels(look, light);
    return encode_png(px.data(), kSize, kSize);
}

// The key names both inputs that decide the pixels, so different pictures never share one. Getting
// ready on a dark theme gives tray-getting-ready-dark.
std::string tray_picture_key(TrayLook look, bool light) {
    return fmt::format("tray-{}-{}", look_name(look), light ? "light" : "dark");
}

std::string action_label(const Translate& translate, ShortcutAction action,
                         std::string_view accelerator) {
    std::string_view label;
    switch (action) {
        case ShortcutAction::read:
            label = "Read selected text";
            break;
        case ShortcutAction::stop:
            label = "Stop reading";
            break;
        case ShortcutAction::clip:
            label = "Copy selected text as a voice clip";
            break;
        case ShortcutAction::screen:
            label = "Read text on the screen";
            break;
    }
    return fmt::format("{}\t{}", translate(label), accelerator);
}

// The four accelerators share one type, so swapped arguments would still compile. Action ids come
// from the word table that refresh_tray_labels also uses, which lets it address the same entries.
std::array<TrayEntry, 7> tray_menu(const Translate& translate, const std::string& read,
                                   const std::string& screen, const std::string& clip,
                                   const std::string& stop) {
    const auto entry = [&](ShortcutAction action, const std::string& accelerator) {
        return TrayEntry{std::string(kShortcutActionWords.word(action)),
                         action_label(translate, action, accelerator)};
    };
    return {TrayEntry{"open", translate("Open Tallowby")},
            entry(ShortcutAction::read, read),
            entry(ShortcutAction::screen, screen),
            entry(ShortcutAction::clip, clip),
            entry(ShortcutAction::stop, stop),
            {"", ""},
            {"quit", translate("Quit Tallowby")}};
}

void refresh_tray_labels(AppState& state, const Translate& translate) {
    state.tray_wake.ring();  // the tooltip follows a new language at the next turn
    // Settings are locked before the tray items and both stay locked to the end. Code that needs
    // both must keep this order, or two threads could deadlock.
    auto settings = state.settings.lock();
    auto items = state.tray_items.lock();
    if (!*items || !(*items)->tray) return;
    TrayFacility& tray = *(*items)->tray;
    for (const auto& [action, word] : kShortcutActionWords.rows)
        tray.set_item_text(std::string(word),
                           action_label(translate, action, settings->shortcut(action)));
    tray.set_item_text("open", translate("Open Tallowby"));
    tray.set_item_text("quit", translate("Quit Tallowby"));
}

TrayStatusLoop::TrayStatusLoop(TrayLoopEnv env) : env_(std::move(env)) {
    // turn() reads the theme only when n_ is a multiple of 13, so the first picture needs a value
    // now.
    light_ = env_.light_theme();
}

void TrayStatusLoop::turn() {
    ++n_;
    if (n_ % kThemeEvery == 0) light_ = env_.light_theme();

    const std::optional<PlayStatus> status = env_.player_status();
    // Read after the status: when the status is absent, the end of the job it last showed is
    // already written. Told before "reading", so that the front end knows how a reading ended by
    // the time it learns that it did.
    if (env_.player_end) {
        // The count tells one end from the next, so an end that is read again on later turns is
        // emitted once.
        if (const auto end = env_.player_end(); end && end->count != ends_told_) {
            std::string payload;
            write_reading_end_json(payload, *end);
            env_.events->emit(event::kReadingEnd, payload);
            ends_told_ = end->count;
        }
    }
    if (!status) {
        // Sent once, when a reading gives way to none; further turns without a status emit nothing
        // here.
        if (emitted_any_) {
            env_.events->emit(event::kReading, "null");
            emitted_any_ = false;
            quiet_turns_ = 0;
        }
    } else if (!emitted_any_ || status != last_status_) {
        std::string payload;
        write_play_status_json(payload, status);
        env_.events->emit(event::kReading, payload);
        emitted_any_ = true;
    }
    last_status_ = status;

    const bool ready = env_.engine_ready();
    const bool speaking = env_.player_speaking();
    const bool busy = speaking || env_.clip_busy();
    const std::string language = env_.language();
    if (status || busy) quiet_turns_ = 0;
    // Nothing rendered has changed, so the tray is left alone. Only such turns with no reading and
    // no work count towards the longer rests.
    if (rendered_ && rendered_->ready == ready && rendered_->busy == busy &&
        rendered_->light == light_ && rendered_->language == language) {
        if (!status && !busy) ++quiet_turns_;
        return;
    }
    quiet_turns_ = 0;

    env_.events->emit(event::kSpeaking, speaking ? "true" : "false");
    if (auto tray = env_.tray()) {
        TrayLook look = TrayLook::ready;
        std::string tooltip;
        if (!ready) {
            look = TrayLook::getting_ready;
            tooltip = env_.translate("Tallowby: getting ready\u2026");
        } else if (busy) {
            look = TrayLook::working;
            tooltip = env_.translate("Tallowby: working\u2026");
        } else {
            tooltip = env_.translate(
                fmt::format("Tallowby: select text, press {}", env_.read_accelerator()));
        }
        tray->set_picture(tray_picture_key(look, light_), tray_picture(look, light_));
        tray->set_tooltip(tooltip);
    }
    rendered_ = Rendered{ready, busy, light_, language};
}

std::chrono::milliseconds TrayStatusLoop::pause() const {
    // Past the limit, the rest ends on a turn that reads the theme. With n_ at 20, 20 % 13 is 7,
    // so it lasts 6 turns, or 900 ms.
    if (quiet_turns_ < kThemeEvery) return kTurn;
    // To the next turn whose number is a multiple of 13.
    return kTurn * static_cast<int>(kThemeEvery - n_ % kThemeEvery);
}

// Keeps n_ in step with time slept. pause() must still give the length just waited, so it is
// called before n_ or quiet_turns_ changes. The last turn is left to the increment in turn(): from
// 20, a full rest adds 5 and the next turn is 26, while waking after 400 ms adds 2.
void TrayStatusLoop::rested(std::chrono::milliseconds slept, bool woken) {
    // Whole turns passed, short of the one that ends the rest.
    const std::uint64_t longest = static_cast<std::uint64_t>(pause() / kTurn) - 1;
    n_ += woken ? std::min(static_cast<std::uint64_t>(slept / kTurn), longest) : longest;
    if (woken) quiet_turns_ = 0;
}

void tray_status_loop(TrayLoopEnv env) {
    // Taken before env is moved into the loop, which would leave nothing dependable to read. The
    // fallback can't be woken early, so it returns false.
    auto wait = env.wait ? env.wait : [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return false;
    };
    TrayStatusLoop loop(std::move(env));
    while (true) {
        loop.turn();
        const auto pause = loop.pause();
        const auto start = std::chrono::steady_clock::now();
        const bool woken = wait(pause);
        loop.rested(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start),
                    woken);
    }
}

}  // namespace quenlo
