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
#include "platform/shell/tests/test_child.h"
#include "platform/system/process.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenlo::test::TestChild;

class Display : public testing::Environment {
  public:
    void SetUp() override {
        xvfb_ = std::make_unique<TestChild>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"},
            test::ChildOptions{.pipe_fd3 = true, .quiet = true});
        auto number = xvfb_->read_fd3_line();
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK found no display";
    }
    void TearDown() override { xvfb_.reset(); }

  private:
    std::unique_ptr<TestChild> xvfb_;
};

const auto* const kDisplay = testing::AddGlobalTestEnvironment(new Display);

gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

// The main loop turns on this thread while the command runs on another, as in the program.
CommandAnswer ocr_clipboard_pumping(const AppHandle& app) {
    ReadClipboardPicture reader = [] {
        return read_clipboard_picture([](std::function<void()> work) {
            g_idle_add(run_posted, new std::function<void()>(std::move(work)));
        });
    };
    auto f = std::async(std::launch::async, [&] { return ocr_clipboard(app, reader); });
    while (f.wait_for(0ms) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return f.get();
}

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
    test::wait_for_clipboard_picture(true);
    auto answer = ocr_clipboard_pumping(handle);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(parse_json(*answer)->get<std::string>(),
              "A heading line\n\nThe first paragraph starts here and goes on to a second line.");

    std::ofstream(dir / "words.txt") << "only words";
    ASSERT_TRUE(xclip({"-i", (dir / "words.txt").string()}));
    test::wait_for_clipboard_picture(false);
    auto none = ocr_clipboard_pumping(handle);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              mark("There's no picture on the clipboard.: the clipboard holds no picture"));
}

}  // namespace
}  // namespace quenlo
