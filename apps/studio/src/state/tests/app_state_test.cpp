/*
 * Checks what a fresh test app's state holds, and that a locked value can't be read again once its
 * holder failed.
 */
#include "apps/studio/src/state/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "apps/studio/src/testing/app_fixture.h"

namespace quenlo {
namespace {

TEST(AppState, StartsAsSetupLeavesIt) {
    TestApp app("initial");
    AppState& s = app.state();
    EXPECT_TRUE(std::holds_alternative<EngineLoading>(s.engine_state.copy()));
    EXPECT_FALSE(s.player.lock()->has_value());
    EXPECT_EQ(*s.recorder.lock(), nullptr);
    EXPECT_FALSE(s.pending_recording.copy());
    auto generation = s.generation.copy();
    EXPECT_FALSE(generation.running);
    ASSERT_TRUE(generation.cancel);
    EXPECT_FALSE(generation.cancel->load());
    EXPECT_EQ(s.history.dir(), app.data() / "history");
    EXPECT_EQ(s.library.dir(), app.data() / "library");
    EXPECT_EQ(s.voices.data_dir(), s.data_dir);
    // fetch_add returns the value before the addition, so the counter must start at 0 for the
    // first reading to get 1.
    EXPECT_EQ(s.reading_ids.fetch_add(1) + 1, 1u) << "the first reading id is 1";
}

TEST(Locked, AFailureInsideTheLockIsFatalForTheNextHolder) {
    Locked<int> value(std::in_place, 1);
    value.replace(2);
    EXPECT_EQ(value.copy(), 2);
    try {
        auto guard = value.lock();
        *guard = 3;
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    // The throw unwound the guard after 3 was stored. The next access must end the process instead
    // of returning that 3.
    EXPECT_DEATH(value.copy(), "left half-changed");
}

}  // namespace
}  // namespace quenlo
