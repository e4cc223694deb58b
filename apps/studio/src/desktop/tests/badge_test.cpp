// The badge's window is put up by the badge's own thread: a hide that comes first keeps it down,
// and a hide that comes while it comes up waits for it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <thread>

#include "apps/studio/src/desktop/badge.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

// The window's calls in order; a show may be held until the test lets it go.
struct LoggedBadge final : BadgeWindow {
    std::mutex mu;
    std::vector<std::string> calls;
    bool hold_show = false;
    std::promise<void> entered, release;
    void log(std::string s) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(s));
    }
    void run_script(std::string script) override { log(std::move(script)); }
    void show() override {
        if (hold_show) {
            entered.set_value();
            // Bounded: a show made on the caller's own thread would wait here for the test.
            release.get_future().wait_for(30s);
        }
        log("show");
    }
    void hide() override { log("hide"); }
    void move_to(int x, int y) override { log(fmt::format("move {} {}", x, y)); }
    std::optional<std::pair<double, double>> pointer() override { return std::pair{300.0, 200.0}; }
    std::optional<double> scale_factor() override { return 1.0; }
};

TEST(BadgeThread, AHideBeforeItsThreadRunsKeepsTheWindowDown) {
    LoggedBadge window;
    std::vector<std::function<void()>> threads;
    BadgeEnv env;
    env.window = &window;
    env.start_thread = [&](std::function<void()> f) { threads.push_back(std::move(f)); };
    show_badge(env, false);
    EXPECT_TRUE(window.calls.empty());
    hide_badge(env);
    ASSERT_EQ(threads.size(), 1u);
    threads[0]();
    EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
}

TEST(BadgeThread, AHideWhileTheWindowComesUpComesAfterIt) {
    LoggedBadge window;
    window.hold_show = true;
    std::vector<std::thread> threads;
    BadgeEnv env;
    env.window = &window;
    env.start_thread = [&](std::function<void()> f) { threads.emplace_back(std::move(f)); };
    show_badge(env, false);
    window.entered.get_future().wait();
    threads.emplace_back([&] { hide_badge(env); });
    std::this_thread::sleep_for(50ms);  // room for a hide that would not wait
    window.release.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(window.calls, (std::vector<std::string>{badge_state_script("working"), "move 314 216",
                                                      "show", "hide"}));
}

}  // namespace
}  // namespace quenlo
