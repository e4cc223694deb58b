#include "docread/pdf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "docread/book.h"
#include "voice-engine/utf.h"

extern char** environ;

namespace quenlo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAbnormal = "Couldn't read this PDF.";

// A started helper: killed and reaped when dropped before it has been waited for.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    void kill_and_reap() {
        if (pid_ <= 0) return;  // never kill(-1, ...): that would reach every process we own
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    enum class Wait { ended, timed_out, lost };
    // Waits for the process to end, up to the deadline. `lost` when it can no longer be waited
    // for (reaped elsewhere).
    Wait wait_until(Clock::time_point deadline, int& status) {
        auto pause = std::chrono::microseconds(200);
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return Wait::ended;
            }
            if (r < 0 && errno != EINTR) {
                pid_ = -1;
                return Wait::lost;
            }
            if (Clock::now() >= deadline) return Wait::timed_out;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(20'000));
        }
    }

  private:
    pid_t pid_;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

Error abnormal(std::string cause) {
    return Error(std::move(cause)).context(std::string(kAbnormal));
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return fmt::format("the PDF reader stopped on signal {} (SIG{})", WTERMSIG(status),
                           name ? name : "?");
    }
    return fmt::format("the PDF reader stopped with status {}", WEXITSTATUS(status));
}

// Starts the helper on `path` with its standard output on a pipe.
Result<pid_t> spawn_helper(const fs::path& helper, const fs::path& path, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = helper.string();
    std::string argument = path.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(errno_error(rc).context("start " + program));
    return pid;
}

bool starts_low(std::string_view line) {
    std::size_t i = 0;
    return u_isULowercase(static_cast<UChar32>(next_char(line, i)));
}

// is_chapter_heading refuses lines of more than 70 characters, which a line of more than 280
// bytes always is; checking that first keeps the re-joining linear in long paragraphs.
constexpr std::size_t kLongestHeadingBytes = 70 * 4;

bool reads_as_heading(std::string_view line) {
    return line.size() <= kLongestHeadingBytes && is_chapter_heading(line);
}

}  // namespace

fs::path pdf_helper_path() {
    if (const char* v = std::getenv("QUENLO_PDF_HELPER"); v && *v) return fs::path(v);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fs::path(kPdfHelperName);
    return exe.parent_path() / kPdfHelperName;
}

Result<std::string> read_pdf_text(const fs::path& path, ReadBudget& budget,
                                  const PdfReadOptions& options) {
    const fs::path helper = options.helper.empty() ? pdf_helper_path() : options.helper;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(abnormal(errno_error(errno).message()));
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    auto pid = spawn_helper(helper, path, write_end.get());
    if (!pid) return std::unexpected(std::move(pid.error()).context(std::string(kAbnormal)));
    Child child(*pid);
    write_end.reset();

    const Clock::time_point deadline = Clock::now() + options.time_limit;
    const std::uint64_t cap = budget.entry_cap();
    auto timed_out = [&] {
        child.kill_and_reap();
        return std::unexpected(abnormal(fmt::format("the PDF reader took longer than {:g} seconds",
                                                    options.time_limit.count() / 1000.0)));
    };
    std::string out;
    char buf[1 << 16];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return timed_out();
        pollfd p{read_end.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(abnormal(errno_error(errno).message()));
        if (r == 0) continue;
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::unexpected(abnormal(errno_error(errno).message()));
        if (n == 0) break;
        if (out.size() + static_cast<std::uint64_t>(n) > cap) {
            child.kill_and_reap();
            return std::unexpected(too_large_error(out.size() + static_cast<std::uint64_t>(n)));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    read_end.reset();

    int status = 0;
    switch (child.wait_until(deadline, status)) {
        case Child::Wait::ended:
            break;
        case Child::Wait::timed_out:
            return timed_out();
        case Child::Wait::lost:
            return std::unexpected(abnormal("the PDF reader's end was lost"));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kPdfHelperFailed) {
        std::string reason(trim(out));
        if (!valid_utf8(reason)) reason = "the PDF reader gave an unreadable reason";
        return fail(fmt::format("Couldn't read this PDF: {}", reason));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(abnormal(describe_status(status)));
    if (auto charged = budget.charge(out.size()); !charged)
        return std::unexpected(std::move(charged.error()));
    return out;
}

std::string rejoin_pdf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool at_break = true;
    // Where the last line of the output begins: the lines never hold "\n", so this is the text
    // after the output's last "\n" without searching for it.
    std::size_t last_line_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nl = text.find('\n', i);
        std::string_view raw = text.substr(i, nl == std::string_view::npos ? nl : nl - i);
        i = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!raw.empty() && raw.back() == '\r' && nl != std::string_view::npos)
            raw.remove_suffix(1);
        std::string_view line = trim(raw);

        if (line.empty()) {
            if (!at_break) {
                out += "\n\n";
                last_line_start = out.size();
                at_break = true;
            }
            continue;
        }
        if (at_break) {
            out += line;
            at_break = false;
            continue;
        }
        std::size_t tail = trim_end(out).size();
        bool low = starts_low(line);
        std::string_view tail_text = std::string_view(out).substr(0, tail);
        if (tail_text.ends_with('-') && low) {
            out.resize(tail - 1);
            out += line;
            continue;
        }
        std::string_view tail_line = tail_text.substr(std::min(last_line_start, tail));
        if (reads_as_heading(tail_line) || reads_as_heading(line)) {
            out += "\n\n";
            last_line_start = out.size();
            out += line;
            continue;
        }
        char last = tail_text.empty() ? '\0' : tail_text.back();
        if ((last == '.' || last == '!' || last == '?' || last == ':') && !low) {
            out += '\n';
            last_line_start = out.size();
            out += line;
            continue;
        }
        out += ' ';
        out += line;
    }
    return out;
}

}  // namespace quenlo
