// The command groups' tests: real stores in a fresh data folder, every call through
// dispatch_command, the shell's facilities as fakes that record their use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/dispatch.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/dispatch_call.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/shell/bridge.h"
#include "platform/shell/fake_hotkeys.h"
#include "platform/system/clipboard.h"

namespace quenlo {

// A clipboard that another program holds for the first `busy` opens.
class FakeClipboard final : public Clipboard {
  public:
    // Each refused open uses up one of `busy`: with busy = 2 the first two calls fail and the
    // third succeeds. `opens` counts the refused ones too.
    Status open() override {
        std::lock_guard lock(mu);
        ++opens;
        if (busy > 0) {
            --busy;
            return fail("held by another program");
        }
        return {};
    }
    Status empty() override {
        std::lock_guard lock(mu);
        files.clear();
        return {};
    }
    Status set_files(std::span<const std::filesystem::path> f) override {
        std::lock_guard lock(mu);
        // Replaces the earlier list instead of adding to it, so `files` shows what the latest copy
        // put there.
        files.assign(f.begin(), f.end());
        return {};
    }
    void close() override {}

    std::mutex mu;
    int busy = 0;
    int opens = 0;
    std::vector<std::filesystem::path> files;
};

// One call's answer: ("json"|"bytes"|"error", data).
struct Reply {
    std::string kind;
    std::string data;
    bool operator==(const Reply&) const = default;
};
// gtest finds this by its name and uses it in failure messages. The cut at 300 bytes keeps a whole
// audio file out of them.
inline void PrintTo(const Reply& r, std::ostream* os) {
    *os << r.kind << " " << r.data.substr(0, 300);
}
inline Reply ok(std::string json) { return {"json", std::move(json)}; }
inline Reply err(std::string text) { return {"error", std::move(text)}; }
// A failure none of whose words is ours: the general sentence leads them, translated.
inline Reply err_led(std::string text) {
    return err(mark(kGeneralFailure) + "\n" + std::move(text));
}

class Groups : public testing::Test {
  protected:
    // The members' own initialisers have run by now, env_ included. The body adds the facilities
    // that record their use in this fixture.
    explicit Groups(std::string_view presets = {})
        : app_(testing::UnitTest::GetInstance()->current_test_info()->name(), presets) {
        // Notes what the command asked for, then answers with save_to_. While that is empty, the
        // dialog counts as cancelled.
        env_.save_dialog =
            [this](const FileFilter& filter,
                   const std::string& name) -> Result<std::optional<std::filesystem::path>> {
            std::lock_guard lock(dialog_mu_);
            dialogs_.push_back({filter.name, filter.extensions, name});
            return save_to_;
        };
        env_.set_autostart = [this](bool on) -> Status {
            // Returns before the assignment, so a failed change leaves autostart_ as it was.
            if (autostart_fails_) return fail("cannot write the entry");
            autostart_ = on;
            return {};
        };
        env_.clipboard = clipboard_;
        env_.hotkeys = &hotkeys_;
    }
    // A command's thread may still hold its worker token after its last event: wait for it
    // while everything it touches is alive.
    ~Groups() override {
        EXPECT_TRUE(state().workers.quit(std::chrono::minutes(2))) << "a worker still runs";
        // Ends the pool before any member goes. Left to the order of destruction, env_, the
        // hotkeys and the clipboard, declared after it, would be gone first.
        pool_.reset();
    }

    // Turns the asynchronous dispatch into a plain call: it waits up to 60 s for the responder and
    // gives the answer as a Reply.
    Reply ask(std::string_view name, std::string args = "{}") {
        struct Slot {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<shell::Answer> answer;
        };
        // Shared with the responder, as an answer that comes after the time has run out must still
        // find the slot alive.
        auto slot = std::make_shared<Slot>();
        shell::CommandCall call{"main", std::string(name), false, std::move(args),
                                shell::Responder([slot](shell::Answer a) {
                                    std::lock_guard lock(slot->mu);
                                    slot->answer = std::move(a);
                                    slot->cv.notify_all();
                                })};
        EXPECT_TRUE(dispatch_command(env_, call)) << name;
        std::unique_lock lock(slot->mu);
        // The predicate is tested before the first wait, so an answer given during
        // dispatch_command is not missed. On running out of time the kind is "none", which equals
        // neither an ok() nor an err().
        if (!slot->cv.wait_for(lock, std::chrono::seconds(60),
                               [&] { return slot->answer.has_value(); }))
            return {"none", ""};
        switch (slot->answer->kind) {
            case shell::Answer::Kind::json:
                return {"json", slot->answer->data};
            case shell::Answer::Kind::bytes:
                return {"bytes", slot->answer->data};
            // Both kinds of failure come back as "error". This one is first turned into its lines
            // by failure_lines(), the other is passed on as it stands.
            case shell::Answer::Kind::failure:
                return {"error", failure_lines(slot->answer->data)};
            case shell::Answer::Kind::error:
                break;
        }
        return {"error", slot->answer->data};
    }

    AppState& state() { return app_.state(); }
    std::filesystem::path data() const { return app_.data(); }
    // The file's text as it is on disk; a missing file gives an empty string.
    std::string settings_file() const {
        std::ifstream in(app_.data() / "settings.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // settings.json can no longer be written while this folder holds its temporary name.
    void break_settings_file() { std::filesystem::create_directories(data() / "settings.tmp"); }
    void mend_settings_file() { std::filesystem::remove_all(data() / "settings.tmp"); }
    // Read anew from the data folder, so it shows what was saved and not what the running state
    // holds.
    Settings saved_settings() const { return Settings::load(app_.data()); }

    struct Dialog {
        std::string label;
        std::vector<std::string> extensions;
        std::string file_name;
    };

    // The order of these members matters: env_ is initialised from app_, events_ and *pool_, so it
    // has to come after them.
    TestApp app_;
    RecordingSink events_;
    std::unique_ptr<TaskPool> pool_ = std::make_unique<TaskPool>();
    std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
    std::mutex dialog_mu_;
    std::vector<Dialog> dialogs_;
    std::optional<std::filesystem::path> save_to_;
    bool autostart_ = false;
    bool autostart_fails_ = false;
    platform::FakeHotkeys hotkeys_;
    // Translation is replaced by mark(), so a test can tell a text that went through it from one
    // that did not. The open dialog answers as if cancelled.
    CommandEnv env_{
        .app = AppHandle{app_.state(), events_, [](std::string_view t) { return mark(t); },
                         [](std::string, std::string) {}},
        .open_dialog = [](const FileFilter&) -> Result<std::optional<std::filesystem::path>> {
            return std::nullopt;
        },
        .recorder = {},
        .tasks = *pool_,
    };
};

}  // namespace quenlo
