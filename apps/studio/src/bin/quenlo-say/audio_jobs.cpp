#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/standard_streams.h"
#include "platform/system/threads.h"

namespace quenlo::say {
namespace {

// The system's words for a failure, as the user reads them after the file's name.
std::unexpected<Error> os_failure(int err) {
    return std::unexpected(Error(std::generic_category().message(err)));
}

// The user's file to replace: through a symbolic link, the file it names, so the link stays.
std::filesystem::path save_target(const std::filesystem::path& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return to;
    char* real = ::realpath(to.c_str(), nullptr);
    if (!real) return to;
    std::filesystem::path target(real);
    std::free(real);
    return target;
}

// Holds off the signals that end a console program (Ctrl-C, a closed terminal, kill) while a
// temporary file exists, so that it is always removed; they arrive once it is gone.
struct HeldSignals {
    sigset_t old{};
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
        ::sigprocmask(SIG_BLOCK, &held, &old);
    }
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Copies the regular file `from` to a new temporary file in the folder of `to`, flushes it to the
// disk and renames it over `to` only when it is whole. On any failure the temporary file is
// removed and `to` is exactly as it was (or still missing). An existing `to` keeps its permission
// bits; a new one gets those of `from`. The error is the system's words for the failed step.
Status save_over(const std::filesystem::path& from, const std::filesystem::path& given) {
    const auto to = save_target(given);
    struct stat to_st {};
    const bool to_exists = ::stat(to.c_str(), &to_st) == 0;
    if (!to_exists && errno != ENOENT) return os_failure(errno);
    // Without blocking, so that a pipe in the made file's place never holds the run up.
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return os_failure(errno);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } in_closer{in};
    struct stat from_st {};
    if (::fstat(in, &from_st) != 0) return os_failure(errno);
    if (!S_ISREG(from_st.st_mode)) return os_failure(EINVAL);
    if (to_exists) {
        if (!S_ISREG(to_st.st_mode)) return os_failure(EINVAL);
        if (to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino)
            return os_failure(EEXIST);
    }
    auto folder = to.parent_path();
    if (folder.empty()) folder = ".";

    const HeldSignals held;
    static std::atomic<unsigned> serial{0};
    std::filesystem::path temp;
    int out = -1;
    // A short hidden name of this process's own: the user's name plus a suffix may pass the
    // file system's limit on a name.
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        temp = folder /
               fmt::format(".quenlo-say-{}-{}.tmp", platform::process_id(), serial.fetch_add(1));
        out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) return os_failure(errno);
    }
    if (out < 0) return os_failure(EEXIST);
    auto failed = [&](int err) {
        ::close(out);
        ::unlink(temp.c_str());
        return os_failure(err);
    };
    const mode_t mode = (to_exists ? to_st.st_mode : from_st.st_mode) & 07777;
    if (::fchmod(out, mode) != 0) return failed(errno);
    if (to_exists && (to_st.st_uid != ::geteuid() || to_st.st_gid != ::getegid()))
        (void)!::fchown(out, to_st.st_uid, to_st.st_gid);
    // In as few sendfile calls as the kernel allows, by reads and writes where it cannot go on;
    // either way until the end of the source, so the copy is whole.
    bool plain = false;
    for (;;) {
        ssize_t n = 0;
        if (!plain) {
            n = ::sendfile(out, in, nullptr, 1 << 30);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                plain = true;
                continue;
            }
        } else {
            char buffer[65536];
            n = ::read(in, buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return failed(errno);
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
    }
    if (::fsync(out) != 0) return failed(errno);
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_failure(err);
    }
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_failure(err);
    }
    // The new name on the disk too; the file is already in place, so a failure here is no loss.
    (void)sync_dir(folder);
    return {};
}

// Whether the file system that holds `file`'s folder is full for us: less room than a few seconds
// of speech take in any format, so no made file could be saved there.
bool folder_is_full(const std::filesystem::path& file) {
    constexpr std::uint64_t kRoomForAFile = 1 << 20;
    auto folder = save_target(file).parent_path();
    if (folder.empty()) folder = ".";
    struct statvfs fs {};
    return ::statvfs(folder.c_str(), &fs) == 0 &&
           static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < kRoomForAFile;
}

// Why the folder of `file` cannot take a new file, checked before a long render: none when it
// can.
std::optional<int> unwritable_folder(const std::filesystem::path& file) {
    auto folder = save_target(file).parent_path();
    if (folder.empty()) folder = ".";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
    return std::nullopt;
}

