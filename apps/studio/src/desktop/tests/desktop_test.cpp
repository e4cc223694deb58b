// The desktop's rules over fakes of the system: the selection reader against a scripted clipboard
// and keyboard on a fake clock, the badge's generations, the tray loop's turns and pictures, the
// shortcuts over the fake hotkey facility, and the action threads' outcomes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include <deque>
#include <map>
#include <mutex>

#include "apps/studio/src/commands/shortcuts.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/desktop/actions.h"
#include "apps/studio/src/desktop/badge.h"
#include "apps/studio/src/desktop/selection.h"
#include "apps/studio/src/desktop/shortcuts.h"
#include "apps/studio/src/desktop/tray.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/shell/fake_hotkeys.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when slept on.
struct FakeTime {
    Clock::time_point t{};
    std::mutex mu;
    std::function<void(Clock::time_point)> on_sleep;  // called after each sleep
    DesktopClock clock() {
        // Reading and advancing the time share one mutex, so a clock handed to several threads
        // does not tear `t`.
        return {[this] {
                    std::lock_guard lock(mu);
                    return t;
                },
                [this](std::chrono::milliseconds d) {
                    Clock::time_point now;
                    {
                        std::lock_guard lock(mu);
                        t += d;
                        now = t;
                    }
                    // The hook runs after the lock is released, so it may read the clock itself;
                    // under the lock, a hook calling `now()` would lock the same mutex twice. It
                    // runs on the sleeping thread, which lets a test change the world exactly
                    // between two polls.
                    if (on_sleep) on_sleep(now);
                }};
    }
    std::chrono::milliseconds elapsed() {
        // `t` starts at the clock's epoch, so this is the sum of all sleeps so far, unless a test
        // has set `t` itself.
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    }
};

// The system as the selection reader sees it: a program in front with a selection that a copy
// puts on the clipboard, keys held until a time, and an owner that may stay occupied.
struct FakeIo final : DesktopIo {
    std::optional<std::string> selection;  // none: the copy changes nothing
    std::optional<std::string> clipboard;  // text on the clipboard; none: a picture or nothing
    std::optional<Picture> picture;
    std::uint64_t seq = 7;
    int occupied_reads = 0;  // reads after the copy that answer occupied
    // Set by the copy keys. It keeps `occupied_reads` from touching the reader's first read, the
    // one that saves the old text before the copy.
    bool copied = false;
    // Each key counts as down while the clock is before its time and as up from that time on.
    std::map<std::uint16_t, Clock::time_point> held_until;
    FakeTime* time = nullptr;
    std::vector<KeyStroke> sent;
    std::vector<std::string> written;
    std::uint64_t front = 11;
    std::vector<std::uint64_t> fronts;  // answers of foreground_window in turn, then `front`

    int keyboard_queries = 0;
    bool any_key_held() override {
        ++keyboard_queries;
        // One held key is enough, as for the real query over the whole keyboard; `time` is needed
        // only once a key is listed here.
        for (auto& [vk, until] : held_until)
            if (time->t < until) return true;
        return false;
    }
    void send_keys(std::span<const KeyStroke> strokes) override {
        // Every stroke is recorded, but only the exact copy sequence, sent in one call, acts on
        // the clipboard. Without a selection it leaves `seq` alone, which is how the reader learns
        // that nothing was selected. Delete and paste keys have no effect beyond the record.
        sent.insert(sent.end(), strokes.begin(), strokes.end());
        if (std::vector<KeyStroke>(strokes.begin(), strokes.end()) ==
                std::vector<KeyStroke>(kCopyKeys.begin(), kCopyKeys.end()) &&
            selection) {
            clipboard = *selection;
            picture.reset();
            copied = true;
            ++seq;
        }
    }
    std::uint64_t clipboard_sequence() override { return seq; }
    // With `tells_changes`, the wait of an X11 clipboard: a change there is told at once, else
    // the whole bound passes.
    bool tells_changes = false;
    std::vector<std::chrono::milliseconds> waits;
    std::optional<bool> wait_clipboard_change(std::uint64_t seen,
                                              std::chrono::milliseconds within) override {
        // No answer sends the reader to its polling branch, so the same fake covers both ways of
        // waiting.
        if (!tells_changes) return std::nullopt;
        waits.push_back(within);
        // The copy has already moved `seq` when the reader starts to wait, so a change is told
        // without any time passing. Without one the whole bound is slept, 700 ms for
        // `read_selection`.
        if (seq != seen) return true;
        time->clock().sleep(within);
        return false;
    }
    ClipText read_clipboard_text() override {
        // Occupied comes before the look at the text: the owner refuses `occupied_reads` times,
        // then answers normally.
        if (copied && occupied_reads > 0) {
            --occupied_reads;
            return {ClipText::Kind::occupied, {}};
        }
        if (!clipboard) return {ClipText::Kind::none, {}};
        return {ClipText::Kind::text, *clipboard};
    }
    void write_clipboard_text(std::string text) override {
        // Text replaces a picture and counts as a change, as on a real clipboard. `written` keeps
        // what was put back, so a test can tell restored text from text that was never touched.
        written.push_back(text);
        clipboard = std::move(text);
        picture.reset();
        ++seq;
    }
    std::optional<Picture> read_clipboard_picture() override { return picture; }
    std::uint64_t foreground_window() override {
        if (fronts.empty()) return front;
        auto f = fronts.front();
        fronts.erase(fronts.begin());
        return f;
    }
};

// The reader over the fake system. `io_` and the clock passed to the reader must share `time_`, or
// held keys would never come up while the modifier wait sleeps.
class Selection : public testing::Test {
  protected:
    void SetUp() override { io_.time = &time_; }
    FakeTime time_;
    FakeIo io_;
};

TEST_F(Selection, TrimmedTextAndTheOldClipboardBack) {
    io_.clipboard = "before";
    io_.selection = "  two words \n";
    // The copy moves `seq` from 7 to 8 before the first look, so the polling loop ends at once and
    // only the 40 ms pause for the new owner is slept.
    EXPECT_EQ(read_selection(io_, time_.clock()), "two words");
    EXPECT_EQ(io_.clipboard, "before");
    EXPECT_EQ(io_.sent, std::vector<KeyStroke>(kCopyKeys.begin(), kCopyKeys.end()));
}

TEST_F(Selection, NoSelectionGivesNoneAfterTheWaitAndLeavesTheClipboard) {
    io_.clipboard = "before";
    // The reader polls every 10 ms and gives up once the time is past the deadline, not on it: at
    // 700 ms it sleeps once more and it returns at 710 ms. It returns before the restoring step,
    // which is why nothing is written.
    EXPECT_EQ(read_selection(io_, time_.clock()), std::nullopt);
    EXPECT_GE(time_.elapsed(), 700ms);
    EXPECT_LE(time_.elapsed(), 720ms);
    EXPECT_TRUE(io_.written.empty());
    EXPECT_EQ(io_.clipboard, "before");
}

