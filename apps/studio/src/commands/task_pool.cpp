#include "apps/studio/src/commands/task_pool.h"

#include <utility>

namespace quenlo {

TaskPool::TaskPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [&] { return alive_ == 0; });
}

void TaskPool::spawn(Task task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Each idle thread takes one queued task; only tasks beyond them need a thread of their own.
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    ++alive_;
    std::thread([this] { work(); }).detach();
}

std::size_t TaskPool::threads() {
    std::lock_guard lock(mu_);
    return alive_;
}

void TaskPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // the task's captures go before the pool may end
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken =
            wake_.wait_for(lock, idle_limit_, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) break;
    }
    // The last thing this thread touches: once alive_ is 0 the pool may be destroyed.
    if (--alive_ == 0) gone_.notify_all();
}

}  // namespace quenlo