std::string state_of(const Json& job) {
    if (!job.is_object()) return {};
    const auto it = job.find("state");
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

WaitClock WaitClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::string path_segment(std::string_view id) {
    std::string out;
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (kept)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// As wait_for_audio_job; `failed_job` gets the "error" of a job the service gave up on (empty when
// it has none), which tells such a job from a failed request.
Answer wait_job(std::string_view id, std::uint64_t limit_seconds, const WaitClock& clock,
                std::optional<std::string>& failed_job) {
    const auto start = clock.now();
    const std::string path = "/v1/audio/files/" + path_segment(id);
    for (;;) {
        auto job = agent_request("GET", path, nullptr);
        if (!job) {
            append_log(job.error().message());
            return job;
        }
        const std::string state = state_of(*job);
        if (state == "done" || state == "cancelled") return job;
        if (state == "failed") {
            const auto error = job->find("error");
            failed_job = error != job->end() && error->is_string() ? error->get<std::string>()
                                                                   : std::string();
            // An empty "error" would leave the agent with no text at all.
            if (!failed_job->empty()) return fail(*failed_job);
            return fail("Making the audio failed.");
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
        if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= limit_seconds) return job;
        clock.sleep(kPollInterval);
    }
}

Answer start_job(const Json& body, std::uint64_t limit_seconds, const WaitClock& clock,
                 std::optional<std::string>& failed_job) {
    auto started = agent_request("POST", "/v1/audio/files", body);
    if (!started) {
        append_log(started.error().message());
        return started;
    }
    const auto id = started->is_object() ? started->find("id") : started->end();
    if (!started->is_object() || id == started->end() || !id->is_string())
        return fail("Tallowby didn't start the job.");
    return wait_job(id->get<std::string>(), limit_seconds, clock, failed_job);
}

}  // namespace

Answer start_audio_job(const Json& body, std::uint64_t limit_seconds, const WaitClock& clock) {
    std::optional<std::string> failed_job;
    return start_job(body, limit_seconds, clock, failed_job);
}

Answer wait_for_audio_job(std::string_view id, std::uint64_t limit_seconds,
                          const WaitClock& clock) {
    std::optional<std::string> failed_job;
    return wait_job(id, limit_seconds, clock, failed_job);
}

std::string job_answer_text(Json job) {
    const std::string state = state_of(job);
    if (state == "waiting" || state == "working")
        job["next"] = "Still making it. Call check_audio with this id in a little while.";
    return write_json(job, true);
}

Result<std::string> make_audio_file(const std::vector<std::string>& args) {
    if (args.empty()) return fail("--out needs a file name.");
    const std::string& file = args[0];
    std::size_t next = 1;
    std::string voice;
    if (args.size() >= 3 && args[1] == "--voice") {
        voice = args[2];
        next = 3;
    }
    std::string text;
    for (std::size_t i = next; i < args.size(); ++i) {
        if (i > next) text += ' ';
        text += args[i];
    }
    if (text.empty() || text == "--stdin") {
        text.clear();
        // At most one byte more than the service takes: a longer text is refused, never cut.
        char buffer[65536];
        while (text.size() <= kTextLimit) {
            const auto n = platform::read_standard_input(
                std::span(buffer, std::min(sizeof buffer, kTextLimit + 1 - text.size())));
            if (!n) return fail("couldn't read standard input");
            if (*n == 0) break;
            text.append(buffer, *n);
        }
        if (text.size() > kTextLimit) return fail(too_long_text());
        if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    }
    if (text.size() > kTextLimit) return fail(too_long_text());
    const std::string file_name = std::filesystem::path(file).filename().string();
    const auto dot = file_name.rfind('.');
    std::string format = "m4a";
    std::string name = file_name;
    if (dot != std::string::npos && dot + 1 < file_name.size()) {
        format = file_name.substr(dot + 1);
        for (auto& c : format)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        name = file_name.substr(0, dot);
        if (!valid_utf8(format)) format = "m4a";
    }
    if (name.empty() || !valid_utf8(name)) name = "audio";

    Json line = Json::object();
    line["text"] = text;
    Json body = Json::object();
    body["lines"] = Json::array({line});
    body["voice"] = voice;
    body["format"] = format;
    body["name"] = name;
    body["source"] = "command line";
    // A folder that cannot take the file is told before the render, which may take hours.
    if (const auto why = unwritable_folder(file))
        return fail(fmt::format("Couldn't save {}: {}", file, os_failure(*why).error().message()));
    std::optional<std::string> failed_job;
    auto job = start_job(body, 21'600, WaitClock::real(), failed_job);
    if (!job && failed_job) {
        // A failed render names the service's own copy in its folder, not the user's file; when
        // the disk the user's file goes to is full, that is the cause the user can act on.
        if (folder_is_full(file))
            return fail(
                fmt::format("Couldn't save {}: {}", file, os_failure(ENOSPC).error().message()));
        if (failed_job->empty()) return fail(fmt::format("Couldn't make {}.", file));
        return fail(fmt::format("Couldn't make {}: {}", file, *failed_job));
    }
    if (!job) return std::unexpected(std::move(job.error()));

    const Json* first = nullptr;
    if (job->is_object()) {
        const auto files = job->find("files");
        if (files != job->end() && files->is_array() && !files->empty()) first = &files->front();
    }
    const Json* path = nullptr;
    if (first && first->is_object()) {
        const auto p = first->find("path");
        if (p != first->end() && p->is_string()) path = &*p;
    }
    if (!path) return fail("Tallowby made no file.");

    if (auto copied = save_over(path->get<std::string>(), file); !copied)
        return fail(fmt::format("Couldn't save {}: {}", file, copied.error().message()));
    double seconds = 0;
    const auto s = first->find("seconds");
    if (s != first->end() && s->is_number()) seconds = s->get<double>();
    return fmt::format("{} ({:.1f} s)", file, seconds);
}

}  // namespace quenlo::say
