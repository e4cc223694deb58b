/*
 * Opens the real open, save and folder choosers on a display owned by the test process and checks
 * what each call returns. A chooser call blocks its caller, so a DialogDriver is constructed
 * first: its thread finds the window by title, focuses it and sends keys through xdotool. Once the
 * call is back, finish() joins that thread and reports the step that failed. The last test calls
 * from a worker while the main thread turns the GTK loop; the filter patterns need no window.
 */
#include "platform/shell/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"
#include "platform/shell/tests/gtk_display.h"
#include "platform/shell/tests/test_child.h"
#include "platform/system/process.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GTK's own dialog, which xdotool can reach.
const auto* const kDisplay =
    testing::AddGlobalTestEnvironment(new test::GtkDisplay({.env = {{"GTK_USE_PORTAL", "0"}}}));

// Posted as an idle callback, so that it runs on the loop the open dialog is turning and not on
// the driver's thread. The cancel response lets the blocked chooser call return. The list is the
// caller's to free, the windows in it are not.
gboolean cancel_all_dialogs(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
    g_list_free(windows);
    return G_SOURCE_REMOVE;
}

// Drives the dialog titled `title`, from a thread of its own, with xdotool once the dialog is
// shown and has the focus. Should a step fail, every dialog is cancelled so the test cannot hang.
class DialogDriver {
  public:
    DialogDriver(std::string title, std::vector<std::vector<std::string>> steps)
        : thread_(
              [this, title = std::move(title), steps = std::move(steps)] { run(title, steps); }) {}
    ~DialogDriver() { finish(); }
    // Waits for the steps; empty when all of them worked, else what failed.
    std::string finish() {
        // A second call finds nothing to join, so the destructor may follow an explicit finish().
        // The join also makes failure_ readable here without a lock.
        if (thread_.joinable()) thread_.join();
        return failure_;
    }

  private:
    // The time limit ends a --sync wait whose window never comes. On failure args[1] names the
    // command, because the program name was put in front: a failed search leaves "search failed:
    // ..." in failure_.
    bool xdotool(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), "xdotool");
        auto r = run_captured(args, 1 << 16, {.no_input = true, .time_limit = 20s});
        if (!r || r->end != CapturedRun::End::exited || r->exit_code != 0) {
            failure_ = args[1] + " failed" + (r ? ": " + r->err : ": " + r.error().chain());
            return false;
        }
        if (out) *out = r->out;
        return true;
    }

    void run(const std::string& title, const std::vector<std::vector<std::string>>& steps) {
        std::string ids;
        // The search walks every window; one that vanishes during the walk (GTK's short-lived
        // helper windows) makes it fail with BadWindow, so it is tried again.
        bool ok = false;
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
            // Anchored, so that "Open" does not match "Open a document"; the title is read as a
            // regular expression.
            ok = xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, &ids);
            if (!ok && failure_.find("BadWindow") == std::string::npos) break;
        }
        // A successful retry has to wipe the message of the attempt before it, or finish() would
        // report a failure.
        if (ok) failure_.clear();
        std::string id = ids.substr(0, ids.find('\n'));
        ok = ok && xdotool({"windowfocus", "--sync", id});
        // After a failure the remaining steps are skipped, so failure_ keeps the first message.
        for (const auto& step : steps) ok = ok && xdotool(step);
        if (!ok) g_idle_add(cancel_all_dialogs, nullptr);
    }

    std::string failure_;
    // Declared after failure_, because the thread starts during construction and may write there
    // at once.
    std::thread thread_;
};

fs::path folder_with_a_file() {
    auto dir = fresh_test_dir();
    std::ofstream(dir / "pick me.txt") << "x";
    return dir;
}

