// The real program started with --hidden under its own Xvfb: the main window stays unmapped only
// when a voice is active and no update has just happened.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/studio/src/tests/window_support.h"

// Last: Xlib defines macros (Status, Bool, None) that other headers use as names.
#include "apps/studio/src/tests/window_x11.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

struct Start {
    const char* name;
    std::optional<std::string> settings;      // settings.json; none: no file
    std::optional<std::string> updated_from;  // updated-from.txt; none: no file
    bool stays_hidden;
};

TEST(HiddenStart, HidesTheMainWindowOnlyWithAVoiceAndNoUpdate) {
    const Start starts[] = {
        {"preset active", R"({"active_voice": "preset-ava"})", std::nullopt, true},
        {"right after an update", R"({"active_voice": "preset-ava"})", "1.1.0", false},
        {"empty updated-from.txt", R"({"active_voice": "preset-ava"})", "", false},
        {"no voice", std::nullopt, std::nullopt, false},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        Display display;
        ASSERT_FALSE(display.name().empty());
        auto home = fresh_dir("hidden");
        const fs::path data = home / "quenlo-data";
        fs::create_directories(data);
        if (s.settings) std::ofstream(data / "settings.json") << *s.settings;
        if (s.updated_from) std::ofstream(data / "updated-from.txt") << *s.updated_from;
        auto env = window_env(display, home);
        env["QUENLO_DATA"] = data.string();
        ::Display* x = open_x(display);
        ASSERT_NE(x, nullptr);
        Child studio({QUENLO_STUDIO, "--hidden"}, env, -1, (home / "studio.log").string());

        // agent.json is written during setup; the window exists from before setup on.
        auto until = std::chrono::steady_clock::now() + 120s;
        bool seen = false, set_up = false;
        while (std::chrono::steady_clock::now() < until && !(set_up && seen)) {
            set_up = set_up || fs::exists(data / "agent.json");
            seen = seen || shown_window_named(x, "Tallowby");
            if (set_up && s.stays_hidden) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(set_up);
        if (s.stays_hidden) {
            // Watched for a while after setup: the window is never mapped.
            for (int i = 0; i < 100 && !seen; ++i) {
                seen = shown_window_named(x, "Tallowby");
                std::this_thread::sleep_for(30ms);
            }
            EXPECT_FALSE(seen);
            EXPECT_TRUE(studio.running());
        } else {
            EXPECT_TRUE(seen);
        }
        EXPECT_FALSE(fs::exists(data / "updated-from.txt"));
        studio.stop();
        XCloseDisplay(x);
    }
}

}  // namespace
}  // namespace quenlo::testing_window
