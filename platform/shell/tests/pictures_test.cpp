#include "platform/shell/pictures.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/tests/temp_dir.h"
#include "platform/shell/tests/gtk_display.h"
#include "platform/shell/tests/test_child.h"
#include "platform/system/process.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const kDisplay = testing::AddGlobalTestEnvironment(new test::GtkDisplay);

Result<RgbaPicture> clipboard_picture() {
    auto f = std::async(std::launch::async, [] { return read_clipboard_picture(test::post_to_main, 10s); });
    return test::pump(f);
}

// Output goes to /dev/null: xclip's background copy would hold a captured stream open.
bool run(std::vector<std::string> argv) {
    auto r = run_program(argv, {.quiet = true, .no_input = true});
    return r && *r == 0;
}

// Runs a program from a thread while the main loop turns, so our clipboard and picker answer.
bool run_pumping(std::vector<std::string> argv) {
    auto f = std::async(std::launch::async, [argv] { return run(argv); });
    return test::pump(f);
}

TEST(ClipboardPicture, PictureFromAnotherProgramAndTextOnly) {
    const fs::path dir = fresh_test_dir();
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "30x20", "xc:#ff8000", "-alpha", "off",
                     (dir / "orange.png").string()}));
    // xclip keeps serving the selection from the background until another program takes it.
    ASSERT_TRUE(run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i",
                     (dir / "orange.png").string()}));
    test::wait_for_clipboard_picture(true);
    auto picture = clipboard_picture();
    ASSERT_TRUE(picture) << picture.error().chain();
    EXPECT_EQ(picture->width, 30u);
    EXPECT_EQ(picture->height, 20u);
    ASSERT_EQ(picture->pixels.size(), 30u * 20 * 4);
    EXPECT_EQ(picture->pixels[0], 255);
    EXPECT_EQ(picture->pixels[1], 128);
    EXPECT_EQ(picture->pixels[2], 0);
    EXPECT_EQ(picture->pixels[3], 255);  // alpha added

    std::ofstream(dir / "words.txt") << "only words";
    ASSERT_TRUE(run({"xclip", "-selection", "clipboard", "-i", (dir / "words.txt").string()}));
    test::wait_for_clipboard_picture(false);
    auto none = clipboard_picture();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "the clipboard holds no picture");
}

TEST(AreaCapture, DragLeavesThatPartOnTheClipboardEscapeNothing) {
    // Something to see on the screen: a window full of text.
    GtkWidget* shown = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_container_add(GTK_CONTAINER(shown), gtk_label_new("Text shown on the screen"));
    gtk_window_move(GTK_WINDOW(shown), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(shown), 600, 300);
    gtk_widget_show_all(shown);
    while (g_main_context_iteration(nullptr, FALSE)) {}

    ASSERT_TRUE(start_area_capture());
    ASSERT_TRUE(run_pumping({"xdotool", "mousemove", "50", "40", "mousedown", "1", "mousemove",
                             "150", "90", "mousemove", "250", "140", "mouseup", "1"}));
    auto picture = clipboard_picture();
    ASSERT_TRUE(picture) << picture.error().chain();
    EXPECT_EQ(picture->width, 200u);
    EXPECT_EQ(picture->height, 100u);

    const fs::path dir = fresh_test_dir();
    std::ofstream(dir / "words.txt") << "only words";
    ASSERT_TRUE(run_pumping({"xclip", "-selection", "clipboard", "-i", (dir / "words.txt").string()}));
    ASSERT_TRUE(start_area_capture());
    ASSERT_TRUE(run_pumping({"xdotool", "key", "Escape"}));
    auto after = clipboard_picture();
    EXPECT_FALSE(after) << "Escape put a picture on the clipboard";
    // The picker is gone: no popup but the shown window remains.
    int popups = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) popups += gtk_widget_get_visible(GTK_WIDGET(w->data));
    g_list_free(all);
    EXPECT_EQ(popups, 1);
    gtk_widget_destroy(shown);
}

}  // namespace
}  // namespace quenlo::platform