// Told of the change itself, the reader reads the new owner at once, without the pause of the
// polling, and the 0.7 s stay the bound of the wait.
TEST_F(Selection, ToldOfTheChangeItReadsAtOnce) {
    io_.tells_changes = true;
    io_.clipboard = "before";
    io_.selection = " words ";
    EXPECT_EQ(read_selection(io_, time_.clock()), "words");
    // Zero time shows that both the polling and the 40 ms pause are skipped when the change is
    // told directly.
    EXPECT_EQ(time_.elapsed(), 0ms);
    EXPECT_EQ(io_.waits, std::vector<std::chrono::milliseconds>{700ms});
    EXPECT_EQ(io_.clipboard, "before");

    // The second half shares `time_`, which still stands at 0, so the 700 ms measured below belong
    // to this wait alone.
    FakeIo none;
    none.time = &time_;
    none.tells_changes = true;
    none.clipboard = "kept";
    EXPECT_EQ(read_selection(none, time_.clock()), std::nullopt);
    EXPECT_EQ(time_.elapsed(), 700ms);
    EXPECT_TRUE(none.written.empty());
    EXPECT_EQ(none.clipboard, "kept");
}

TEST_F(Selection, BlanksAPictureAndAnOccupiedOwner) {
    {  // blanks only: none, and the saved text goes back
        FakeIo io;
        io.time = &time_;
        io.clipboard = "saved";
        // The no-break space is there because the trimming goes by Unicode white space, not just
        // ASCII blanks. The saved text is written back before the blank test, so even a useless
        // copy leaves the user's clipboard as it was.
        io.selection = " \t\u00a0\n";
        EXPECT_EQ(read_selection(io, time_.clock()), std::nullopt);
        EXPECT_EQ(io.written, std::vector<std::string>{"saved"});
    }
    {  // a picture is not saved: the copied selection stays on the clipboard
        FakeIo io;
        io.time = &time_;
        io.picture = Picture{{1, 2, 3, 4}, 1, 1};
        io.selection = "words";
        // The first read finds no text, so there is nothing saved to write back, and the picture
        // is gone once the copy has replaced it.
        EXPECT_EQ(read_selection(io, time_.clock()), "words");
        EXPECT_TRUE(io.written.empty());
        EXPECT_EQ(io.clipboard, "words");
    }
    {  // occupied four times: the fifth read succeeds
        FakeIo io;
        io.time = &time_;
        io.selection = "late";
        // The reader makes five reads with 20 ms after each occupied one: four fail and the fifth
        // gets the text.
        io.occupied_reads = 4;
        EXPECT_EQ(read_selection(io, time_.clock()), "late");
    }
    {  // occupied five times: none, but the saved text is written back
        FakeIo io;
        io.time = &time_;
        io.clipboard = "saved";
        io.selection = "never read";
        // One more refusal uses up all five reads. The write back does not depend on a successful
        // read, so "saved" still returns.
        io.occupied_reads = 5;
        EXPECT_EQ(read_selection(io, time_.clock()), std::nullopt);
        EXPECT_EQ(io.written, std::vector<std::string>{"saved"});
    }
}

// The copy has to wait for the shortcut's own keys, because a held Alt or Shift would turn the
// synthetic Ctrl+C into another combination. The wait is bounded, so a stuck key delays the copy
// but does not prevent it.
TEST_F(Selection, KeysOfTheShortcutHoldTheCopyBackAtMostOneAndAHalfSeconds) {
    io_.selection = "x";
    io_.held_until[kVkControl] = Clock::time_point{} + 300ms;
    io_.held_until[0x52] = Clock::time_point{} + 500ms;  // the shortcut's own key
    std::optional<Clock::time_point> copied_at;
    time_.on_sleep = [&](Clock::time_point) {
        // The hook first sees the sent keys at the next sleep, not at the moment of sending. With
        // the last key up at 500 ms, the next sleep is the 40 ms pause, so 540 ms is recorded; the
        // test asks only for 500 ms or more.
        if (!copied_at && !io_.sent.empty()) copied_at = time_.t;
    };
    EXPECT_EQ(read_selection(io_, time_.clock()), "x");
    ASSERT_TRUE(copied_at);
    EXPECT_GE(*copied_at - Clock::time_point{}, 500ms);

    FakeIo stuck;
    stuck.time = &time_;
    stuck.selection = "y";
    // The clock goes back to zero and the old hook is dropped, so the bounds below measure this
    // read alone.
    time_.t = {};
    time_.on_sleep = {};
    stuck.held_until[kVkMenu] = Clock::time_point{} + 1h;
    // Alt stays down for an hour of fake time. The modifier wait gives up at 1510 ms, the first
    // poll past its 1500 ms deadline, and the copy with its 40 ms pause ends at 1550 ms.
    EXPECT_EQ(read_selection(stuck, time_.clock()), "y");
    EXPECT_GE(time_.elapsed(), 1500ms);
    EXPECT_LT(time_.elapsed(), 1500ms + 800ms);
}

// Each turn of the modifier wait asks the keyboard once, whatever key it waits for.
TEST_F(Selection, TheModifierWaitLooksAtTheKeyboardOnceATurn) {
    // With no key held, the first look ends the wait, so it costs one query and no sleep.
    wait_for_modifier_release(io_, time_.clock());
    EXPECT_EQ(io_.keyboard_queries, 1);
    FakeIo held;
    held.time = &time_;
    // The time is taken relative to `time_.t`, so the count of turns below does not depend on
    // where the clock stands.
    held.held_until[kVkControl] = time_.t + 25ms;
    wait_for_modifier_release(held, time_.clock());
    EXPECT_EQ(held.keyboard_queries, 4);  // down at 0, 10 and 20 ms, up at 30 ms
}

TEST_F(Selection, PasteDeletesThenPastesOnlyInTheSameWindow) {
    // 11 is the window `io_` reports as being in front, so both sequences go out. They are
    // compared as one list because the order matters: the selection is deleted before the paste.
    EXPECT_TRUE(paste_replacing_selection(io_, time_.clock(), 11));
    std::vector<KeyStroke> want(kDeleteKeys.begin(), kDeleteKeys.end());
    want.insert(want.end(), kPasteKeys.begin(), kPasteKeys.end());
    EXPECT_EQ(io_.sent, want);
    EXPECT_EQ(kDeleteKeys.size(), 2u);
    // Down first, then up; reversed, the key would be left held.
    EXPECT_FALSE(kDeleteKeys[0].up);
    EXPECT_TRUE(kDeleteKeys[1].up);

    FakeIo moved;
    moved.time = &time_;
    moved.front = 12;  // another window came to the front during the modifier wait
    // The window is asked for after the modifier wait and before the first key. With 12 in front
    // instead of 11, not even the delete may go out, since it would erase text in the wrong
    // program.
    EXPECT_FALSE(paste_replacing_selection(moved, time_.clock(), 11));
    EXPECT_TRUE(moved.sent.empty());
}

