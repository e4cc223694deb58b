// Support for tests of the real window: an Xvfb display of the test's own, programs started with
// an environment of the test's choosing, and a small WebDriver client driving a program through
// WebKitWebDriver.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace quenlo::testing_window {

using namespace std::chrono_literals;
// Values from the page: WebDriver does not keep member order, so members compare unordered.
using Json = nlohmann::json;

// A started program; killed (and reaped) when it goes.
class Child {
  public:
    Child() = default;
    // `env` entries override ours ("NAME=value"); "NAME" alone removes NAME. `fd3`: a descriptor
    // the program gets as its descriptor 3.
    Child(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env, int fd3 = -1,
          const std::string& out_file = {}) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            auto name = entry.substr(0, entry.find('='));
            if (!env.contains(name)) vars.push_back(entry);
        }
        for (const auto& [name, value] : env)
            if (value) vars.push_back(name + "=" + *value);
        std::vector<char*> envp, args;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        if (!out_file.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    // Waits for the program to end; its exit code, or -1 on a signal or after `limit`.
    int wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        if (wait(3000ms) == -1 && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// An X server of the test's own, numbered by the server itself, so tests can run side by side.
class Display {
  public:
    // Xvfb picks a free number itself, but two servers starting side by side can meet on one, and
    // the later then ends without a number; a busy machine can take many seconds to start one.
    Display() {
        for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) start();
    }
    const std::string& name() const { return name_; }

  private:
    void start() {
        int fds[2];
        if (pipe(fds) != 0) return;
        server_ =
            Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                  {}, fds[1]);
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string text;
        while (poll(&p, 1, 60000) > 0) {
            char buf[32];
            auto n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, n);
            if (text.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) name_ = ":" + text;
    }

    Child server_;
    std::string name_;
};

inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

struct HttpAnswer {
    long status = 0;
    std::string body;
};

