// The fault-scripted local file server of the download tests (model_server.py), run as a child
// process for as long as this object lives.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

extern char** environ;

namespace quenlo {

// Serves the files of `root` under http://127.0.0.1:port/TOKEN/MODE/NAME, or https:// with a
// certificate and its key; port() is 0 when the server did not start.
class ModelServer {
  public:
    struct Tls {
        std::filesystem::path cert;
        std::filesystem::path key;
    };

    explicit ModelServer(const std::filesystem::path& root, const Tls* tls = nullptr)
        : scheme_(tls != nullptr ? "https" : "http") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = QUENLO_MODEL_SERVER;
        std::string root_s = root.string();
        std::string cert = tls != nullptr ? tls->cert.string() : "";
        std::string key = tls != nullptr ? tls->key.string() : "";
        char* argv[] = {const_cast<char*>("/usr/bin/python3"),  script.data(), root_s.data(),
                        tls != nullptr ? cert.data() : nullptr, key.data(),    nullptr};
        if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE* f = fdopen(out[0], "r");
        if (f && fscanf(f, "%d", &port_) != 1) port_ = 0;
        if (f) fclose(f);
    }
    ~ModelServer() {
        if (stdin_ >= 0) close(stdin_);  // the server exits when its input closes
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string scheme_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace quenlo
