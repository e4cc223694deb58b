// The fault-scripted local file server of the download tests (model_server.py), run as a child
// process for as long as this object lives.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/json.h"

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
        input_ = fdopen(in[1], "w");
        output_ = fdopen(out[0], "r");
        if (output_ != nullptr) port_ = std::atoi(read_line().c_str());
    }
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;
    ~ModelServer() {
        if (input_ != nullptr) fclose(input_);  // the server exits when its input closes
        if (output_ != nullptr) fclose(output_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The requests the server has answered under `token`, oldest first: [{"path", "range"}, ...]
    // ("range" is null for a request without one). Asked over the server's input, so it needs no
    // HTTP client and no certificate.
    Json log(const std::string& token) const {
        std::lock_guard lock(mu_);
        if (input_ == nullptr || output_ == nullptr) return Json::array();
        std::fprintf(input_, "log %s\n", token.c_str());
        std::fflush(input_);
        auto parsed = parse_json(read_line());
        return parsed && parsed->is_array() ? *parsed : Json::array();
    }

  private:
    // The server's next line of output, without its end.
    std::string read_line() const {
        std::string line;
        for (int c = std::fgetc(output_); c != EOF && c != '\n'; c = std::fgetc(output_))
            line.push_back(static_cast<char>(c));
        return line;
    }

    std::string scheme_;
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
    int port_ = 0;
    mutable std::mutex mu_;
};

}  // namespace quenlo
