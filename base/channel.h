// An unbounded channel with many senders and one receiver. The receiver sees the end once every
// sender is gone and the queue is drained; a sender sees the receiver go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenlo {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone; the value is dropped then.
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->cv.notify_one();
        return true;
    }

    explicit operator bool() const { return s_ != nullptr; }

  private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            --s_->senders;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class RecvStatus { kValue, kTimeout, kClosed };

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop(lock);
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(s_->mu);
        return pop(lock);
    }

    // Waits up to `timeout`; `status` tells a time-out from the end of the channel.
    std::optional<T> recv_for(std::chrono::nanoseconds timeout, RecvStatus* status = nullptr) {
        std::unique_lock lock(s_->mu);
        bool ready =
            s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        auto v = pop(lock);
        if (status)
            *status = v ? RecvStatus::kValue : (ready ? RecvStatus::kClosed : RecvStatus::kTimeout);
        return v;
    }

    bool closed() const {
        std::lock_guard lock(s_->mu);
        return s_->queue.empty() && s_->senders == 0;
    }

  private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    void close() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        s_->receiver_alive = false;
        s_->queue.clear();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quenlo
