// A display server of the test process's own, in place before GTK starts, and the helpers that let
// a test turn GTK's main loop while the code under test runs on another thread.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/tests/test_child.h"

namespace quenlo::test {

struct GtkDisplayOptions {
    std::vector<std::pair<std::string, std::string>> env = {};  // set before GTK starts
    bool keep_session_bus = false;                              // else GTK runs with no session bus
};

// Registered with testing::AddGlobalTestEnvironment: Xvfb for the whole test program.
class GtkDisplay : public testing::Environment {
  public:
    explicit GtkDisplay(GtkDisplayOptions options = {}) : options_(std::move(options)) {}

    void SetUp() override {
        // Two servers starting side by side can meet on one number, and the later then ends
        // without one: up to three starts.
        std::string number;
        for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) {
            xvfb_ = std::make_unique<TestChild>(
                std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                         "-nolisten", "tcp"},
                ChildOptions{.pipe_fd3 = true, .quiet = true});
            number = xvfb_->read_fd3_line();
        }
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        for (const auto& [name, value] : options_.env) ::setenv(name.c_str(), value.c_str(), 1);
        if (!options_.keep_session_bus) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK found no display";
    }
    void TearDown() override { xvfb_.reset(); }

  private:
    GtkDisplayOptions options_;
    std::unique_ptr<TestChild> xvfb_;
};

// Runs `work` on the main thread at its loop's next idle turn, as the program's posting does.
inline void post_to_main(std::function<void()> work) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> posted(
                static_cast<std::function<void()>*>(data));
            (*posted)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
}

// Turns the main loop until `f` is ready, and gives its value.
template <class T>
T pump(std::future<T>& f) {
    using namespace std::chrono_literals;
    while (f.wait_for(0ms) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return f.get();
}

}  // namespace quenlo::test
