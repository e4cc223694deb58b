#include "platform/system/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace quenlo::platform {
namespace {

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// One pipe, both ends closed when it goes.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) ::close(std::exchange(read_end, -1));
    }
    void close_write() {
        if (write_end >= 0) ::close(std::exchange(write_end, -1));
    }
};

constexpr int kCapturePipeBytes = 1 << 20;

// Waits until the process ends or the deadline passes, without collecting it. Does nothing where
// the system has no process descriptors; the caller's own waiting then serves.
void wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    ::close(fd);
}

Status open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno_error(errno).context("make a pipe"));
    p.read_end = fds[0];
    p.write_end = fds[1];
    return {};
}

// Starts the program; `out` and `err` are descriptors its standard output and error go to, or -1
// for what the options say.
Result<pid_t> start(const std::vector<std::string>& argv, const RunOptions& options, int out,
                    int err) {
    if (argv.empty() || argv[0].empty()) return fail("no program to run");
    FileActions actions;
    int rc = 0;
    if (options.no_input)
        rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    for (const auto& [fd, into] : {std::pair{1, out}, std::pair{2, err}}) {
        if (rc != 0) break;
        if (into >= 0) {
            rc = posix_spawn_file_actions_adddup2(actions.get(), into, fd);
        } else if (options.quiet) {
            rc = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_WRONLY, 0);
        }
    }
    if (rc == 0 && !options.folder.empty())
        rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.folder.c_str());
    if (rc != 0) return std::unexpected(errno_error(rc).context("prepare to start " + argv[0]));

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The program starts with no signal blocked and every signal at its default, whatever this
    // thread has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    // Our environment with the overrides in place of any variable of the same name.
    std::vector<std::string> env_texts;
    std::vector<char*> env;
    char** envp = environ;
    if (!options.environment.empty()) {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            const bool replaced =
                std::any_of(options.environment.begin(), options.environment.end(),
                            [&](const auto& kv) { return kv.first == name; });
            if (!replaced) env_texts.emplace_back(entry);
        }
        for (const auto& [name, value] : options.environment)
            env_texts.push_back(name + "=" + value);
        for (auto& t : env_texts) env.push_back(t.data());
        env.push_back(nullptr);
        envp = env.data();
    }
    pid_t pid = 0;
    rc = posix_spawnp(&pid, args[0], actions.get(), &attr, args.data(), envp);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        Error failed = errno_error(rc).context("start " + argv[0]);
        // A program that is not there is not installed, whatever the errno says of files.
        if (rc == ENOENT) failed.with_kind(ErrorKind::no_program);
        return std::unexpected(std::move(failed));
    }
    return pid;
}

// The exit code of a process that ended with `status`; an error when a signal ended it.
Result<int> exit_code_of(int status, const std::string& name) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return fail(fmt::format("{} was ended by signal {}", name, WTERMSIG(status)));
}

Result<int> wait_for(pid_t pid, const std::string& name) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_error(errno).context("wait for " + name));
    }
    return exit_code_of(status, name);
}

// Reaped in the background so no zombie stays behind; a caller that ends the process at once
// leaves the program to init.
void reap_in_background(pid_t pid) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    ASSIGN_OR_RETURN(auto pid, start(argv, options, -1, -1));
    return wait_for(pid, argv[0]);
}

Status check_runnable(const std::filesystem::path& program) {
    if (::access(program.c_str(), X_OK) != 0) return std::unexpected(errno_error(errno));
    return {};
}

Status start_program(const std::vector<std::string>& argv, const RunOptions& options) {
    ASSIGN_OR_RETURN(auto pid, start(argv, options, -1, -1));
    reap_in_background(pid);
    return {};
}

Status start_program_checked(const std::vector<std::string>& argv, const RunOptions& options,
                             std::chrono::milliseconds grace) {
    ASSIGN_OR_RETURN(auto pid, start(argv, options, -1, -1));
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            ASSIGN_OR_RETURN(auto code, exit_code_of(status, argv[0]));
            if (code != 0) return fail(fmt::format("{} ended with exit code {}", argv[0], code));
            return {};
        }
        if (ended < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reap_in_background(pid);
    return {};
}

Result<std::int64_t> start_child(const std::vector<std::string>& argv) {
    ASSIGN_OR_RETURN(auto pid, start(argv, {}, -1, -1));
    return static_cast<std::int64_t>(pid);
}