// --- badge ---------------------------------------------------------------------------------------

struct FakeBadge final : BadgeWindow {
    std::mutex mu;
    std::vector<std::string> calls;
    std::pair<double, double> at{300, 200};
    double scale = 1;
    void log(std::string s) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(s));
    }
    void run_script(std::string script) override { log(script); }
    void show() override { log("show"); }
    void hide() override { log("hide"); }
    void move_to(int x, int y) override { log(fmt::format("move {} {}", x, y)); }
    std::optional<std::pair<double, double>> pointer() override { return at; }
    std::optional<double> scale_factor() override { return scale; }
    int count(const std::string& s) {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(calls.begin(), calls.end(), s));
    }
};

// Everything a badge needs, under the test's control. Threads are collected instead of started, so
// a test decides when and in which order they run, and their loops then run on the test's own
// thread over fake time.
struct BadgeRig {
    FakeBadge window;
    FakeTime time;
    bool speaking = false;
    std::optional<PlayStatus> status;
    std::vector<std::function<void()>> threads;  // run by the test
    BadgeEnv env() {
        // The environment points into the rig and its lambdas read the rig's fields when called.
        // The rig must therefore outlive every environment and collected thread, and a field
        // changed during a loop is seen at the loop's next look.
        BadgeEnv e;
        e.window = &window;
        e.player_is_speaking = [this] { return speaking; };
        e.player_status = [this] { return status; };
        e.clock = time.clock();
        e.start_thread = [this](std::function<void()> f) { threads.push_back(std::move(f)); };
        return e;
    }
};

TEST(Badge, PlacedAtThePointerWithTheScaledOffset) {
    struct Case {
        double scale;
        const char* move;
    };
    // The offset of 14 by 16 grows with the scale and is added to the pointer at 300, 200. At
    // scale 2 that is 28 by 32, giving 328, 232; at 1.5 it is 21 by 24, giving 321, 224.
    for (Case c : {Case{1, "move 314 216"}, Case{2, "move 328 232"}, Case{1.5, "move 321 224"}}) {
        FakeBadge w;
        w.scale = c.scale;
        place_badge(w);
        EXPECT_EQ(w.calls, std::vector<std::string>{c.move}) << c.scale;
    }
    FakeBadge nan;
    // A pointer position that is not a number must still give a valid integer: x becomes 0. For y,
    // -0.5 + 16 is 15.5, which rounds to 16.
    nan.at = {std::nan(""), -0.5};
    place_badge(nan);
    EXPECT_EQ(nan.calls, std::vector<std::string>{"move 0 16"});
}

TEST(Badge, WorkingThenSpeakingThenHiddenWhenTheReadingEnds) {
    BadgeRig rig;
    BadgeEnv env = rig.env();
    int turn = 0;
    // Each sleep of the badge's loop is one turn. Speech begins at turn 3, the status says started
    // at turn 4 and speech ends at turn 8, so the loop passes through working, speaking and the
    // end.
    rig.time.on_sleep = [&](Clock::time_point) {
        ++turn;
        if (turn == 3) rig.speaking = true;
        if (turn == 4) rig.status = PlayStatus{.id = 1, .started = true};
        if (turn == 8) rig.speaking = false;
    };
    show_badge(env, true);
    ASSERT_EQ(rig.threads.size(), 1u);
    EXPECT_TRUE(rig.window.calls.empty()) << "the badge's thread puts the window up";
    rig.threads[0]();
    ASSERT_GE(rig.window.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(rig.window.calls.begin(), rig.window.calls.begin() + 3),
              (std::vector<std::string>{badge_state_script("working"), "move 314 216", "show"}));
    // Exactly one, although speech lasts several turns: the script runs on the change of state and
    // not at every look.
    EXPECT_EQ(rig.window.count(badge_state_script("speaking")), 1);
    EXPECT_EQ(rig.window.calls.back(), "hide");
    // The loop ends at the look right after the eighth sleep, without sleeping again once the
    // reading is over.
    EXPECT_EQ(turn, 8);
}

TEST(Badge, AReadingThatNeverStartsHidesAfterSixtySeconds) {
    BadgeRig rig;
    BadgeEnv env = rig.env();
    show_badge(env, true);
    rig.threads[0]();
    // Neither speech nor a status ever comes. The two bounds together say that the badge waits out
    // the full minute and hides less than 50 ms after it.
    EXPECT_GT(rig.time.elapsed(), 60s);
    EXPECT_LT(rig.time.elapsed(), 60s + 50ms);
    EXPECT_EQ(rig.window.calls.back(), "hide");
}

TEST(Badge, ANewerShowOwnsItAndAnOldHideEndsTheNewerLoop) {
    BadgeRig rig;
    BadgeEnv env = rig.env();
    show_badge(env, true);
    show_badge(env, true);
    ASSERT_EQ(rig.threads.size(), 2u);
    // Hides are compared with this count rather than with fixed numbers, so each step below tests
    // only what it adds itself.
    const int hides = rig.window.count("hide");
    rig.threads[0]();  // the older loop sees the newer generation and leaves the window alone
    EXPECT_EQ(rig.window.count("hide"), hides);
    // No time passed: the older loop compares generations before its first sleep and ends there.
    EXPECT_EQ(rig.time.elapsed(), 0ms);

    // An older thread's hide: hidden at once; the newer loop ends at its next check, not hiding.
    hide_badge(env);
    EXPECT_EQ(rig.window.count("hide"), hides + 1);
    // The hide has already moved the generation on, so this loop ends as an outdated one. A second
    // hide from here could take down a badge that a later show had put up.
    rig.threads[1]();
    EXPECT_EQ(rig.window.count("hide"), hides + 1);

    // A clip's badge (no speech) follows until hide_badge.
    show_badge(env, false);
    rig.time.on_sleep = [&](Clock::time_point) {
        // Moves the generation directly, as a newer show or a hide would, to end a loop that has
        // no speech to wait for.
        if (rig.time.elapsed() >= 160ms) badge_generation().fetch_add(1);
    };
    rig.threads[2]();
    // The loop ends at the first look after the change, so exactly the 160 ms slept until then are
    // on the clock.
    EXPECT_EQ(rig.time.elapsed(), 160ms);
}

// --- tray ----------------------------------------------------------------------------------------

struct FakeTray final : TrayFacility {
    std::vector<std::string> pictures, tooltips;
    std::map<std::string, std::string> items;
    // Only the key is kept; the picture's bytes are tested separately through `tray_pixels` and
    // `tray_picture`.
    void set_picture(const std::string& key, const std::string&) override {
        pictures.push_back(key);
    }
    void set_tooltip(const std::string& t) override { tooltips.push_back(t); }
    void set_item_text(const std::string& id, const std::string& t) override { items[id] = t; }
};

