// An application with a library, a voice, the audiobook store and a worker thread, for the
// audiobook tests. The engine is given by the test: the scripted one or the real one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "docread/book.h"
#include "platform/system/files.h"

namespace quenlo {

// A failing comparison names the state by its word.
inline void PrintTo(JobState state, std::ostream* os) {
    *os << (state == JobState::other ? std::string_view("other") : job_state_word(state));
}

// Keep-awake holds taken and still held.
struct AwakeCount {
    std::atomic<int> taken{0};
    std::atomic<int> held{0};
};

class BookApp {
  public:
    // `monotonic`, when given, is the worker's clock in place of the real one.
    explicit BookApp(const std::string& name,
                     std::function<std::chrono::steady_clock::time_point()> monotonic = {})
        : app_(name) {
        AudiobookSystem sys = AudiobookSystem::linux_default();
        if (monotonic) sys.monotonic = std::move(monotonic);
        sys.keep_awake = [awake = awake_]() -> std::shared_ptr<void> {
            awake->taken++;
            awake->held++;
            return std::shared_ptr<void>(nullptr, [awake](void*) { awake->held--; });
        };
        sys.reveal = [this](const std::filesystem::path& p, bool is_file) -> Status {
            std::lock_guard lock(mu_);
            revealed_.emplace_back(p, is_file);
            if (reveal_failure_) return std::unexpected(*reveal_failure_);
            return {};
        };
        auto books = Audiobooks::create(app_.data() / "audiobooks", std::move(sys));
        EXPECT_TRUE(books) << books.error().chain();
        books_ = std::move(*books);
        handle_ = std::make_unique<AppHandle>(AppHandle{
            .state = app_.state(),
            .events = events_,
            .translate = [](std::string_view s) { return std::string(s); },
            .notify =
                [this](std::string title, std::string body) {
                    std::lock_guard lock(mu_);
                    notices_.emplace_back(std::move(title), std::move(body));
                },
            .audiobooks = books_.get(),
        });
    }
    ~BookApp() { stop_worker(); }

    AppState& state() { return app_.state(); }
    Audiobooks& books() { return *books_; }
    const AppHandle& handle() { return *handle_; }
    RecordingSink& events() { return events_; }
    TestApp& app() { return app_; }
    AwakeCount& awake() { return *awake_; }
    // The worker's translator from now on; set before the worker starts.
    void set_translate(Translate translate) { handle_->translate = std::move(translate); }
    std::vector<std::pair<std::string, std::string>> notices() {
        std::lock_guard lock(mu_);
        return notices_;
    }
    // From now on the file manager fails with `why`.
    void fail_reveal(Error why) {
        std::lock_guard lock(mu_);
        reveal_failure_ = std::move(why);
    }
    std::vector<std::pair<std::filesystem::path, bool>> revealed() {
        std::lock_guard lock(mu_);
        return revealed_;
    }

    std::string add_book(const Book& book) {
        auto source = app_.root() / "source.txt";
        EXPECT_TRUE(write_file(source, "x"));
        auto doc = state().library.add(source, book);
        EXPECT_TRUE(doc) << doc.error().chain();
        return doc ? doc->id : "";
    }

    void start_worker(WorkerHooks hooks = {}) {
        auto [sender, receiver] = make_channel<std::monostate>();
        books_->set_wake_sender(std::move(sender));
        hooks_ = std::move(hooks);
        worker_ = std::thread([this, r = std::move(receiver)]() mutable {
            audiobook_worker(*handle_, std::move(r), hooks_);
        });
    }
    void stop_worker() {
        if (!worker_.joinable()) return;
        books_->clear_wake_sender();
        worker_.join();
    }

    // Waits until the job's job.json holds the state; false after the limit.
    bool wait_state(const std::string& id, JobState state,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto job = books_->read_job(id);
            if (job && job->state == state && !books_->current_job()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    TestApp app_;
    RecordingSink events_;
    std::shared_ptr<AwakeCount> awake_ = std::make_shared<AwakeCount>();
    std::unique_ptr<Audiobooks> books_;
    std::unique_ptr<AppHandle> handle_;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> notices_;
    std::vector<std::pair<std::filesystem::path, bool>> revealed_;
    std::optional<Error> reveal_failure_;
    WorkerHooks hooks_;
    std::thread worker_;
};

}  // namespace quenlo
