/*
 * Checks what notify_user, set_status and download_progress send to an event sink and leave in the
 * app state. The fixture supplies a test app, a recording sink and a translator that wraps text in
 * ‹ ›, so a test can tell translated text from text passed through as it is. A notice goes to a
 * notification callback and to the sink, and a callback that throws or a service that can't be
 * reached must not cost the event. A status is stored first and emitted second. Download progress
 * runs on a clock moved by hand, so its throttle is tested without sleeping.
 */
#include "apps/studio/src/state/notices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/shell/notifications.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Shown {
    std::string title, body;
    bool operator==(const Shown&) const = default;
};

// GoogleTest builds a new fixture for each test, so sink_ starts empty and its events can be
// compared whole without clearing it first.
class Notices : public testing::Test {
  protected:
    AppHandle handle(Notify notify = {}) {
        return AppHandle{app_.state(), sink_, [](std::string_view s) { return mark(s); },
                         std::move(notify)};
    }
    TestApp app_{"notices"};
    RecordingSink sink_;
};

TEST_F(Notices, NotifyUserShowsAndEmitsTheTranslatedTexts) {
    std::vector<Shown> shown;
    notify_user(handle([&](std::string t, std::string b) {
                    shown.push_back({t, b});
                }),
                "Voice clip ready", "Copied \"x\"");
    EXPECT_EQ(shown, (std::vector<Shown>{{"‹Voice clip ready›", "‹Copied \"x\"›"}}));
    // The two translated texts are joined by ". " into one JSON string, so the quotes around x are
    // escaped here but reached the notification bare.
    EXPECT_EQ(sink_.events(), (Pairs{{"notice", R"("‹Voice clip ready›. ‹Copied \"x\"›")"}}));
}

TEST_F(Notices, NotifyUserInEnglishJoinsTheTextsAsGiven) {
    AppHandle app{app_.state(), sink_, [](std::string_view s) { return std::string(s); }, {}};
    notify_user(app, "Couldn't read", "Nothing selected.");
    // The separator goes only between the texts: the final full stop is the body's own, and none
    // is added after it.
    EXPECT_EQ(sink_.events(), (Pairs{{"notice", R"("Couldn't read. Nothing selected.")"}}));
}

TEST_F(Notices, ANotificationThatFailsStillLeavesTheEvent) {
    // The exception has to stop inside notify_user; if it got out, the test would fail before the
    // event is checked.
    notify_user(handle([](std::string, std::string) { throw std::runtime_error("no service"); }),
                "A", "b");
    EXPECT_EQ(sink_.events(), (Pairs{{"notice", R"("‹A›. ‹b›")"}}));
}

// The shell's real notifier with no session bus at all: the notification fails, the event goes.
TEST_F(Notices, NoNotificationServiceStillLeavesTheEvent) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-test-bus", 1);
    // These are declared outside the inner block so that they outlive notifier, whose callback
    // writes to them.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
    {
        platform::Notifier notifier({.on_result = [&](const Status& s) {
            std::lock_guard lock(mu);
            result = s;
            cv.notify_all();
        }});
        notify_user(handle([&](std::string t, std::string b) {
                        notifier.notify(std::move(t), std::move(b));
                    }),
                    "Voice clip ready", "Done");
        // Checked before waiting for the result, so the event can't depend on how the notification
        // turns out.
        EXPECT_EQ(sink_.events(), (Pairs{{"notice", R"("‹Voice clip ready›. ‹Done›")"}}));
        // Declared after notifier, so it is destroyed first, even when the ASSERT below returns
        // early. The callback can then still take mu while notifier is being torn down.
        std::unique_lock lock(mu);
        // The predicate covers a result that came before the wait began; the 20 s is a ceiling,
        // not a delay.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return result.has_value(); }));
        // The optional tells that a result came; the Status inside it, reached through the arrow,
        // tells whether the notification succeeded.
        EXPECT_FALSE(result->has_value());
    }
}

TEST_F(Notices, StatusPayloadForEveryState) {
    struct Case {
        EngineState state;
        std::string payload;
    };
    // Only the download failure's message carries the ‹ › marks: the fixed labels and
    // EngineFailed's own text go out untranslated. Outside a download, done and total are 0.
    const Case cases[] = {
        {EngineDownloading{5, 10},
         R"({"state":"downloading","message":"Downloading the voice model…","done":5,"total":10,"code":""})"},
        {EngineDownloadFailed{model_damaged_error()},
         R"({"state":"download-error","message":"‹)" + model_damaged_error().message() +
             R"(›","done":0,"total":0,"code":"damaged"})"},
        {EngineLoading{},
         R"({"state":"loading","message":"Getting ready…","done":0,"total":0,"code":""})"},
        {EngineReady{}, R"({"state":"ready","message":"Ready","done":0,"total":0,"code":""})"},
        {EngineFailed{"a: b: c"},
         R"({"state":"error","message":"a: b: c","done":0,"total":0,"code":""})"},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        AppHandle app = handle();
        // A sink of its own for each case means exactly one event to compare, while the state is
        // still the fixture's, which the last check reads.
        AppHandle to_sink{app.state, sink, app.translate, {}};
        set_status(to_sink, c.state);
        EXPECT_EQ(sink.events(), (Pairs{{"status", c.payload}})) << c.payload;
        EXPECT_EQ(app_.state().engine_state.copy().index(), c.state.index());
    }
}

// The event goes out after the lock is released: a listener that asks for the state then sees the
// new one (and would deadlock if the lock were still held).
class StateReadingSink final : public EventSink {
  public:
    explicit StateReadingSink(AppState& state) : state_(state) {}
    void emit(std::string_view, std::string_view) override {
        seen.push_back(state_.engine_state.copy().index());
    }
    std::vector<std::size_t> seen;

  private:
    AppState& state_;
};

TEST_F(Notices, StatusEventComesAfterTheStateIsStored) {
    StateReadingSink sink(app_.state());
    AppHandle app{app_.state(), sink, [](std::string_view s) { return std::string(s); }, {}};
    set_status(app, EngineFailed{"x"});
    set_status(app, EngineDownloading{1, 2});
    // 4 and 0 are the variant indexes of EngineFailed and EngineDownloading. Had the event gone
    // out before the store, the second entry would still be 4.
    EXPECT_EQ(sink.seen, (std::vector<std::size_t>{4, 0}));
}

// Reads every 10 ms: the first publication only after more than 250 ms, then at most one per
// 250 ms, and the completing read always.
TEST_F(Notices, DownloadProgressIsThrottled) {
    auto start = std::chrono::steady_clock::time_point{} + 1h;
    auto now = start;
    // The interval counts from the clock's value at this call, so the first read, at 10 ms, is
    // held back like any other early one.
    DownloadProgress progress = download_progress(handle(), [&] { return now; });
    const std::uint64_t total = 1'000;
    std::vector<std::pair<long, std::uint64_t>> published;  // ms since start, done
    // Bytes and milliseconds advance together, so both numbers of a pair agree. After 260, the
    // read at 510 is exactly 250 ms later and is skipped, and 520 goes out. 1000 is only 220 ms
    // after 780 and goes out because it completes the download.
    for (std::uint64_t done = 10; done <= total; done += 10) {
        now += 10ms;
        const std::size_t before = sink_.count();
        progress(done, total);
        if (sink_.count() > before) {
            published.emplace_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(), done);
        }
    }
    // 1000 bytes in 100 reads: 260, 520, 780 ms, then the last read at 1000 ms.
    EXPECT_EQ(published, (std::vector<std::pair<long, std::uint64_t>>{
                             {260, 260}, {520, 520}, {780, 780}, {1000, 1000}}));
    for (const auto& [event, payload] : sink_.events()) EXPECT_EQ(event, "status");
    EXPECT_EQ(
        sink_.events().back().second,
        R"({"state":"downloading","message":"Downloading the voice model…","done":1000,"total":1000,"code":""})");
    const auto& state = app_.state().engine_state.copy();
    ASSERT_TRUE(std::holds_alternative<EngineDownloading>(state));
    EXPECT_EQ(std::get<EngineDownloading>(state).done, 1'000u);
}

TEST_F(Notices, DownloadProgressAtTheEdges) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    DownloadProgress progress = download_progress(handle(), [&] { return now; });
    now += 250ms;
    progress(1, 9);  // exactly 250 ms: not yet
    EXPECT_EQ(sink_.count(), 0u);
    // One nanosecond past the limit is enough, so the elapsed time must not be rounded to
    // milliseconds before it is compared.
    now += 1ns;
    progress(2, 9);
    EXPECT_EQ(sink_.count(), 1u);
    progress(9, 9);  // complete, at once after the last
    progress(9, 9);  // and again
    EXPECT_EQ(sink_.count(), 3u);
    now += 1s;  // a second or more always publishes
    // done falls from 9 to 3 and is still published: the time passed decides, not whether the
    // count rose.
    progress(3, 9);
    EXPECT_EQ(sink_.count(), 4u);
}

}  // namespace
}  // namespace quenlo