TEST(TrayPictures, BarsWithRoundedEndsInEachLookAndTheme) {
    const auto ready = tray_pixels(TrayLook::ready, false);
    // Picks one pixel of a picture 32 pixels wide with four bytes each. For x 10 and y 6 the first
    // byte is at (6 * 32 + 10) * 4 = 808.
    auto px = [&](const auto& p, int x, int y) {
        const auto* q = &p[(static_cast<std::size_t>(y) * 32 + x) * 4];
        return std::array<int, 4>{q[0], q[1], q[2], q[3]};
    };
    // Bar 2 of ready starts at row 6: alphas 78, 234, 234, 78, then 231, 255, 255, 231.
    EXPECT_EQ(px(ready, 10, 6), (std::array<int, 4>{214, 191, 143, 78}));
    EXPECT_EQ(px(ready, 11, 6), (std::array<int, 4>{214, 191, 143, 234}));
    EXPECT_EQ(px(ready, 13, 7), (std::array<int, 4>{214, 191, 143, 231}));
    EXPECT_EQ(px(ready, 12, 15), (std::array<int, 4>{214, 191, 143, 255}));
    EXPECT_EQ(px(ready, 10, 27), (std::array<int, 4>{214, 191, 143, 78}));
    EXPECT_EQ(px(ready, 2, 16)[3], 78);
    EXPECT_EQ(px(ready, 3, 16), (std::array<int, 4>{243, 239, 230, 234}));
    // Three points just outside the bars must be fully transparent: bar 2 covers rows 6 to 27, so
    // rows 5 and 28 are empty, and column 6 lies in the gap between the first two bars.
    EXPECT_EQ(px(ready, 10, 5)[3], 0);
    EXPECT_EQ(px(ready, 6, 20)[3], 0);
    EXPECT_EQ(px(ready, 10, 28)[3], 0);
    const auto light = tray_pixels(TrayLook::ready, true);
    // The theme changes the colour of the first bar but not its shape: the same pixel has alpha
    // 234 in both themes.
    EXPECT_EQ(px(light, 3, 16), (std::array<int, 4>{22, 21, 15, 234}));
    const auto low = tray_pixels(TrayLook::getting_ready, false);
    // While getting ready, the last bar begins at row 22, so row 21 above it is still empty.
    EXPECT_EQ(px(low, 27, 21)[3], 0);
    EXPECT_EQ(px(low, 27, 22), (std::array<int, 4>{142, 138, 130, 234}));
    EXPECT_EQ(px(tray_pixels(TrayLook::working, true), 19, 12),
              (std::array<int, 4>{154, 122, 68, 234}));
    int opaque = 0;
    // Starting at 3 and stepping by 4 visits the alpha bytes only. The bars have 58 rows, 16 of
    // them rounded: the 42 full rows give 168 opaque pixels, and two rounded rows per bar with two
    // each give 16 more, 184 in all.
    for (std::size_t i = 3; i < ready.size(); i += 4) opaque += ready[i] == 255;
    // Bars of 12, 22, 16 and 8 rows; of each bar's four rounded rows, two hold 2 opaque pixels.
    EXPECT_EQ(opaque, (12 + 22 + 16 + 8 - 4 * 4) * 4 + 4 * 2 * 2);
    const std::string png = tray_picture(TrayLook::ready, false);
    // The eight bytes of the PNG signature contain no zero byte, so comparing with a plain string
    // literal covers all of them.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(tray_picture_key(TrayLook::getting_ready, true), "tray-getting-ready-light");
}

TEST(TrayMenu, LabelsKeepTheTabAndFollowTheSettings) {
    // `mark` puts ‹ and › around whatever is translated, so the expected texts show what went
    // through translation. The tab and the accelerator must stay outside the marks.
    auto t = [](std::string_view s) { return mark(s); };
    EXPECT_EQ(action_label(t, ShortcutAction::read, "Ctrl+Alt+R"),
              "‹Read selected text›\tCtrl+Alt+R");
    const std::pair<ShortcutAction, std::string_view> labels[] = {
        {ShortcutAction::stop, "‹Stop reading›\tX"},
        {ShortcutAction::clip, "‹Copy selected text as a voice clip›\tX"},
        {ShortcutAction::screen, "‹Read text on the screen›\tX"},
    };
    for (const auto& [action, label] : labels)
        EXPECT_EQ(action_label(t, action, "X"), label) << kShortcutActionWords.word(action);
    // The four accelerators are placeholders here, since only the ids and their order are checked.
    // The empty id belongs to an entry that has no text to refresh.
    auto menu = tray_menu(t, "A", "B", "C", "D");
    std::vector<std::string> ids;
    for (auto& e : menu) ids.push_back(e.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"open", "read", "screen", "clip", "stop", "", "quit"}));

    TestApp test("tray_labels");
    auto tray = std::make_shared<FakeTray>();
    test.state().tray_items.replace(std::make_shared<TrayItems>(TrayItems{tray}));
    // Only the stop shortcut is changed. The label of `screen` below therefore shows the default
    // accelerator, and both come from the settings at the time of the refresh.
    test.state().settings.lock()->shortcut_stop = "Ctrl+Shift+S";
    refresh_tray_labels(test.state(), t);
    EXPECT_EQ(tray->items["stop"], "‹Stop reading›\tCtrl+Shift+S");
    EXPECT_EQ(tray->items["screen"], "‹Read text on the screen›\tCtrl+Alt+O");
    EXPECT_EQ(tray->items["open"], "‹Open Tallowby›");
    EXPECT_EQ(tray->items["quit"], "‹Quit Tallowby›");
    // Six texts for seven menu entries: the one with the empty id is left out.
    EXPECT_EQ(tray->items.size(), 6u);
}

// The tray loop's surroundings as plain fields. The lambdas read them at each call, so a test
// changes a field between two turns and sees what the next turn makes of it.
struct TrayRig {
    RecordingSink events;
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    bool light = false, ready = false, speaking = false, busy = false, icon = true;
    std::string language = "en";
    // Counted because the theme is read on a schedule of its own rather than at every turn.
    int theme_reads = 0;
    std::optional<PlayStatus> status;
    std::optional<JobEnd> end;
    TrayLoopEnv env() {
        return {.events = &events,
                .translate = [](std::string_view s) { return mark(s); },
                .light_theme =
                    [this] {
                        ++theme_reads;
                        return light;
                    },
                .player_status = [this] { return status; },
                .player_end = [this] { return end; },
                .engine_ready = [this] { return ready; },
                .player_speaking = [this] { return speaking; },
                .clip_busy = [this] { return busy; },
                .language = [this] { return language; },
                .read_accelerator = [] { return std::string("Ctrl+Alt+R"); },
                .tray = [this] { return icon ? tray : nullptr; },
                .wait = [](std::chrono::milliseconds) { return false; }};
    }
    std::vector<std::string> named(const std::string& name) {
        std::vector<std::string> out;
        // Keeps the payloads of one event in the order they were sent; the order between different
        // events is lost, so tests of that go through the sink itself.
        for (auto& [e, p] : events.events())
            if (e == name) out.push_back(p);
        return out;
    }
};

