/*
 * Reads the clipboard through a real X selection owner and checks the pixels. ImageMagick makes a
 * one-colour PNG without alpha and xclip offers it, so size and colour are known in advance; a
 * text file then takes the clipboard and the read must fail. Each read comes after a wait, since
 * xclip returns before its copy owns the selection.
 */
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

// Registered during static initialisation, so GoogleTest sets it up before the first test;
// GoogleTest also owns and deletes it.
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new test::GtkDisplay);

// The read runs on a second thread while this one pumps, so work posted to the main thread can be
// served.
Result<RgbaPicture> clipboard_picture() {
    auto f = std::async(std::launch::async,
                        [] { return read_clipboard_picture(test::post_to_main, 10s); });
    return test::pump(f);
}

// Output goes to /dev/null: xclip's background copy would hold a captured stream open.
bool run(std::vector<std::string> argv) {
    // False both when the program gave no exit code and when that code is not 0.
    auto r = run_program(argv, {.quiet = true, .no_input = true});
    return r && *r == 0;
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

    // The temporary stream closes at the end of this statement, so the words are on disk before
    // xclip opens the file.
    std::ofstream(dir / "words.txt") << "only words";
    ASSERT_TRUE(run({"xclip", "-selection", "clipboard", "-i", (dir / "words.txt").string()}));
    test::wait_for_clipboard_picture(false);
    auto none = clipboard_picture();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "the clipboard holds no picture");
}

}  // namespace
}  // namespace quenlo::platform
