// The screen-area picker on a screen of two colours, red on the left half and blue on the right,
// at the display scale QUENLO_TEST_SCALE (GDK_SCALE). The pointer is driven with xdotool, which
// works in device pixels; the picker's window and events are in logical units.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"
#include "platform/shell/pictures.h"
#include "platform/shell/tests/gtk_display.h"
#include "platform/shell/tests/test_child.h"
#include "platform/system/process.h"

#ifndef QUENLO_TEST_SCALE
#define QUENLO_TEST_SCALE 1
#endif

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScale = QUENLO_TEST_SCALE;
// The suite is named by its scale, so that the two runs read apart.
#if QUENLO_TEST_SCALE == 2
#define AreaCapture AreaCaptureAtScale2
#else
#define AreaCapture AreaCaptureAtScale1
#endif
const auto* const kDisplay = testing::AddGlobalTestEnvironment(
    new test::GtkDisplay({.env = {{"GDK_SCALE", std::to_string(kScale)}, {"GDK_DPI_SCALE", "1"}}}));

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Result<RgbaPicture> clipboard_picture() {
    auto f = std::async(std::launch::async,
                        [] { return read_clipboard_picture(test::post_to_main, 10s); });
    return test::pump(f);
}

// Runs a program from a thread while the main loop turns, so our clipboard and picker answer.
bool run_pumping(std::vector<std::string> argv) {
    auto f = std::async(std::launch::async, [argv] {
        auto r = run_program(argv, {.quiet = true, .no_input = true});
        return r && *r == 0;
    });
    return test::pump(f);
}

std::string device(double logical) { return std::to_string(static_cast<int>(logical * kScale)); }

// The whole screen as it is shown now, in device pixels.
struct Screen {
    GdkPixbuf* pixbuf;
    explicit Screen() {
        GdkWindow* root = gdk_get_default_root_window();
        pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                            gdk_window_get_height(root));
    }
    ~Screen() { g_object_unref(pixbuf); }
    Rgb at(int x, int y) const {  // device pixels
        const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                          x * gdk_pixbuf_get_n_channels(pixbuf);
        return {p[0], p[1], p[2]};
    }
};

// Turns the main loop until the screen passes `check`, for at most 60 s; false when it never did.
template <class Check>
bool screen_becomes(Check check) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (check(Screen())) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool is(Rgb c, Rgb want, int tolerance = 8) {
    return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
           std::abs(c.b - want.b) <= tolerance;
}

// Dimmed: the colour's own channel well below full, the others still near nothing.
bool dimmed(Rgb c, Rgb full) {
    auto channel = [](int got, int want) { return want ? got > 60 && got < 200 : got < 20; };
    return channel(c.r, full.r) && channel(c.g, full.g) && channel(c.b, full.b);
}

constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255};

class AreaCapture : public testing::Test {
  protected:
    void SetUp() override {
        GdkWindow* root = gdk_get_default_root_window();
        ASSERT_EQ(gdk_window_get_scale_factor(root), kScale);
        width_ = gdk_window_get_width(root);
        height_ = gdk_window_get_height(root);
        ASSERT_EQ(width_ * kScale, 1280);
        shown_ = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(shown_), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(shown_), width_, height_);
        gtk_widget_set_app_paintable(shown_, TRUE);
        g_signal_connect(shown_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) {
                             const int half = gtk_widget_get_allocated_width(w) / 2;
                             const int h = gtk_widget_get_allocated_height(w);
                             cairo_set_source_rgb(cr, 1, 0, 0);
                             cairo_rectangle(cr, 0, 0, half, h);
                             cairo_fill(cr);
                             cairo_set_source_rgb(cr, 0, 0, 1);
                             cairo_rectangle(cr, half, 0, half, h);
                             cairo_fill(cr);
                             return TRUE;
                         }),
                         nullptr);
        gtk_widget_show_all(shown_);
        ASSERT_TRUE(screen_becomes([&](const Screen& s) {
            return is(s.at(10, 10), kRed) && is(s.at(1270, 790), kBlue);
        })) << "the two-colour screen never showed";
    }
    void TearDown() override { gtk_widget_destroy(shown_); }

    // The picker's window: the visible top level that is not the two-colour screen.
    GtkWidget* picker() const {
        GtkWidget* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next)
            if (w->data != shown_ && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                found = GTK_WIDGET(w->data);
        g_list_free(all);
        return found;
    }

    GtkWidget* shown_ = nullptr;
    int width_ = 0, height_ = 0;  // logical
};