TEST(TrayLoop, RendersOnChangeOnlyAndFollowsTheTheme) {
    TrayRig rig;
    TrayStatusLoop loop(rig.env());
    loop.turn();  // the first turn always renders
    EXPECT_EQ(rig.tray->tooltips, std::vector<std::string>{"‹Tallowby: getting ready…›"});
    EXPECT_EQ(rig.tray->pictures, std::vector<std::string>{"tray-getting-ready-dark"});
    EXPECT_EQ(rig.named("speaking"), std::vector<std::string>{"false"});
    loop.turn();
    // Tray calls are counted rather than compared, because a repeated call with the same text
    // would otherwise go unnoticed.
    EXPECT_EQ(rig.tray->tooltips.size(), 1u);  // nothing changed: nothing touched

    rig.ready = true;
    loop.turn();
    EXPECT_EQ(rig.tray->tooltips.back(), "‹Tallowby: select text, press Ctrl+Alt+R›");
    EXPECT_EQ(rig.tray->pictures.back(), "tray-ready-dark");

    rig.busy = true;  // a voice clip: working, and "speaking" false
    loop.turn();
    EXPECT_EQ(rig.tray->tooltips.back(), "‹Tallowby: working…›");
    EXPECT_EQ(rig.tray->pictures.back(), "tray-working-dark");
    EXPECT_EQ(rig.named("speaking").back(), "false");
    rig.busy = false;
    loop.turn();

    rig.light = true;  // seen at the 13th turn at the latest
    // Five turns have run so far, so turn 13, the next one to read the theme, is the eighth in
    // this loop. The cap of 20 ends the test with a failure instead of letting it run forever when
    // the flip never shows.
    int turns = 0;
    while (rig.tray->pictures.back() != "tray-ready-light" && turns < 20) {
        loop.turn();
        ++turns;
    }
    EXPECT_LE(turns, 13);
    // One for each rendering: the first turn, ready, busy, no longer busy, and the light theme.
    // The event goes out with the rendering even though its value stays false throughout.
    EXPECT_EQ(rig.named("speaking").size(), 5u);
    EXPECT_EQ(rig.theme_reads, 2);  // once before the first turn, once at turn 13

    rig.language = "fr";  // the tooltip follows a new language at the next turn
    rig.icon = false;     // without an icon the events still go out
    // The changed language alone forces a rendering, and the missing icon stops only the tray
    // calls, so a sixth event is sent.
    loop.turn();
    EXPECT_EQ(rig.named("speaking").size(), 6u);
}

TEST(TrayLoop, ReadingCarriesEachNewStatusThenOneNull) {
    TrayRig rig;
    rig.ready = true;
    TrayStatusLoop loop(rig.env());
    loop.turn();
    loop.turn();
    EXPECT_TRUE(rig.named("reading").empty());  // no player yet
    // The first turn with a status reports it and the second, with the same status, says nothing.
    // The change of `started` and `piece` together makes one more report, and the vanished status
    // makes a single null however many idle turns follow.
    rig.status = PlayStatus{.id = 3, .pieces = 2};
    loop.turn();
    loop.turn();
    rig.status->started = true;
    rig.status->piece = 1;
    loop.turn();
    rig.status.reset();
    loop.turn();
    loop.turn();
    auto reading = rig.named("reading");
    ASSERT_EQ(reading.size(), 3u);
    // Looks for single fields instead of the whole text, so the order of the fields does not
    // matter here.
    EXPECT_NE(reading[0].find("\"id\":3"), std::string::npos) << reading[0];
    EXPECT_NE(reading[1].find("\"started\":true"), std::string::npos) << reading[1];
    EXPECT_EQ(reading[2], "null");
}

// Each end of a job is told once, with whether it ran to its end, and before the "reading" that
// says the player is idle; an end between two turns is told all the same.
TEST(TrayLoop, ReadingEndTellsEachEndOnceBeforeTheIdleReading) {
    TrayRig rig;
    rig.ready = true;
    TrayStatusLoop loop(rig.env());
    rig.status = PlayStatus{.id = 3, .pieces = 2, .started = true};
    loop.turn();
    rig.status.reset();
    // The end stays set for the rest of the test, as a player that remembers its last job would
    // report it. The loop therefore has to remember which end it has already told.
    rig.end = JobEnd{3, false, 1};
    loop.turn();
    loop.turn();
    // No status of job 4 is ever seen, so it gets no "reading" event, but its end must still be
    // told.
    rig.end = JobEnd{4, true, 2};  // a job that came and went between turns
    loop.turn();
    loop.turn();
    std::vector<std::pair<std::string, std::string>> told;
    // The prefix takes in both "reading" and "reading-end" in one list, which keeps their order
    // relative to each other: the end of job 3 must stand before the null.
    for (auto& e : rig.events.events())
        if (e.first.starts_with("reading")) told.push_back(e);
    using Told = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(told,
              (Told{{"reading", R"({"id":3,"piece":0,"pieces":2,"started":true,"paused":false})"},
                    {"reading-end", R"({"id":3,"completed":false})"},
                    {"reading", "null"},
                    {"reading-end", R"({"id":4,"completed":true})"}}));
}

