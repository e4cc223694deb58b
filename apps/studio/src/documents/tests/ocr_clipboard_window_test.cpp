// ocr_clipboard as the user meets it: a picture another program put on the X clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <thread>

#include "apps/studio/src/documents/capture.h"
#include "apps/studio/src/documents/document_commands.h"
#include "apps/studio/src/documents/tests/ocr_fixtures.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "base/json.h"
#include "platform/shell/tests/gtk_display.h"
#include "platform/shell/tests/test_child.h"
#include "platform/system/process.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Initialising this constant registers the display before main runs the tests. GoogleTest owns the
// environment and deletes it, so the pointer is not to be freed here.
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new test::GtkDisplay);

// The main loop turns on this thread while the command runs on another, as in the program.
CommandAnswer ocr_clipboard_pumping(const AppHandle& app) {
    // The command calls this on its own thread, and the reading itself is posted to the main loop,
    // which pump keeps turning until the future is ready.
    ReadClipboardPicture reader = [] { return read_clipboard_picture(test::post_to_main); };
    auto f = std::async(std::launch::async, [&] { return ocr_clipboard(app, reader); });
    return test::pump(f);
}

// Callers pass only the type and the file. True needs both a program that started and an exit code
// of 0.
bool xclip(std::vector<std::string> args) {
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    auto r = platform::run_program(args, {.quiet = true, .no_input = true});
    return r && *r == 0;
}

TEST(OcrClipboard, PictureFromTheClipboardAsText) {
    ::setenv("LANGUAGE", "en", 1);
    TestApp app("ocr_clipboard");
    RecordingSink sink;
    AppHandle handle{app.state(), sink, mark, {}};
    const fs::path dir = app.root();
    const std::string text =
        "A heading line\n\nThe first paragraph starts here and\ngoes on to a second line.";
    ASSERT_TRUE(testing_fixtures::render_text_picture(dir / "note.png", text));
    ASSERT_TRUE(xclip({"-t", "image/png", "-i", (dir / "note.png").string()}));
    // Waits until the change of clipboard owner can be seen, so that the command does not read
    // what was there before.
    test::wait_for_clipboard_picture(true);
    auto answer = ocr_clipboard_pumping(handle);
    ASSERT_TRUE(answer) << answer.error().chain();
    // Compared exactly: the blank line remains a paragraph break, while the line break inside the
    // paragraph turns into a space.
    EXPECT_EQ(parse_json(*answer)->get<std::string>(),
              "A heading line\n\nThe first paragraph starts here and goes on to a second line.");

    std::ofstream(dir / "words.txt") << "only words";
    // Takes the clipboard over with plain text, so the picture from before is no longer offered.
    ASSERT_TRUE(xclip({"-i", (dir / "words.txt").string()}));
    test::wait_for_clipboard_picture(false);
    auto none = ocr_clipboard_pumping(handle);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(),
              mark("There's no picture on the clipboard.") + ": the clipboard holds no picture");
}

}  // namespace
}  // namespace quenlo
