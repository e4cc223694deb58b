// The registry of agent audio jobs: their records, cancel flags and the one worker that renders
// them in registration order. Jobs live in memory only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "apps/studio/src/state/payloads.h"

namespace quenlo {

// One job as the service reports it.
struct AgentJob {
    std::string id;
    std::string state = "waiting";  // "waiting", "working", "done", "cancelled", "failed"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::vector<Made> files;
    std::optional<std::string> combined;
    std::optional<std::string> captions;
    std::optional<std::string> manifest;
    std::optional<double> seconds;
    std::optional<std::string> error;
    ErrorKind error_kind = ErrorKind::none;  // with `error`
};

// A render that failed: what the user reads of it, and the failure's kind.
struct JobFailure {
    std::string text;
    ErrorKind kind = ErrorKind::none;
};
// true: every line made; false: stopped by the cancel flag; else the failure.
using JobOutcome = std::variant<bool, JobFailure>;

class Jobs {
  public:
    Jobs() = default;
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;
    // Raises every cancel flag, drops the renders not begun and waits for the one that runs.
    ~Jobs();

    // At most this many finished jobs stay remembered.
    static constexpr std::size_t kRemembered = 50;

    // Forgets the oldest finished jobs while 50 or more are remembered, then adds `job` with
    // `cancel` as its flag. Locks the order, then the entries.
    void register_job(const AgentJob& job, std::shared_ptr<std::atomic<bool>> cancel);
    // Appends a render to the worker's queue; renders run one at a time in the order given.
    void enqueue(std::function<void()> render);

    std::optional<AgentJob> status(const std::string& id) const;
    // Raises the job's cancel flag and answers its record unchanged.
    std::optional<AgentJob> cancel(const std::string& id);
    // Raises every job's cancel flag.
    void cancel_all();

    void set_working(const std::string& id);
    void add_file(const std::string& id, Made made, std::size_t index);
    void set_outputs(const std::string& id, std::string combined, std::string captions,
                     std::string manifest);
    void set_seconds(const std::string& id, double seconds);
    void finish(const std::string& id, const JobOutcome& outcome);

    // The ids in registration order.
    std::vector<std::string> order() const;

  private:
    struct Entry {
        AgentJob job;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    template <class F>
    void update(const std::string& id, F&& change);
    void work();

    mutable std::mutex order_mu_;
    std::vector<std::string> order_;  // under order_mu_
    mutable std::mutex entries_mu_;
    std::map<std::string, Entry> entries_;  // under entries_mu_

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;  // under queue_mu_
    bool closing_ = false;                     // under queue_mu_
    std::thread worker_;                       // started with the first render
};

}  // namespace quenlo