TEST(TrayLoop, RestsThroughQuietTurnsButReadsTheThemeOnTimeAndWakesOnARing) {
    TrayRig rig;
    rig.ready = true;
    TrayStatusLoop loop(rig.env());
    loop.turn();  // renders
    // Turn 1 rendered, so turns 2 to 13 are twelve quiet ones in a row, one too few for a longer
    // rest.
    for (int n = 2; n <= 13; ++n) {
        EXPECT_EQ(loop.pause(), 150ms) << n;
        loop.rested(150ms, false);
        loop.turn();
    }
    // One read before the first turn and one at turn 13. The theme is due at every 13th turn, so
    // the next dates are 26, 39 and 52.
    EXPECT_EQ(rig.theme_reads, 2);  // turn 13
    loop.rested(150ms, false);
    loop.turn();                          // turn 14: the 13th quiet one in a row
    EXPECT_EQ(loop.pause(), 12 * 150ms);  // up to turn 26

    rig.light = true;
    // A rest that is slept out counts as the turns it replaces, the last of them being the turn
    // that follows: 14 + 12 = 26. Were the skipped turns not counted, the theme would be read far
    // too late.
    loop.rested(12 * 150ms, false);
    loop.turn();  // turn 26 reads the theme: the flip shows as it would turn by turn
    EXPECT_EQ(rig.theme_reads, 3);
    EXPECT_EQ(rig.tray->pictures.back(), "tray-ready-light");
    EXPECT_EQ(loop.pause(), 150ms);  // it rendered

    // The rendering at turn 26 started the count of quiet turns again, so it takes another
    // thirteen, 27 to 39, before the loop may rest.
    for (int n = 27; n <= 39; ++n) {
        loop.rested(150ms, false);
        loop.turn();
    }
    EXPECT_EQ(rig.theme_reads, 4);
    // Turn 39 has just read the theme, so the rest can cover the whole distance to turn 52.
    EXPECT_EQ(loop.pause(), 13 * 150ms);
    // Woken after 450 ms of a rest: three turns passed, then a turn every 150 ms again, and the
    // theme is still read at turn 52.
    loop.rested(450ms, true);
    EXPECT_EQ(loop.pause(), 150ms);
    rig.status = PlayStatus{.id = 7, .pieces = 1};
    loop.turn();  // turn 43
    EXPECT_EQ(rig.named("reading").size(), 1u);
    // The ring came after three full intervals, and the turn it caused counts as one more: 39 + 3
    // + 1 = 43. Nine further turns reach 52, where the theme is due, so a broken rest does not
    // shift the schedule.
    for (int n = 44; n <= 52; ++n) {
        EXPECT_EQ(loop.pause(), 150ms) << n;  // a reading keeps the loop turning
        loop.rested(150ms, false);
        loop.turn();
    }
    EXPECT_EQ(rig.theme_reads, 5);
    // A voice clip keeps it turning as well.
    rig.status.reset();
    rig.busy = true;
    // Twenty turns are more than the thirteen quiet ones that would otherwise allow a longer rest,
    // so the short pause below can only come from the busy clip.
    for (int n = 0; n < 20; ++n) {
        loop.rested(150ms, false);
        loop.turn();
    }
    EXPECT_EQ(loop.pause(), 150ms);
}

TEST(TrayLoop, AWakeupKeepsARingMadeWhileNobodyWaits) {
    Wakeup bell;
    EXPECT_FALSE(bell.wait_for(1ms));
    bell.ring();
    // The ring made before anybody waited is kept, so a change that falls between two waits of the
    // loop is not lost.
    EXPECT_TRUE(bell.wait_for(10s));
    EXPECT_FALSE(bell.wait_for(1ms));  // taken
    // Real time and a real thread from here on. It does not matter which side is first: a ring
    // before the wait is kept and a ring during the wait ends it.
    std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        bell.ring();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(bell.wait_for(10s));
    // Half the bound of the wait, so a wait that merely ran out after 10 s would fail here; the
    // margin leaves room for a slow machine.
    EXPECT_LT(Clock::now() - start, 5s);
    ringer.join();
}

// --- shortcuts -----------------------------------------------------------------------------------

class Shortcuts : public testing::Test {
  protected:
    TestApp test_{"desktop_shortcuts"};
    RecordingSink events_;
    AppHandle app_{.state = test_.state(),
                   .events = events_,
                   .translate = [](std::string_view t) { return mark(t); },
                   .notify = {}};
    // Points into the facility that `hotkeys_` owns, so it is valid only until `hotkeys_` is
    // replaced. Null until `register_all` has run.
    platform::FakeHotkeys* fake_ = nullptr;
    std::unique_ptr<platform::GlobalHotkeys> hotkeys_;

    void register_all(const std::vector<std::string>& refused = {}) {
        hotkeys_ = register_shortcuts(
            app_,
            [&](platform::GlobalHotkeys::Handler h)
                -> Result<std::unique_ptr<platform::GlobalHotkeys>> {
                auto f = std::make_unique<platform::FakeHotkeys>(std::move(h));
                // The refusals are set before the facility is handed over, because
                // `register_shortcuts` begins registering as soon as it has it.
                for (auto& r : refused) f->refuse(r);
                fake_ = f.get();
                return f;
            },
            [this](const platform::Hotkey& k, platform::HotkeyState s) {
                // The same path as in the program: a key event goes through `on_shortcut`, which
                // finds the action in the state's table, and the word of that action is noted.
                on_shortcut(app_, k, s, [this](ShortcutAction a) {
                    started_.emplace_back(kShortcutActionWords.word(a));
                });
            });
    }
    std::vector<std::string> started_;
};

TEST_F(Shortcuts, SetupRegistersInOrderAndKeepsFailures) {
    // Has to be set before the registration, which copies the list once at its start.
    test_.state().settings.lock()->shortcuts_off = {"screen"};
    register_all({"Ctrl+Alt+V"});
    EXPECT_TRUE(fake_->is_registered("Ctrl+Alt+R"));
    EXPECT_TRUE(fake_->is_registered("Ctrl+Alt+S"));
    EXPECT_FALSE(fake_->is_registered("Ctrl+Alt+O"));
    auto errors = test_.state().shortcut_errors.copy();
    // Only the refused clip shortcut is an error. The one that is switched off is skipped without
    // a message, and the refusal did not stop the registrations after it.
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors["clip"], "‹Ctrl+Alt+V is already used by another app. Try a different one.›");

    // One press, one action, on the press only.
    EXPECT_TRUE(fake_->press("Ctrl+Alt+R"));
    EXPECT_EQ(started_, std::vector<std::string>{"read"});
}

TEST_F(Shortcuts, NoFacilityOneErrorUnderRead) {
    hotkeys_ = register_shortcuts(
        app_,
        [](platform::GlobalHotkeys::Handler) -> Result<std::unique_ptr<platform::GlobalHotkeys>> {
            return fail("global shortcuts need an X11 display");
        },
        {});
    auto errors = test_.state().shortcut_errors.copy();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors["read"], "global shortcuts need an X11 display");
    // Setup returns before it looks at the settings, so no action gets an entry and the single
    // error stands for all of them.
    EXPECT_TRUE(test_.state().shortcuts.copy().empty());
}

