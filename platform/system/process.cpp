#include "platform/system/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    pid_t pid = 0;
    rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) return std::unexpected(errno_error(rc).context("start " + argv[0]));
    return pid;
}

Result<int> wait_for(pid_t pid, const std::string& name) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_error(errno).context("wait for " + name));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return fail(fmt::format("{} was ended by signal {}", name, WTERMSIG(status)));
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    auto pid = start(argv, options, -1, -1);
    if (!pid) return std::unexpected(std::move(pid.error()));
    return wait_for(*pid, argv[0]);
}

Result<ProgramOutput> program_output(const std::vector<std::string>& argv, std::size_t max_bytes,
                                     const RunOptions& options) {
    Pipe out, err;
    if (auto s = open_pipe(out); !s) return std::unexpected(std::move(s.error()));
    if (auto s = open_pipe(err); !s) return std::unexpected(std::move(s.error()));
    auto pid = start(argv, options, out.write_end, err.write_end);
    // Our copies of the write ends go, so that the reads end when the program's do.
    out.close_write();
    err.close_write();
    if (!pid) return std::unexpected(std::move(pid.error()));

    // Both streams are read as they come: a program that fills one pipe while we wait on the
    // other would otherwise never end.
    ProgramOutput result;
    pollfd polled[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    int read_errno = 0;
    bool too_much = false;
    char buffer[65536];
    while (open > 0 && read_errno == 0 && !too_much) {
        if (::poll(polled, 2, -1) < 0) {
            if (errno != EINTR) read_errno = errno;
            continue;
        }
        for (int i = 0; i < 2 && read_errno == 0 && !too_much; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno != EINTR && errno != EAGAIN) read_errno = errno;
            } else if (n == 0) {
                polled[i].fd = -1;  // poll passes over negative descriptors
                --open;
            } else if (into[i]->size() + static_cast<std::size_t>(n) > max_bytes) {
                too_much = true;
            } else {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // A program we stop reading from could block on a full pipe for ever.
    if (read_errno != 0 || too_much) ::kill(*pid, SIGKILL);
    auto code = wait_for(*pid, argv[0]);
    if (too_much) return fail(fmt::format("{} wrote more than {} bytes", argv[0], max_bytes));
    if (read_errno != 0)
        return std::unexpected(errno_error(read_errno).context("read the output of " + argv[0]));
    if (!code) return std::unexpected(std::move(code.error()));
    result.exit_code = *code;
    return result;
}

}  // namespace quenlo::platform
