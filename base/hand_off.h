// Work handed from one thread to another in order. A thread's start and end cost a clone, the
// stack's pages handed back and a flush of every processor's address cache; work handed off for
// every request runs instead on threads kept once their job is done.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quenlo {

// Threads kept for jobs: one is made whenever no kept one is free for a new job, and idle ones wait
// for the next job until the process ends.
class KeptThreads {
  public:
    // Throws std::system_error when a thread is needed and none can be started; nothing is queued
    // then.
    static void run(std::function<void()> job) {
        Pool& p = pool();
        std::unique_lock lock(p.mu);
        // Each queued job takes one of the idle threads; a job for which none is left gets a new
        // one (a job may hold its thread for long, so none waits for another's end).
        if (static_cast<std::size_t>(p.idle) <= p.jobs.size()) {
            std::thread([&p] { p.loop(); }).detach();
            ++p.idle;
        }
        p.jobs.push_back(std::move(job));
        lock.unlock();
        p.ready.notify_one();
    }

  private:
    struct Pool {
        std::mutex mu;
        std::condition_variable ready;
        std::deque<std::function<void()>> jobs;  // guarded by mu
        int idle = 0;                            // threads waiting for a job; guarded by mu

        [[noreturn]] void loop() {
            std::unique_lock lock(mu);
            for (;;) {
                ready.wait(lock, [&] { return !jobs.empty(); });
                std::function<void()> job = std::move(jobs.front());
                jobs.pop_front();
                --idle;
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                ++idle;
            }
        }
    };
    // Never destroyed: idle threads wait on it while the process ends.
    static Pool& pool() {
        static auto* p = new Pool;
        return *p;
    }
};

// Hands items to `take` on a kept thread, in order and one at a time, while the giving thread
// goes on; when no thread can be had, `take` runs on the giving thread. `close` (and the
// destructor) waits until every item given is taken. `give` and `close` are called from one
// thread at a time.
template <class T>
class HandOff {
  public:
    explicit HandOff(std::function<void(T&)> take) : take_(std::move(take)) {
        try {
            KeptThreads::run([this] { loop(); });
            threaded_ = true;
        } catch (const std::system_error&) {
        }
    }
    ~HandOff() { close(); }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    void give(T item) {
        if (!threaded_) return take_(item);
        {
            std::lock_guard lock(mu_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }

    void close() {
        if (!threaded_) return;
        std::unique_lock lock(mu_);
        closed_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return ended_; });
        threaded_ = false;
    }

  private:
    // Once it has said it ended, under the lock, the kept thread touches nothing of this.
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
            if (items_.empty()) break;
            T item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            take_(item);
            lock.lock();
        }
        ended_ = true;
        changed_.notify_all();
    }

    std::function<void(T&)> take_;
    bool threaded_ = false;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<T> items_;  // guarded by mu_
    bool closed_ = false;  // guarded by mu_
    bool ended_ = false;   // guarded by mu_
};

}  // namespace quenlo