TEST_F(Shortcuts, ApplyShortcutCases) {
    register_all({"Ctrl+Alt+K"});
    auto apply = [&](std::string_view action, std::string_view accel) {
        return apply_shortcut(app_, hotkeys_.get(), action, accel);
    };
    // Setup has already made its own calls, so the number is remembered and compared instead of
    // being expected to be zero.
    const int calls = fake_->register_calls();
    EXPECT_TRUE(apply("read", "Ctrl+Alt+R"));  // the same shortcut: no facility call, saved
    EXPECT_EQ(fake_->register_calls(), calls);

    struct Case {
        const char* action;
        const char* accel;
        const char* error;
    };
    // One case for each way to be refused: an unknown action, a missing or wrongly written
    // modifier, a conflict with another action, a refusal by the system and a text that does not
    // parse. "ctrl+alt+r" shows that the modifier rule goes by exact case.
    const Case refused[] = {
        {"paste", "Ctrl+P", "‹Unknown shortcut.›"},
        {"read", "ctrl+alt+r",
         "‹Use Ctrl, Alt or the Windows key in the shortcut, so it doesn't clash with typing.›"},
        {"read", "Shift+F5",
         "‹Use Ctrl, Alt or the Windows key in the shortcut, so it doesn't clash with typing.›"},
        {"read", "Ctrl+Alt+S", "‹That shortcut is already used for something else in Tallowby.›"},
        {"clip", "Ctrl+Alt+K", "‹Ctrl+Alt+K is already used by another app. Try a different one.›"},
        {"read", "Ctrl+Nope", "‹\"Ctrl+Nope\" isn't a shortcut Tallowby understands.›"},
    };
    for (const auto& c : refused) {
        auto r = apply(c.action, c.accel);
        ASSERT_FALSE(r) << c.accel;
        // The whole chain is compared, so a context added around the message on the way would be
        // noticed.
        EXPECT_EQ(r.error().chain(), c.error) << c.accel;
    }
    EXPECT_TRUE(fake_->is_registered("Ctrl+Alt+V"));  // clip keeps its old shortcut
    // The refused accelerator must not reach the settings either; otherwise the next start would
    // try it again.
    EXPECT_EQ(test_.state().settings.lock()->shortcut_clip, "Ctrl+Alt+V");

    EXPECT_TRUE(apply("read", " Ctrl + Shift + E "));  // trimmed for the rule, stored as written
    EXPECT_EQ(test_.state().settings.lock()->shortcut_read, " Ctrl + Shift + E ");
    // Loads the settings afresh from the data directory, which shows that the change was saved and
    // not just kept in memory.
    EXPECT_EQ(Settings::load(test_.data()).shortcut_read, " Ctrl + Shift + E ");
    EXPECT_TRUE(fake_->is_registered("Ctrl+Shift+E"));
    // The replaced shortcut has to be given back, or it would stay taken from all other programs.
    EXPECT_FALSE(fake_->is_registered("Ctrl+Alt+R"));

    test_.state().settings.lock()->shortcuts_off = {"screen"};
    const int before = fake_->register_calls();
    // Ctrl+Alt+S is held by `stop` at this point, so success shows that no conflict is looked for
    // while the action is off.
    EXPECT_TRUE(apply("screen", "Ctrl+Alt+S"));  // turned off: stored, no conflict test
    EXPECT_EQ(fake_->register_calls(), before);
    EXPECT_EQ(test_.state().settings.lock()->shortcut_screen, "Ctrl+Alt+S");
}

// --- action threads ------------------------------------------------------------------------------

class Actions : public testing::Test {
  protected:
    void SetUp() override {
        io_.time = &time_;
        desktop_.io = &io_;
        desktop_.clock = time_.clock();
        desktop_.badge = rig_.env();
        // Replaces the rig's own clock, so the badge and the selection reader run on the same fake
        // time.
        desktop_.badge.clock = time_.clock();
        // The action runs on the calling thread and is finished when the call returns. Badge
        // threads are different: they go to `rig_.threads` and run only when a test calls them.
        desktop_.start_thread = [](std::function<void()> f) { f(); };
        desktop_.speak = [this](AppState&, std::string_view text, std::string_view label,
                                const Translate&) -> Status {
            // The text is noted before the error is returned, so a test can see what was to be
            // spoken even when speaking fails.
            spoken_.emplace_back(std::string(label) + ":" + std::string(text));
            if (speak_error_) return fail(*speak_error_);
            return {};
        };
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (auto& [e, p] : events_.events())
            if (e == "notice") out.push_back(p);
        return out;
    }
    TestApp test_{"desktop_actions"};
    RecordingSink events_;
    AppHandle app_{.state = test_.state(),
                   .events = events_,
                   .translate = [](std::string_view t) { return mark(t); },
                   .notify = [](std::string, std::string) {}};
    FakeTime time_;
    FakeIo io_;
    BadgeRig rig_;
    Desktop desktop_;
    std::vector<std::string> spoken_;
    std::optional<std::string> speak_error_;
};

TEST_F(Actions, ReadingTheSelection) {
    selection_read_thread(app_, desktop_);  // nothing selected: badge up and down, no notice
    ASSERT_EQ(rig_.threads.size(), 1u);
    EXPECT_EQ(rig_.window.count("hide"), 1);
    rig_.threads[0]();  // the badge's thread, come up after the hide, leaves the window down
    EXPECT_EQ(rig_.window.count("show"), 0);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(spoken_.empty());

    io_.selection = " hello ";
    speak_error_ = "‹Set up a voice first.›";
    selection_read_thread(app_, desktop_);
    // The label tells where the text came from, and the text arrives trimmed by the reader.
    EXPECT_EQ(spoken_, std::vector<std::string>{"selection:hello"});
    // The inner marks belong to the error text itself, which was translated already; the outer
    // ones come from the notice, which translates its text again.
    EXPECT_EQ(notices(), std::vector<std::string>{"\"‹Tallowby›. ‹‹Set up a voice first.››\""});
    EXPECT_EQ(rig_.window.count("hide"), 2);
}

TEST_F(Actions, ReadingTheScreen) {
    // The capture fails to start: the failure's own sentence, translated (and passed through the
    // notice's translation again, which leaves a translated text as it is).
    screen_read_thread(app_, desktop_);
    EXPECT_EQ(notices().back(),
              "\"‹Couldn't read the screen›. ‹‹Windows' snipping tool didn't open.››\"");

    // Text copied meanwhile does not end the wait; the picture then is recognised and read.
    desktop_.start_area_capture = [] { return Status{}; };
    int polls = 0;
    time_.on_sleep = [&](Clock::time_point) {
        // Each sleep of the waiting action is one poll. The text at poll 2 changes the sequence
        // without bringing a picture, and the picture with a new sequence comes at poll 4, so an
        // action that stopped at the first change would miss it.
        ++polls;
        if (polls == 2) io_.write_clipboard_text("copied text");
        if (polls == 4) {
            io_.picture = Picture{{0, 0, 0, 255}, 1, 1};
            ++io_.seq;
        }
    };
    desktop_.ocr_clipboard_image = [](std::span<const std::uint8_t> px, std::uint32_t w,
                                      std::uint32_t h) -> Result<std::string> {
        // One pixel of four bytes, as the picture above was made: its size must arrive together
        // with the pixels.
        EXPECT_EQ(px.size(), 4u);
        EXPECT_EQ(w * h, 1u);
        return std::string(" on screen\n");
    };
    screen_read_thread(app_, desktop_);
    // The recognised text goes on as it is, with its blanks, unlike a selection, which is trimmed.
    EXPECT_EQ(spoken_, std::vector<std::string>{"screen: on screen\n"});
    bool screen_text = false;
    for (auto& [e, p] : events_.events())
        screen_text |= e == "screen-text" && p == "\" on screen\\n\"";
    EXPECT_TRUE(screen_text);

    // An empty capture, and a recognition failure with its whole chain.
    polls = 0;
    // With `polls` back at 0 the same scene plays again: the text at poll 2 clears the previous
    // picture, and poll 4 brings a new one under a new sequence number.
    desktop_.ocr_clipboard_image = [](auto, auto, auto) -> Result<std::string> {
        // Blanks alone count as no text, so the notice appears and nothing is spoken.
        return std::string(" \n");
    };
    screen_read_thread(app_, desktop_);
    EXPECT_EQ(notices().back(),
              "\"‹No text found›. ‹There's no text in that part of the screen.›\"");
    polls = 0;
    desktop_.ocr_clipboard_image = [](auto, auto, auto) -> Result<std::string> {
        // The added context stands in front of the cause, which gives "recognise: bad pixels" in
        // the notice.
        return std::unexpected(Error("bad pixels").context("recognise"));
    };
    screen_read_thread(app_, desktop_);
    EXPECT_EQ(notices().back(), "\"‹Couldn't read the screen›. ‹recognise: bad pixels›\"");

    // A newer request ends the older one at its next poll; nothing captured in 90 s ends silently.
    const auto count = notices().size();
    // Each sleep makes a newer request, so the running one is already outdated at its first look
    // after sleeping.
    time_.on_sleep = [&](Clock::time_point) { app_.state.screen_requests.fetch_add(1); };
    screen_read_thread(app_, desktop_);
    time_.on_sleep = {};
    const auto start = time_.t;
    // The last picture is still on the fake clipboard, but the sequence does not move any more, so
    // it must not be taken for a new capture. The clock has run on through the earlier cases,
    // hence the difference from `start`.
    screen_read_thread(app_, desktop_);
    EXPECT_GT(time_.t - start, 90s);
    EXPECT_EQ(notices().size(), count);
}