inline HttpAnswer http(const std::string& method, const std::string& url,
                       const std::string& body = {}) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 180L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
            static_cast<std::string*>(out)->append(p, size * n);
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// A temporary folder for one test's program data, removed with the test's process.
inline std::filesystem::path fresh_dir(const std::string& name) {
    static std::vector<std::filesystem::path> made;
    static const struct Sweep {
        ~Sweep() {
            std::error_code ec;
            for (const auto& d : made) std::filesystem::remove_all(d, ec);
        }
    } sweep;
    auto dir = std::filesystem::temp_directory_path() /
               ("quenlo_shell_" + name + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    made.push_back(dir);
    return dir;
}

// The environment a windowed program runs in: the test's display and its own data folders.
inline std::map<std::string, std::optional<std::string>> window_env(
    const Display& display, const std::filesystem::path& home) {
    return {{"DISPLAY", display.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"QUENLO_AUDIO", "null"}};
}

// WebDriver's key values of the keys that are not characters.
namespace keys {
inline const std::string kCtrl = "\uE009", kAlt = "\uE00A", kShift = "\uE008", kSuper = "\uE03D",
                         kEnter = "\uE007", kEscape = "\uE00C", kBackspace = "\uE003",
                         kSpace = "\uE00D", kUp = "\uE013", kF7 = "\uE037";
}  // namespace keys

// The actions body of one chord: every key of `chord` pressed in order, then released in reverse,
// as a person presses Ctrl, then Alt, then the key. It goes to the element that has the focus.
inline std::string chord_actions(const std::vector<std::string>& chord) {
    Json steps = Json::array();
    for (const auto& k : chord) steps.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto k = chord.rbegin(); k != chord.rend(); ++k)
        steps.push_back({{"type", "keyUp"}, {"value", *k}});
    Json body = {
        {"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}};
    return body.dump();
}

// The processes of `binary` whose environment holds `HOME=home`.
inline std::vector<pid_t> processes_of(const std::string& binary,
                                       const std::filesystem::path& home) {
    std::vector<pid_t> found;
    auto wanted_exe = std::filesystem::weakly_canonical(binary);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (ec || exe != wanted_exe) continue;
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        std::string vars((std::istreambuf_iterator<char>(env)), {});
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        if (state == "Z") continue;
        if (vars.find(std::string("HOME=") + home.string() + '\0') != std::string::npos)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// True as soon as `ok()` is, polled every 50 ms for at most `limit`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ok();
}

// A WebDriver session on `binary --automation` under WebKitWebDriver.
class Session {
    static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  public:
    // `extra` adds to or replaces variables of the window environment of the program.
    Session(const Display& display, const std::string& binary, const std::filesystem::path& home,
            const std::map<std::string, std::optional<std::string>>& extra = {}) {
        port_ = free_port();
        auto env = window_env(display, home);
        for (const auto& [name, value] : extra) env[name] = value;
        driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, -1,
                        (home / "driver.log").string());
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        for (int i = 0; i < 200 && http("GET", base_ + "/status").status != 200; ++i)
            std::this_thread::sleep_for(50ms);
        Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions",
                          {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
        auto answer = http("POST", base_ + "/session", caps.dump());
        auto parsed = Json::parse(answer.body, nullptr, false);
        if (parsed.is_object() && parsed["value"].contains("sessionId"))
            id_ = parsed["value"]["sessionId"].get<std::string>();
        else
            error_ = answer.body;
        if (!id_.empty()) http("POST", url("/timeouts"), R"({"script": 120000})");
    }
    ~Session() { end(); }
    void end() {
        if (!id_.empty()) http("DELETE", base_ + "/session/" + id_);
        id_.clear();
    }
    bool ok() const { return !id_.empty(); }
    const std::string& error() const { return error_; }
    std::string url(const std::string& tail) const { return base_ + "/session/" + id_ + tail; }
    // Presses one chord of keys (see `chord_actions`) on the element that has the focus.
    bool press(const std::vector<std::string>& chord) {
        bool ok = http("POST", url("/actions"), chord_actions(chord)).status == 200;
        http("DELETE", url("/actions"));
        return ok;
    }

    // Runs `body` (the body of an async function; its return value is the result) in the page.
    // A throw comes back as {"thrown": text}.
    Json run(const std::string& body, Json args = Json::array()) {
        std::string script =
            "const done = arguments[arguments.length - 1];"
            "(async (...args) => {" +
            body +
            "})(...Array.from(arguments).slice(0, -1))"
            ".then((v) => done(v === undefined ? null : v),"
            " (e) => done({thrown: typeof e === 'string' ? e : String(e)}));";
        Json request = {{"script", script}, {"args", args}};
        auto answer = http("POST", url("/execute/async"), request.dump());
        auto parsed = Json::parse(answer.body, nullptr, false);
        if (!parsed.is_object()) return Json{{"webdriver", answer.body}};
        return parsed["value"];
    }
    // WebDriver's own element interaction on the first element matching `css`: its id, a real
    // click, and typing into it after clearing it.
    std::string element(const std::string& css) {
        Json request = {{"using", "css selector"}, {"value", css}};
        auto raw = http("POST", url("/element"), request.dump()).body;
        auto answer = Json::parse(raw, nullptr, false);
        if (!answer.is_object() || !answer["value"].contains(kElementKey)) {
            ADD_FAILURE() << css << ": " << raw;
            return {};
        }
        return answer["value"][kElementKey].get<std::string>();
    }
    bool click(const std::string& css) {
        auto id = element(css);
        if (id.empty()) return false;
        auto answer = http("POST", url("/element/" + id + "/click"), "{}");
        if (answer.status != 200) ADD_FAILURE() << css << ": " << answer.body;
        return answer.status == 200;
    }
    bool type(const std::string& css, const std::string& text) {
        auto id = element(css);
        if (id.empty()) return false;
        http("POST", url("/element/" + id + "/clear"), "{}");
        Json request = {{"text", text}};
        return http("POST", url("/element/" + id + "/value"), request.dump()).status == 200;
    }
    // The answer of a command called directly: {"ok": value} or {"error": the failure record, or
    // the shell's text}.
    Json direct(const std::string& cmd, Json args = Json::object()) {
        return run(
            "try { return {ok: await window.__QUENLO__.invoke(args[0], args[1])}; }"
            " catch (e) { return {error: e}; }",
            Json::array({cmd, args}));
    }
    // Picks the interface language with the control a person uses and waits for the page to follow.
    void choose_language(const std::string& code) {
        ASSERT_TRUE(click("button[data-screen='settings']"));
        ASSERT_TRUE(click("#ui-lang option[value='" + code + "']")) << code;
        ASSERT_TRUE(
            eventually([&] { return run("return document.documentElement.lang;") == code; }, 60s))
            << code << ": the page stays in " << run("return document.documentElement.lang;");
    }
    // Waits until the main page has loaded with its bridge.
    bool wait_ready() {
        for (int i = 0; i < 200; ++i) {
            // The front end marks its body once its first reads have been answered.
            auto v =
                run("return document.readyState === 'complete' && !!window.__QUENLO__ &&"
                    " document.body.dataset.ready === 'true';");
            if (v == true) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

  private:
    int port_ = 0;
    Child driver_;
    std::string base_, id_, error_;
};

}  // namespace quenlo::testing_window
