// Runs the quenlo-say executable as agents and users do (words, environment, standard input) and
// the stub service it talks to, which records the raw requests and plays scripted answers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"

namespace quenlo::say::harness {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the build's temporary area, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quenlo-say-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    pid_t pid = 0;
    long max_rss_kib = 0;  // the run's peak resident memory
};

using Env = std::map<std::string, std::string>;

// Loads `library` into the companion before its own libraries. ASan checks at the start that its
// runtime comes first and would refuse to run.
inline void preload(Env& env, const std::string& library) {
    env["LD_PRELOAD"] = library;
#if defined(__SANITIZE_ADDRESS__)
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
}

// The peak memory a run may reach where the companion alone needs `kib`: in a sanitizer build the
// runtime's shadow memory comes on top.
inline long memory_bound_kib(long kib) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return kib + 512 * 1024;
#else
    return kib;
#endif
}

// Starts `argv` with exactly `env`, `input` on standard input, both outputs collected, in `cwd`.
inline Outcome run_program(const std::vector<std::string>& argv, const Env& env,
                           const std::string& input, const fs::path& scratch,
                           const fs::path& cwd = {}) {
    static int counter = 0;
    const auto base = scratch / ("run-" + std::to_string(++counter));
    spit(base.string() + ".in", input);
    Outcome run;
    run.pid = ::fork();
    if (run.pid == 0) {
        const int in = ::open((base.string() + ".in").c_str(), O_RDONLY);
        const int out =
            ::open((base.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err =
            ::open((base.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(run.pid, &status, 0, &usage);
    run.max_rss_kib = usage.ru_maxrss;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(base.string() + ".out");
    run.err = slurp(base.string() + ".err");
    return run;
}

// The stub service of stub_service.py, ended when its standard input closes.
class Stub {
  public:
    explicit Stub(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl("/usr/bin/python3", "python3", QUENLO_SAY_STUB, folder_.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        stdin_ = fds[1];
        ::fcntl(stdin_, F_SETFD, FD_CLOEXEC);
        for (int i = 0; i < 500 && !fs::exists(folder_ / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = static_cast<std::uint16_t>(std::stoi(slurp(folder_ / "port")));
    }
    ~Stub() {
        ::close(stdin_);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }
    // Scripted answers: "METHOD PATH" to the answers used in turn.
    void answers(const Json& script) { spit(folder_ / "answers.json", write_json(script, false)); }
    // Every request recorded since the last clear, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (int n = seen_ + 1; fs::exists(folder_ / ("req-" + std::to_string(n))); ++n)
            out.push_back(slurp(folder_ / ("req-" + std::to_string(n))));
        return out;
    }
    void clear() { seen_ += static_cast<int>(requests().size()); }
    // The JSON body of a recorded request.
    static Json body(const std::string& request) {
        auto v = parse_json(request.substr(request.find("\r\n\r\n") + 4));
        return v ? *v : Json("<not JSON>");
    }

  private:
    fs::path folder_;
    pid_t pid_ = 0;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
    int seen_ = 0;
};

inline Json answer(int status, std::string body) {
    Json a = Json::object();
    a["status"] = status;
    a["body"] = std::move(body);
    return a;
}

// A copy of the companion in a folder of its own (its log goes beside it), a data folder whose
// agent.json names the stub, and the stub.
struct Sandbox {
    TempDir tmp;
    fs::path bin = tmp.path / "bin";
    fs::path exe = bin / "quenlo-say";
    fs::path data = tmp.path / "data";
    Stub stub{tmp.path / "stub"};
    static constexpr std::string_view kKey = "json-key-0123456789abcdef0123456789";

    Sandbox() {
        fs::create_directories(bin);
        fs::create_directories(data);
        fs::copy_file(QUENLO_SAY_EXE, exe);
        spit(data / "agent.json", "{\n  \"port\": " + std::to_string(stub.port()) +
                                      ",\n  \"key\": \"" + std::string(kKey) + "\"\n}");
    }
    Env env() const { return {{"QUENLO_DATA", data.string()}, {"PATH", "/usr/bin:/bin"}}; }
    Outcome say(const std::vector<std::string>& words, const std::string& input = "",
                std::optional<Env> environment = std::nullopt) {
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_program(argv, environment ? *environment : env(), input, tmp.path);
    }
    std::string log() const { return slurp(bin / "quenlo-say.log"); }
};

// A port nothing listens on.
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace quenlo::say::harness
