// One running copy of the program per user. The first start holds an flock on "instance.lock" in
// a private folder (platform/system/runtime_dir.h) and listens on the Unix stream socket
// "instance.sock" beside it; a later start finds the lock held, hands its arguments and working
// folder over that socket, waits for the acknowledgement and ends.
//
// Thread-safety: `claim` may be called from any thread. The handler runs on the listener's own
// thread, one hand-over at a time; the caller moves the work to its main thread. Dropping the
// SingleInstance stops the listener (waiting for a hand-over in progress), removes the socket and
// releases the lock; it must not be dropped from inside the handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

class SingleInstance {
  public:
    // A later start's command line (its own path first) and working folder.
    using Handler = std::function<void(std::vector<std::string> argv, std::filesystem::path cwd)>;

    struct Claim {
        // Set when this process is the first: keep it for as long as the program runs.
        std::unique_ptr<SingleInstance> instance;
        // Otherwise the running instance has taken over this start's arguments: exit with 0.
        bool handed_over() const { return !instance; }
    };

    // Takes the lock in `dir` (which must exist and be private) or hands `argv` and `cwd` to the
    // process that holds it. A socket left by a crashed first instance is replaced. A holder that
    // does not answer within `wait` (it may still be starting) is an error, and so is a folder
    // where the lock or the socket cannot be made.
    static Result<Claim> claim(const std::filesystem::path& dir,
                               const std::vector<std::string>& argv,
                               const std::filesystem::path& cwd, Handler on_second_start,
                               std::chrono::milliseconds wait = std::chrono::seconds(10));

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct State;

  private:
    explicit SingleInstance(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenlo::platform
