/*
 * Pins down how an engine state becomes the status shown to the user, the answer a command gets,
 * and the end of a wait for the engine. The gate tests put a state into a test app and then ask
 * for the engine, expecting either the shared engine itself or a marked message. The waiting tests
 * replace clock and sleep with a script, so minutes of waiting pass without real delay, and state
 * changes happen between two looks at the state.
 */
#include "apps/studio/src/state/engine_state.h"

#include <gtest/gtest.h>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

TEST(StatusInfo, MapsEveryState) {
    // The messages of a failed download are expected inside mark, while the downloading, loading,
    // ready and engine failure texts are expected bare. This shows which texts go through the
    // translator passed in.
    const struct {
        EngineState state;
        StatusInfo info;
    } cases[] = {
        {EngineDownloading{5, 10}, {"downloading", "Downloading the voice model…", 5, 10, ""}},
        {EngineDownloadFailed{model_no_space_error(2'500'000'000, 1'000'000'000)},
         {"download-error",
          mark("Not enough disk space: the voice model needs 2.5 GB free and there's 1.0 GB."), 0,
          0, "no-space"}},
        {EngineDownloadFailed{model_download_error("timed out")},
         {"download-error", mark("Couldn't download the voice model (timed out)."), 0, 0,
          "network"}},
        {EngineDownloadFailed{model_damaged_error()},
         {"download-error", mark("The downloaded voice model was damaged."), 0, 0, "damaged"}},
        {EngineDownloadFailed{model_save_error("disk full")},
         {"download-error", mark("Couldn't save the voice model (disk full)."), 0, 0, "disk"}},
        {EngineLoading{}, {"loading", "Getting ready…", 0, 0, ""}},
        {EngineReady{}, {"ready", "Ready", 0, 0, ""}},
        {EngineFailed{"load x: bad file"}, {"error", "load x: bad file", 0, 0, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(status_info(c.state, mark), c.info) << c.info.state;
}

// The test framework builds a new fixture for each test, so a state set in one test doesn't reach
// the next.
class EngineGate : public testing::Test {
  protected:
    void set(EngineState s) { app_.state().engine_state.replace(std::move(s)); }
    TestApp app_{"engine_gate"};
};

TEST_F(EngineGate, ReadyEngineAnswersByState) {
    // The percentage is cut, not rounded up: 523 of 1000 is 52.3 and gives 52. A total of 0 counts
    // as 1, so 7 of 0 gives 700 instead of a division by zero. With both numbers at the 64-bit
    // maximum the answer must still be 100, which a wrapping multiplication by 100 would miss.
    const struct {
        EngineState state;
        std::string message;
    } cases[] = {
        {EngineDownloading{523, 1000},
         mark("Still downloading the voice model (52%). It's needed once.")},
        {EngineDownloading{7, 0},
         mark("Still downloading the voice model (700%). It's needed once.")},
        {EngineDownloading{~std::uint64_t{0}, ~std::uint64_t{0}},
         mark("Still downloading the voice model (100%). It's needed once.")},
        {EngineDownloadFailed{model_damaged_error()},
         mark("The downloaded voice model was damaged.")},
        {EngineLoading{}, mark("Still getting ready, one moment.")},
        {EngineFailed{"load x: bad file"},
         mark("The voice engine failed to load: load x: bad file")},
    };
    for (const auto& c : cases) {
        set(c.state);
        auto answer = ready_engine(app_.state(), mark);
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error().chain(), c.message);
    }
    auto engine = fake_engine();
    set(EngineReady{engine});
    auto answer = ready_engine(app_.state(), mark);
    ASSERT_TRUE(answer);
    // Comparing the pointers shows that the caller gets the very engine held in the state, not
    // another one.
    EXPECT_EQ(answer->get(), engine.get());
}

// A clock that moves only by the waits, and a script of engine states by time.
struct ScriptedWait {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
    int sleeps = 0;
    std::function<void(std::chrono::milliseconds)> on_time;
    // Both functions keep a pointer to this object, so the script must outlive the wait and stay
    // where it is.
    EngineWait wait() {
        return {[this] { return t0 + elapsed; },
                [this](std::chrono::milliseconds d) {
                    EXPECT_EQ(d, 200ms);
                    ++sleeps;
                    elapsed += d;
                    // The hook runs after the time has moved, so a state it sets is what the
                    // waiting code finds at its next look.
                    if (on_time) on_time(elapsed);
                }};
    }
};

TEST_F(EngineGate, WaitReturnsAtOnceWhenReadyOrFailed) {
    auto engine = fake_engine();
    const struct {
        EngineState state;
        std::optional<std::string> message;
    } cases[] = {
        {EngineReady{engine}, std::nullopt},
        {EngineFailed{"no talker"}, mark("The voice engine failed to load: no talker")},
        {EngineDownloadFailed{model_download_error("404")},
         mark("Couldn't download the voice model (404).")},
    };
    for (const auto& c : cases) {
        set(c.state);
        // A new script for each row starts the sleep count at 0 again.
        ScriptedWait script;
        auto answer = wait_for_engine(app_.state(), mark, script.wait());
        // No sleep at all means the state is looked at before the first wait.
        EXPECT_EQ(script.sleeps, 0);
        if (c.message) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().chain(), *c.message);
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->get(), engine.get());
        }
    }
}

TEST_F(EngineGate, DownloadingRestartsTheLoadingClock) {
    // Ten minutes of download, then 170 s of loading, then ready.
    auto engine = fake_engine();
    set(EngineDownloading{0, 100});
    ScriptedWait script;
    // Time moves in steps of 200 ms, so it lands exactly on 600 s and 770 s and these equality
    // tests do fire. A time such as 600.1 s would be stepped over.
    script.on_time = [&](std::chrono::milliseconds t) {
        if (t == 600s) set(EngineLoading{});
        if (t == 770s) set(EngineReady{engine});
    };
    auto answer = wait_for_engine(app_.state(), mark, script.wait());
    ASSERT_TRUE(answer) << answer.error().chain();
    // Loading took 770 - 600 = 170 s, under the limit of 180 s. A clock counted from the start of
    // the wait would have run out long before.
    EXPECT_EQ(script.elapsed, 770s);
}

TEST_F(EngineGate, LoadingTimesOutAfterMoreThan180Seconds) {
    set(EngineLoading{});
    ScriptedWait script;
    auto answer = wait_for_engine(app_.state(), mark, script.wait());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), mark("Timed out loading the model."));
    // At exactly 180 s the wait goes on; the next look, at 180.2 s, gives up.
    EXPECT_EQ(script.elapsed, 180200ms);
}

TEST_F(EngineGate, ALoadFailureDuringTheWaitEndsItWithThatMessage) {
    set(EngineLoading{});
    ScriptedWait script;
    script.on_time = [&](std::chrono::milliseconds t) {
        if (t == 1s) set(EngineFailed{"bad model"});
    };
    auto answer = wait_for_engine(app_.state(), mark, script.wait());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), mark("The voice engine failed to load: bad model"));
    // The failure is set during the fifth sleep (5 x 200 ms), and the wait ends without a sixth.
    EXPECT_EQ(script.elapsed, 1s);
}

}  // namespace
}  // namespace quenlo
