#include "apps/studio/src/desktop/badge.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/shell/app.h"

namespace quenlo {

namespace {

using namespace std::chrono_literals;

constexpr double kOffsetX = 14, kOffsetY = 16;
constexpr auto kFollowPeriod = 16ms;
constexpr auto kStartWait = 60s;
constexpr const char* kLabel = "badge";

// Held while the window is shown or hidden for a generation, so that the show of one generation
// and the hide of a newer one never cross: whichever comes second wins. Taken on action and badge
// threads only, never on the main loop, which the window's calls wait for.
std::mutex& window_turn() {
    static std::mutex mu;
    return mu;
}

int to_pixel(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (r >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

class ShellBadge final : public BadgeWindow {
  public:
    explicit ShellBadge(shell::App& app) : app_(app) {}
    void run_script(std::string script) override { app_.eval(kLabel, std::move(script)); }
    void show() override { (void)app_.show(kLabel); }
    void hide() override { (void)app_.hide(kLabel); }
    void move_to(int x, int y) override { (void)app_.move_to(kLabel, x, y); }
    std::optional<std::pair<double, double>> pointer() override {
        auto p = app_.pointer_position();
        if (!p) return std::nullopt;
        return *p;
    }
    std::optional<double> scale_factor() override {
        auto s = app_.scale_factor(kLabel);
        if (!s) return std::nullopt;
        return *s;
    }

  private:
    shell::App& app_;
};

}  // namespace

std::atomic<std::uint64_t>& badge_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

std::string badge_state_script(std::string_view state) {
    return fmt::format("document.body.dataset.state = \"{}\"", state);
}

Status create_badge_window(shell::App& app) {
    shell::WindowConfig config;
    config.label = kLabel;
    config.url = "badge.html";
    config.title = "Tallowby";
    config.width = 54;
    config.height = 32;
    config.visible = false;
    config.overlay = true;
    RETURN_IF_ERROR(app.create_window(config));
    return app.ignore_mouse(kLabel);
}

std::unique_ptr<BadgeWindow> shell_badge_window(shell::App& app) {
    if (!app.has_window(kLabel)) return nullptr;
    return std::make_unique<ShellBadge>(app);
}

void place_badge(BadgeWindow& window) {
    auto pointer = window.pointer();
    auto scale = window.scale_factor();
    if (!pointer || !scale) return;
    window.move_to(to_pixel(pointer->first + kOffsetX * *scale),
                   to_pixel(pointer->second + kOffsetY * *scale));
}

void show_badge(const BadgeEnv& env, bool speech) {
    if (!env.window) return;
    const std::uint64_t generation = badge_generation().fetch_add(1) + 1;
    // The badge's own thread puts the window up: each of its calls waits for the main loop, and the
    // caller goes on meanwhile with its own work there (the clipboard).
    env.start_thread([env, generation, speech] { badge_follow_loop(env, generation, speech); });
}

void hide_badge(const BadgeEnv& env) {
    badge_generation().fetch_add(1);
    if (!env.window) return;
    std::lock_guard turn(window_turn());
    env.window->hide();
}

void badge_follow_loop(const BadgeEnv& env, std::uint64_t generation, bool speech) {
    BadgeWindow& window = *env.window;
    const auto start = env.clock.now();
    auto current = [&] { return badge_generation().load() == generation; };
    {
        std::lock_guard turn(window_turn());
        if (!current()) return;  // hidden or taken over before it came up: never shown
        window.run_script(badge_state_script("working"));
        place_badge(window);
        window.show();
    }
    if (current()) {
        if (!speech) {
            while (current()) {
                place_badge(window);
                env.clock.sleep(kFollowPeriod);
            }
        } else {
            bool begun = false, shown = false;
            while (true) {
                place_badge(window);
                const bool speaking = env.player_is_speaking();
                if (!shown) {
                    auto status = env.player_status();
                    if (status && status->started) {
                        window.run_script(badge_state_script("speaking"));
                        shown = true;
                    }
                }
                if (begun && !speaking) break;
                if (!begun && env.clock.now() - start > kStartWait) break;
                begun = begun || speaking;
                env.clock.sleep(kFollowPeriod);
                if (!current()) break;
            }
        }
    }
    std::lock_guard turn(window_turn());
    std::uint64_t expected = generation;
    if (badge_generation().compare_exchange_strong(expected, generation + 1)) window.hide();
}

}  // namespace quenlo
