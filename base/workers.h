// The work a program runs on threads of its own, counted so that the program can end in order:
// quitting asks every piece of work to stop at its next safe point, waits a bounded time until
// none is left, and only then may the process go on to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace quenlo {

class Workers {
  public:
    // Held for as long as a piece of work may touch what quitting waits for.
    class Token {
      public:
        Token(Token&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Token& operator=(Token&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }

      private:
        friend class Workers;
        explicit Token(Workers& owner) : owner_(&owner) {}
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->leave();
        }
        Workers* owner_;
    };

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // A token for work about to begin; none once quitting has begun, and the work is not begun.
    std::optional<Token> enter() {
        std::lock_guard lock(mu_);
        if (quitting_) return std::nullopt;
        ++running_;
        return Token(*this);
    }

    bool quitting() const {
        std::lock_guard lock(mu_);
        return quitting_;
    }
    // Asks to stop once quitting begins: for waits and transfers that take a stop token.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // `stop` runs once when quitting begins, or at once when it already has. It only asks (raises
    // a cancel flag, sends a stop); it must not wait for the work.
    void on_quit(std::function<void()> stop) {
        {
            std::lock_guard lock(mu_);
            if (!quitting_) {
                stops_.push_back(std::move(stop));
                return;
            }
        }
        stop();
    }

    // Begins quitting (once; a later call only waits): no new work begins, every `on_quit` stop
    // runs, then this waits until no token is held or `limit` has passed. True when none is held.
    bool quit(std::chrono::milliseconds limit) {
        std::vector<std::function<void()>> stops;
        {
            std::lock_guard lock(mu_);
            if (!quitting_) {
                quitting_ = true;
                stops.swap(stops_);
            }
        }
        stop_.request_stop();
        for (auto& stop : stops) stop();
        std::unique_lock lock(mu_);
        return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
    }

    std::size_t running() const {
        std::lock_guard lock(mu_);
        return running_;
    }

  private:
    void leave() {
        std::lock_guard lock(mu_);
        if (--running_ == 0) idle_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable idle_;
    std::size_t running_ = 0;                   // under mu_
    bool quitting_ = false;                     // under mu_
    std::vector<std::function<void()>> stops_;  // under mu_
    std::stop_source stop_;
};

}  // namespace quenlo