// Letters outside brackets become a pair of both cases, while digits, wildcards, sets and escaped
// characters stay: "*.mp3" gives "*.[mM][pP]3". The set in "[ab]*.md" keeps its case, so "A1.md"
// is still refused.
TEST(Dialogs, FilterGlobsMatchAnyCase) {
    struct Case {
        std::string pattern, glob;
        std::vector<std::string> match, no_match;
    } cases[] = {
        {"*.pdf", "*.[pP][dD][fF]", {"a.pdf", "REPORT.PDF", "x.Pdf"}, {"a.pdfx", "pdf", "a.txt"}},
        {"*.tar.gz", "*.[tT][aA][rR].[gG][zZ]", {"b.TAR.gz"}, {"b.tgz"}},
        {"*.mp3", "*.[mM][pP]3", {"song.MP3", "song.mP3"}, {"song.mp4"}},
        {"[ab]*.md", "[ab]*.[mM][dD]", {"a1.MD", "b.md"}, {"A1.md", "c.md"}},
        {"*\\*.txt", "*\\*.[tT][xX][tT]", {"x*.TXT"}, {"x.txt"}},
        {"note-?.TXT", "[nN][oO][tT][eE]-?.[tT][xX][tT]", {"Note-1.txt"}, {"note-12.txt"}},
        {"*", "*", {"anything"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(any_case_glob(c.pattern), c.glob) << c.pattern;
        // GTK's own matcher agrees.
        GtkFileFilter* filter = gtk_file_filter_new();
        // A new filter has a floating reference; sinking it makes the unref below the one that
        // frees it.
        g_object_ref_sink(filter);
        gtk_file_filter_add_pattern(filter, any_case_glob(c.pattern).c_str());
        for (bool wanted : {true, false}) {
            for (const auto& name : wanted ? c.match : c.no_match) {
                GtkFileFilterInfo info{};
                info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
                info.display_name = name.c_str();
                EXPECT_EQ(bool(gtk_file_filter_filter(filter, &info)), wanted)
                    << c.pattern << " on " << name;
            }
        }
        g_object_unref(filter);
    }
    EXPECT_EQ(FileFilter::extensions("Audio", {"wav", "mp3"}).patterns,
              (std::vector<std::string>{"*.wav", "*.mp3"}));
}

TEST(Dialogs, EscapeAnswersNone) {
    auto dir = folder_with_a_file();
    using Dialog = std::optional<fs::path> (*)(const DialogOptions&);
    // The function pointer type picks the pick_folder overload that takes options alone; the other
    // takes a MainThreadRunner first.
    const std::pair<const char*, Dialog> dialogs[] = {{"Open a document", open_file},
                                                      {"Save the audio", save_file},
                                                      {"Choose a folder", pick_folder}};
    for (const auto& [title, dialog] : dialogs) {
        DialogDriver driver(title, {{"key", "Escape"}});
        auto chosen = dialog({.title = title,
                              .filters = {FileFilter::extensions("Text", {"txt"})},
                              .folder = dir,
                              .file_name = "out.wav"});
        EXPECT_EQ(driver.finish(), "") << title;
        EXPECT_EQ(chosen, std::nullopt) << title;
    }
}

TEST(Dialogs, OpenGivesTheTypedFile) {
    auto dir = folder_with_a_file();
    DialogDriver driver(
        "Open", {{"key", "ctrl+l"}, {"type", "--delay", "30", "pick me.txt"}, {"key", "Return"}});
    auto chosen = open_file({.title = "Open", .filters = {{"Text", {"*.TXT"}}}, .folder = dir});
    EXPECT_EQ(driver.finish(), "");
    EXPECT_EQ(chosen, dir / "pick me.txt");
}

TEST(Dialogs, SaveProposesTheNameInTheStartingFolder) {
    auto dir = folder_with_a_file();
    // Return accepts the proposal untouched. The fresh folder has no file of that name, so no
    // overwrite question can come up.
    DialogDriver driver("Save", {{"key", "Return"}});
    auto chosen = save_file({.title = "Save", .folder = dir, .file_name = "chapter 1.m4a"});
    EXPECT_EQ(driver.finish(), "");
    EXPECT_EQ(chosen, dir / "chapter 1.m4a");
}

TEST(Dialogs, AWorkerThreadWaitsForTheFolderPicker) {
    auto dir = folder_with_a_file();
    fs::create_directories(dir / "inner");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto main_thread = std::this_thread::get_id();
    bool ran_on_main = false;
    // The shell's post_sync, in small: the job runs on the main loop, the caller waits for it.
    MainThreadRunner on_main = [&](std::function<void()> job) {
        std::promise<void> done;
        auto task = [&] {
            ran_on_main = std::this_thread::get_id() == main_thread;
            job();
            done.set_value();
        };
        g_idle_add(
            [](gpointer t) {
                (*static_cast<decltype(task)*>(t))();
                return G_SOURCE_REMOVE;
            },
            &task);
        // The idle callback holds only a pointer to task, which lives in this frame: returning
        // before the job is over would leave it dangling.
        done.get_future().wait();
    };

    std::optional<fs::path> escaped, chosen;
    std::thread worker([&] {
        {
            DialogDriver driver("Pick", {{"key", "Escape"}});
            escaped = pick_folder(on_main, {.title = "Pick", .folder = dir});
            EXPECT_EQ(driver.finish(), "");
        }
        {
            DialogDriver driver("Pick", {{"key", "Return"}});
            // Return with nothing picked answers the starting folder itself, not the "inner"
            // folder inside it.
            chosen = pick_folder(on_main, {.title = "Pick", .folder = dir});
            EXPECT_EQ(driver.finish(), "");
        }
        g_idle_add(
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    // The main thread has to turn the loop here, or the jobs posted by the worker would never run.
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(escaped, std::nullopt);
    EXPECT_EQ(chosen, dir);
}

}  // namespace
}  // namespace quenlo::platform