TEST_F(AreaCapture, DragOverOneColourPutsThatColourAtDevicePixelsOnTheClipboard) {
    struct Drag {
        const char* name;
        double x0, y0, x1, y1;  // fractions of the logical screen
        Rgb colour;
    };
    const Drag drags[] = {
        {"over the red half", 0.1, 0.2, 0.3, 0.5, kRed},
        {"over the blue half", 0.6, 0.2, 0.8, 0.5, kBlue},
        {"over the blue half, up and left", 0.9, 0.9, 0.7, 0.6, kBlue},
    };
    for (const Drag& d : drags) {
        SCOPED_TRACE(d.name);
        const double x0 = d.x0 * width_, y0 = d.y0 * height_, x1 = d.x1 * width_,
                     y1 = d.y1 * height_;
        // The picker takes the screen as it is when it starts: the last drag's picker must be
        // gone from it first.
        const auto at = [](const Screen& s, double x, double y) {
            return s.at(static_cast<int>(x * kScale), static_cast<int>(y * kScale));
        };
        ASSERT_TRUE(screen_becomes([&](const Screen& s) {
            return is(at(s, x0, y0), d.colour) && is(at(s, x1, y1), d.colour);
        })) << "the screen never showed the colour undimmed";
        ASSERT_TRUE(start_area_capture("Drag over the text"));
        ASSERT_TRUE(run_pumping({"xdotool", "mousemove", device(x0), device(y0), "mousedown", "1",
                                 "mousemove", device((x0 + x1) / 2), device((y0 + y1) / 2),
                                 "mousemove", device(x1), device(y1), "mouseup", "1"}));
        auto picture = clipboard_picture();
        ASSERT_TRUE(picture) << picture.error().chain();
        EXPECT_EQ(picture->width, static_cast<std::uint32_t>(std::abs(x1 - x0) * kScale));
        EXPECT_EQ(picture->height, static_cast<std::uint32_t>(std::abs(y1 - y0) * kScale));
        std::size_t other = 0;
        for (std::size_t i = 0; i + 3 < picture->pixels.size(); i += 4)
            other += !is({picture->pixels[i], picture->pixels[i + 1], picture->pixels[i + 2]},
                         d.colour, 2);
        EXPECT_EQ(other, 0u) << "pixels of the cut that are not the colour dragged over";
        EXPECT_EQ(picker(), nullptr) << "the picker stayed after the drag";
    }
}

TEST_F(AreaCapture, WaitingShowsTheScreenDimmedACrossAndAHintTheDragUndimmed) {
    ASSERT_TRUE(start_area_capture("Drag over the text to read. Esc cancels."));
    // The whole screen as it was, both halves dimmed in place (not a magnified corner).
    const int w = 1280, h = 800;
    ASSERT_TRUE(screen_becomes([&](const Screen& s) {
        return dimmed(s.at(w / 4, h * 3 / 4), kRed) && dimmed(s.at(w * 3 / 4, h * 3 / 4), kBlue) &&
               dimmed(s.at(w - 2, h - 2), kBlue);
    })) << "the picker did not show the screen dimmed";
    // One line of hint: light text in a band at the top centre, none lower down.
    Screen shown;
    int light_top = 0, light_below = 0;
    for (int y = 0; y < h; ++y)
        for (int x = w / 4; x < w * 3 / 4; ++x) {
            const Rgb c = shown.at(x, y);
            if (c.r > 200 && c.g > 200 && c.b > 200) ++(y < 120 * kScale ? light_top : light_below);
        }
    EXPECT_GT(light_top, 20) << "no hint at the top";
    EXPECT_EQ(light_below, 0);
    GtkWidget* window = picker();
    ASSERT_NE(window, nullptr);
    GdkCursor* cursor = gdk_window_get_cursor(gtk_widget_get_window(window));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(gdk_cursor_get_cursor_type(cursor), GDK_CROSSHAIR);

    // While dragging, the rectangle shows the screen as it is and the rest stays dimmed.
    ASSERT_TRUE(run_pumping({"xdotool", "mousemove", device(100), device(100), "mousedown", "1",
                             "mousemove", device(200), device(150)}));
    EXPECT_TRUE(screen_becomes([&](const Screen& s) {
        return is(s.at(150 * kScale, 125 * kScale), kRed) &&
               dimmed(s.at(50 * kScale, 125 * kScale), kRed);
    })) << "the dragged rectangle is not shown undimmed";
    ASSERT_TRUE(run_pumping({"xdotool", "mouseup", "1"}));
    auto picture = clipboard_picture();
    ASSERT_TRUE(picture) << picture.error().chain();
    EXPECT_EQ(picture->width, 100u * kScale);
}

TEST_F(AreaCapture, EscapeLeavesTheClipboardAsItWas) {
    const fs::path dir = fresh_test_dir();
    std::ofstream(dir / "words.txt") << "only words";
    ASSERT_TRUE(
        run_pumping({"xclip", "-selection", "clipboard", "-i", (dir / "words.txt").string()}));
    test::wait_for_clipboard_picture(false);
    ASSERT_TRUE(start_area_capture());
    ASSERT_TRUE(run_pumping({"xdotool", "key", "Escape"}));
    auto after = clipboard_picture();
    EXPECT_FALSE(after) << "Escape put a picture on the clipboard";
    EXPECT_EQ(picker(), nullptr) << "the picker stayed after Escape";
}

}  // namespace
}  // namespace quenlo::platform
