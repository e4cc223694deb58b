// Names that are no regular file: a named pipe without a writer, a folder and a device (a link to
// /dev/zero), each under the file name a test gives, such as "scan.png". A reader that blocks on
// the pipe is set free after a few seconds by a writer that opens and closes it, so a fault fails
// the test that checks `freed` instead of hanging it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::testing_support {

struct OddFile {
    std::string kind;  // "pipe", "folder" or "device"
    std::filesystem::path path;
};

class OddFiles {
  public:
    OddFiles(const std::filesystem::path& dir, const std::string& name) {
        namespace fs = std::filesystem;
        for (const char* kind : {"pipe", "folder", "device"}) {
            fs::create_directories(dir / kind);
            const fs::path path = dir / kind / name;
            std::error_code ec;
            fs::remove_all(path, ec);
            if (std::string_view(kind) == "pipe") {
                ::mkfifo(path.c_str(), 0600);
                pipe_ = path;
            } else if (std::string_view(kind) == "folder") {
                fs::create_directories(path);
            } else {
                fs::create_symlink("/dev/zero", path);
            }
            files.push_back({kind, path});
        }
        rescuer_ = std::thread([this] {
            std::unique_lock lock(mu_);
            while (!done_) {
                if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) {
                    // Someone still waits on the pipe: a writer's open lets it go on to its end.
                    const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) {
                        ::close(fd);
                        freed = true;
                    }
                }
            }
        });
    }
    ~OddFiles() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        rescuer_.join();
    }
    OddFiles(const OddFiles&) = delete;
    OddFiles& operator=(const OddFiles&) = delete;

    std::vector<OddFile> files;
    // Whether a reader had to be set free from the pipe.
    std::atomic<bool> freed{false};

  private:
    std::filesystem::path pipe_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread rescuer_;
};

}  // namespace quenlo::testing_support
