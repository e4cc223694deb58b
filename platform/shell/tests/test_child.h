// Helper programs of the shell's tests (a bus, a display server, a monitor), started without a
// shell, with extra environment variables, and ended when dropped.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/process.h"

namespace quenlo::test {

struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> env = {};  // added to ours, or replacing
    bool capture_stdout = false;                                // read by `output`
    bool pipe_fd3 = false;  // fd 3 a pipe, read by `read_fd3_line`
    bool quiet = false;     // standard error to /dev/null
};

class TestChild {
  public:
    TestChild(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : options.env) replaced |= entry.starts_with(k + "=");
            if (!replaced) env_strings.push_back(entry);
        }
        for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& s : argv_copy) args.push_back(s.data());
        args.push_back(nullptr);

        int out[2] = {-1, -1}, fd3[2] = {-1, -1};
        if (options.capture_stdout) {
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        }
        if (options.pipe_fd3) {
            EXPECT_EQ(::pipe2(fd3, O_CLOEXEC), 0);
        }
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (options.capture_stdout) ::dup2(out[1], 1);
            if (options.pipe_fd3) ::dup2(fd3[1], 3);
            if (options.quiet) ::dup2(devnull, 2);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(devnull);
        if (options.capture_stdout) {
            ::close(out[1]);
            reader_ = std::thread([this, fd = out[0]] {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                    std::lock_guard lock(mutex_);
                    output_.append(buf, static_cast<std::size_t>(n));
                }
                ::close(fd);
            });
        }
        if (options.pipe_fd3) {
            ::close(fd3[1]);
            fd3_ = fd3[0];
        }
    }
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;
    ~TestChild() {
        stop();
        if (fd3_ >= 0) ::close(fd3_);
    }

    pid_t pid() const { return pid_; }

    // The first line the program writes to fd 3, without its line end; empty on timeout or end.
    std::string read_fd3_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd3_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(fd3_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // Waits until the standard output holds `text`.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the program to end by itself; its exit code, or -1 for a signal.
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the program (SIGTERM) and waits for it.
    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        wait();
    }

  private:
    pid_t pid_ = -1;
    int fd3_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

// xclip returns before its background copy owns the clipboard: waits (at most 10 s) until the
// clipboard offers a picture, or until it no longer does.
inline void wait_for_clipboard_picture(bool offered) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto r = platform::run_program(
            {"/bin/sh", "-c", "xclip -o -selection clipboard -t TARGETS | grep -q '^image/'"},
            {.quiet = true, .no_input = true});
        if ((r && *r == 0) == offered || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace quenlo::test