TEST_F(Actions, VoiceClipOutcomesWithoutAVoice) {
    app_.state.clip_busy = true;  // busy: dropped without a word or the badge
    voice_clip_thread(app_, desktop_);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(rig_.window.count("show"), 0);
    app_.state.clip_busy = false;

    // Nothing is selected. Unlike reading aloud, which stays silent then, a voice clip explains
    // itself with a notice.
    voice_clip_thread(app_, desktop_);
    EXPECT_EQ(notices().back(),
              "\"‹No text selected›. ‹Select some text first, then press the shortcut.›\"");
    io_.selection = "words";
    voice_clip_thread(app_, desktop_);
    EXPECT_EQ(notices().back(), "\"‹Couldn't make the voice clip›. ‹‹Set up a voice first.››\"");
    // The flag must be cleared on failure too; left set, it would make every later clip be dropped
    // as busy.
    EXPECT_FALSE(app_.state.clip_busy);
    // One hide for each of the two runs that were not dropped.
    EXPECT_EQ(rig_.window.count("hide"), 2);
}

TEST_F(Actions, WhatChangesTheTrayRingsTheTrayLoopAwake) {
    Wakeup& bell = app_.state.tray_wake;
    (void)bell.wait_for(0ms);  // whatever setup rang
    app_.state.clip_busy = true;
    voice_clip_thread(app_, desktop_);  // dropped: nothing changed
    // A wait of 0 ms only asks whether a ring is pending, and takes it. Each check below therefore
    // needs a ring of its own and cannot pass on an earlier one.
    EXPECT_FALSE(bell.wait_for(0ms));
    app_.state.clip_busy = false;
    voice_clip_thread(app_, desktop_);
    EXPECT_TRUE(bell.wait_for(0ms)) << "the clip flag";
    set_status(app_, EngineFailed{"broken"});
    EXPECT_TRUE(bell.wait_for(0ms)) << "the engine state";
    refresh_tray_labels(app_.state, app_.translate);
    EXPECT_TRUE(bell.wait_for(0ms)) << "the labels";
}

// One second is said in the singular where the language does ("1 seconde", not "1 secondes").
TEST(ClipSeconds, TheNoticeSaysOneSecondInTheSingular) {
    // The cases cover both notices, the one that asks the user to paste and the one after pasting,
    // with one second and with several.
    struct Case {
        std::string_view language;
        long seconds;
        bool pasted;
        std::string_view text;
    };
    const Case cases[] = {
        {"fr", 1, false, "1 seconde. Appuyez sur Ctrl+V dans une discussion pour le coller."},
        {"fr", 2, false, "2 secondes. Appuyez sur Ctrl+V dans une discussion pour le coller."},
        {"fr", 1, true, "Extrait de 1 seconde collé."},
        {"fr", 3, true, "Extrait de 3 secondes collé."},
        {"de", 1, false, "1 Sekunde. Drücken Sie in einem Chat Strg+V, um ihn einzufügen."},
        {"es", 1, true, "Clip de 1 segundo pegado."},
        {"en", 1, false, "1 second. Press Ctrl+V in a chat to paste it."},
        {"en", 5, true, "5-second clip pasted."},
    };
    for (const Case& c : cases) {
        // The language is shared by the whole test program, so it is set anew for each case and
        // put back to English at the end.
        i18n::set_language(c.language);
        EXPECT_EQ(clip_ready_text(c.seconds, c.pasted, i18n::translator()), c.text)
            << c.language << " " << c.seconds;
    }
    i18n::set_language("en");
}

TEST(ClipSeconds, AtLeastOneRoundedHalfToEven) {
    // The halves show the rule: 2.5 becomes 2 and 3.5 becomes 4, each the even neighbour, and 10.5
    // becomes 10. Both 0.0 and 0.4 would round to 0 and are raised to 1.
    for (auto [secs, shown] : std::vector<std::pair<float, long>>{
             {0.0f, 1}, {0.4f, 1}, {1.4f, 1}, {2.5f, 2}, {3.5f, 4}, {4.49f, 4}, {10.5f, 10}})
        EXPECT_EQ(shown_seconds(secs), shown) << secs;
}

TEST(TrayMenuHandler, OpenQuitActionsAndUnknownIds) {
    TestApp test("tray_menu");
    RecordingSink events;
    AppHandle app{.state = test.state(), .events = events, .translate = mark, .notify = {}};
    Desktop d;
    std::vector<std::string> seen;
    d.show_main_window = [&] { seen.push_back("open"); };
    d.quit = [&](int code) { seen.push_back(fmt::format("quit {}", code)); };
    d.stop = [&](AppState&) { seen.push_back("stop"); };
    // Only notes that a thread was asked for and drops its work, so no reading, clip or capture
    // runs here.
    d.start_thread = [&](std::function<void()>) { seen.push_back("thread"); };
    for (const char* id : {"open", "quit", "stop", "read", "clip", "screen", "nothing", ""})
        on_tray_menu(app, d, id);
    // Eight ids give six entries: the unknown id and the empty one do nothing. Stop is called
    // directly, while read, clip and screen each ask for a thread, because they block while they
    // wait.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"open", "quit 0", "stop", "thread", "thread", "thread"}));
}

}  // namespace
}  // namespace quenlo
