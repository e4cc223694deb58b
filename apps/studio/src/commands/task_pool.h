// The threads that run the task commands. The pool grows whenever every thread is busy, so no
// task waits behind one that blocks (a dialog, a long pause); a thread idle for a while ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlo {

class TaskPool {
  public:
    using Task = std::move_only_function<void()>;

    explicit TaskPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    // Runs the tasks still queued, then waits for every thread.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Starts `task` at once on an idle thread, or on a new one when none is idle. Callable from
    // any thread, also from a task.
    void spawn(Task task);

    // Threads alive now.
    std::size_t threads();

  private:
    void work();

    const std::chrono::milliseconds idle_limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    std::deque<Task> queue_;  // under mu_
    std::size_t idle_ = 0;    // threads waiting for a task, under mu_
    std::size_t alive_ = 0;   // under mu_
    bool stopping_ = false;   // under mu_
};

}  // namespace quenlo
