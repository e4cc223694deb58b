// A doorbell between threads: any thread rings, one sleeper waits for a ring or a time limit.
// A ring while nobody waits is kept until the next wait, so none is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quenlo {

class Wakeup {
  public:
    void ring() {
        {
            std::lock_guard lock(mu_);
            rung_ = true;
        }
        cv_.notify_all();
    }
    // True when rung (the ring is taken), false after `limit` without one.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        const bool rung = cv_.wait_for(lock, limit, [this] { return rung_; });
        rung_ = false;
        return rung;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;  // under mu_
};

}  // namespace quenlo
