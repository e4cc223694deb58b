// An event sink for tests: keeps every event with its payload and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/studio/src/state/events.h"

namespace quenlo {

class RecordingSink final : public EventSink {
  public:
    void emit(std::string_view event, std::string_view payload) override {
        if (on_emit) on_emit(event);
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(event), std::string(payload));
        }
        cv_.notify_all();
    }

    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    // Waits until at least `n` events have come; false at the time limit.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    }

    // Called on the emitting thread before the event is recorded; set before any event comes.
    std::function<void(std::string_view event)> on_emit;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace quenlo