Result<int> wait_program(std::int64_t pid) {
    return wait_for(static_cast<pid_t>(pid), fmt::format("process {}", pid));
}

Result<CapturedRun> run_captured(const std::vector<std::string>& argv, std::size_t max_bytes,
                                 const RunOptions& options) {
    using Clock = std::chrono::steady_clock;
    const bool limited = options.time_limit.count() > 0;
    const Clock::time_point deadline = Clock::now() + options.time_limit;
    Pipe out, err;
    RETURN_IF_ERROR(open_pipe(out));
    RETURN_IF_ERROR(open_pipe(err));
    // A roomy output pipe lets a program that writes much run ahead of our reads, rather than
    // stopping to wait for each 64 KiB to be taken (best effort: the system may refuse the size).
    ::fcntl(out.read_end, F_SETPIPE_SZ, kCapturePipeBytes);
    auto pid = start(argv, options, out.write_end, err.write_end);
    // Our copies of the write ends go, so that the reads end when the program's do.
    out.close_write();
    err.close_write();
    RETURN_IF_ERROR(pid);

    // Both streams are read as they come: a program that fills one pipe while we wait on the
    // other would otherwise never end.
    CapturedRun run;
    pollfd polled[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open = 2;
    int read_errno = 0;
    bool stop = false;
    char buffer[65536];
    while (open > 0 && read_errno == 0 && !stop) {
        int wait_ms = -1;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                run.end = CapturedRun::End::timed_out;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        int ready = ::poll(polled, 2, wait_ms);
        if (ready < 0) {
            if (errno != EINTR) read_errno = errno;
            continue;
        }
        for (int i = 0; i < 2 && ready > 0 && read_errno == 0 && !stop; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno != EINTR && errno != EAGAIN) read_errno = errno;
            } else if (n == 0) {
                polled[i].fd = -1;  // poll passes over negative descriptors
                --open;
            } else if (into[i]->size() + static_cast<std::size_t>(n) > max_bytes) {
                run.end = CapturedRun::End::too_much_output;
                stop = true;
            } else {
                into[i]->append(buffer, static_cast<std::size_t>(n));
                if (i == 0 && options.on_output) options.on_output(run.out);
            }
        }
    }
    // A program we stop reading from could block on a full pipe for ever.
    const bool killed = read_errno != 0 || run.end != CapturedRun::End::exited;
    // The group's id is the program's own process id.
    const pid_t target = options.own_group ? -*pid : *pid;
    if (killed) ::kill(target, SIGKILL);

    // The streams can close before the program ends; the time limit covers that wait too. The
    // wait is for the process itself where the system can give it as a descriptor, so the end is
    // seen as it happens rather than at the next of a series of growing pauses.
    int status = 0;
    if (limited && !killed) wait_for_exit(*pid, deadline);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        pid_t r = ::waitpid(*pid, &status, limited && !killed ? WNOHANG : 0);
        if (r == *pid) break;
        if (r < 0 && errno != EINTR)
            return std::unexpected(errno_error(errno).context("wait for " + argv[0]));
        if (r == 0 && Clock::now() >= deadline) {
            ::kill(target, SIGKILL);
            run.end = CapturedRun::End::timed_out;
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (r == 0) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(20'000));
        }
    }
    if (read_errno != 0)
        return std::unexpected(errno_error(read_errno).context("read the output of " + argv[0]));
    if (run.end == CapturedRun::End::exited) {
        if (WIFEXITED(status)) {
            run.exit_code = WEXITSTATUS(status);
        } else {
            run.end = CapturedRun::End::signalled;
            run.signal = WTERMSIG(status);
        }
    }
    return run;
}

Result<ProgramOutput> program_output(const std::vector<std::string>& argv, std::size_t max_bytes,
                                     const RunOptions& options) {
    ASSIGN_OR_RETURN(auto run, run_captured(argv, max_bytes, options));
    switch (run.end) {
        case CapturedRun::End::too_much_output:
            return fail(fmt::format("{} wrote more than {} bytes", argv[0], max_bytes));
        case CapturedRun::End::timed_out:
            return fail(
                fmt::format("{} took longer than {} ms", argv[0], options.time_limit.count()));
        case CapturedRun::End::signalled:
            return fail(fmt::format("{} was ended by signal {}", argv[0], run.signal));
        case CapturedRun::End::exited:
            break;
    }
    return ProgramOutput{run.exit_code, std::move(run.out), std::move(run.err)};
}

}  // namespace quenlo::platform
