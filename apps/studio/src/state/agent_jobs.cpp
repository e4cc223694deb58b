/*
 * Keeps the records of audio jobs and runs their renders on one worker thread. A job is registered
 * with its cancel flag, and its render is queued separately; the thread takes renders from the
 * front of the queue. Progress and results are written by job id through `update`, under the
 * entries lock, while status calls read copies under the same lock. The queue has its own lock, so
 * a running render blocks neither of them.
 */
#include "apps/studio/src/state/agent_jobs.h"

namespace quenlo {

// The flags go up first, so that a running render which watches its flag can end early. `closing_`
// is set under the queue lock so the worker cannot miss it between its check and its wait.
Jobs::~Jobs() {
    cancel_all();
    {
        std::lock_guard lock(queue_mu_);
        closing_ = true;
        queue_.clear();
    }
    queue_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// `cancel` must not be null, as the cancel methods use it unchecked. With 50 jobs remembered, the
// first working and the second done, the second is forgotten and the first stays.
void Jobs::register_job(const AgentJob& job, std::shared_ptr<std::atomic<bool>> cancel) {
    std::lock_guard order_lock(order_mu_);
    std::lock_guard entries_lock(entries_mu_);
    while (order_.size() >= kRemembered) {
        auto it = order_.begin();
        for (; it != order_.end(); ++it) {
            auto e = entries_.find(*it);
            if (e == entries_.end()) break;
            const std::string& s = e->second.job.state;
            if (s != "waiting" && s != "working") break;
        }
        // Every remembered job is still waiting or working, so none is dropped and the list grows
        // past the limit.
        if (it == order_.end()) break;
        // Before the erase below, which makes `it` invalid.
        entries_.erase(*it);
        order_.erase(it);
    }
    order_.push_back(job.id);
    entries_.insert_or_assign(job.id, Entry{job, std::move(cancel)});
}

void Jobs::enqueue(std::function<void()> render) {
    {
        std::lock_guard lock(queue_mu_);
        if (closing_) return;
        queue_.push_back(std::move(render));
        // Checked under the lock, so two callers cannot both start a worker.
        if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    }
    queue_cv_.notify_one();
}

void Jobs::work() {
    for (;;) {
        std::function<void()> render;
        {
            std::unique_lock lock(queue_mu_);
            queue_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            // Closing wins over renders still queued.
            if (closing_) return;
            render = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the queue lock, so others can enqueue meanwhile.
        render();
    }
}

void Jobs::cancel_all() {
    std::lock_guard lock(entries_mu_);
    for (auto& [id, entry] : entries_) entry.cancel->store(true);
}

std::optional<AgentJob> Jobs::status(const std::string& id) const {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.job;
}

std::optional<AgentJob> Jobs::cancel(const std::string& id) {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // Only the flag changes here; the state in the answer may still be "working" until `finish` is
    // called.
    it->second.cancel->store(true);
    return it->second.job;
}

template <class F>
void Jobs::update(const std::string& id, F&& change) {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) change(it->second.job);
}

void Jobs::set_working(const std::string& id) {
    update(id, [](AgentJob& j) { j.state = "working"; });
}

void Jobs::add_file(const std::string& id, Made made, std::size_t index) {
    update(id, [&](AgentJob& j) {
        j.files.push_back(std::move(made));
        // `index` counts from 0, so the file with index 0 makes `done` 1.
        j.done = index + 1;
    });
}

void Jobs::set_outputs(const std::string& id, std::string combined, std::string captions,
                       std::string manifest) {
    update(id, [&](AgentJob& j) {
        j.combined = std::move(combined);
        j.captions = std::move(captions);
        j.manifest = std::move(manifest);
    });
}

void Jobs::set_seconds(const std::string& id, double seconds) {
    update(id, [&](AgentJob& j) { j.seconds = seconds; });
}

void Jobs::finish(const std::string& id, const JobOutcome& outcome) {
    update(id, [&](AgentJob& j) {
        if (const bool* all = std::get_if<bool>(&outcome)) {
            j.state = *all ? "done" : "cancelled";
        } else {
            const auto& failure = std::get<JobFailure>(outcome);
            j.state = "failed";
            j.error = failure.text;
            j.error_kind = failure.kind;
        }
    });
}

std::vector<std::string> Jobs::order() const {
    std::lock_guard lock(order_mu_);
    return order_;
}

}  // namespace quenlo
