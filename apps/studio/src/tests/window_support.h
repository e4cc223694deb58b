// Support for tests of the real window: an Xvfb display of the test's own, programs started with
// an environment of the test's choosing, a session bus, a small WebDriver client driving a program
// through WebKitWebDriver, and the fixture of the tests that drive the studio's page with it.
// Every test that includes this header ends at its first fatal failure (ASSERT_*), also where a
// helper fails: see `FatalFailuresEndTheTest`.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace quenlo::testing_window {

using namespace std::chrono_literals;
// Values from the page: WebDriver does not keep member order, so members compare unordered.
using Json = nlohmann::json;
// A program's environment as a test gives it: a value sets the variable, none removes it.
using Env = std::map<std::string, std::optional<std::string>>;

// The front end's screens and interface languages, in the order of its tabs and its menu.
inline constexpr const char* kScreens[] = {"read",    "library", "voices",  "audiobooks",
                                           "history", "agents",  "settings"};
inline constexpr const char* kLanguages[] = {"en", "es", "de", "fr", "it", "ja", "pt", "ru"};

// A fatal failure (ASSERT_*) inside a helper returns from the helper only, and the test would go
// on from a state it never reached, reporting every later step as another failure. This listener
// (GoogleTest's own recipe) turns it into an exception that GoogleTest catches at the test, so the
// test ends there with that one reason, as it does for an ASSERT in its body. Only the failures
// of assertions throw, on the thread that runs the tests: another thread's would end the process,
// and GoogleTest reports the exceptions it caught itself (without a file) from where a throw
// would end it.
class FatalFailuresEndTheTest : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.fatally_failed() && result.file_name() != nullptr &&
            std::this_thread::get_id() == tests_thread_)
            throw ::testing::AssertionException(result);
    }

  private:
    std::thread::id tests_thread_ = std::this_thread::get_id();
};
// Installed before main runs, on the thread that runs the tests.
inline const bool kFatalFailuresEndTheTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FatalFailuresEndTheTest);
    return true;
}();

// The whole of a text file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A started program; killed (and reaped) when it goes.
class Child {
  public:
    Child() = default;
    // `env` entries override ours ("NAME=value"); "NAME" alone removes NAME. `fd3`: a descriptor
    // the program gets as its descriptor 3.
    Child(const std::vector<std::string>& argv, const Env& env, int fd3 = -1,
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
inline Env window_env(const Display& display, const std::filesystem::path& home) {
    return {{"DISPLAY", display.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"QUENLO_AUDIO", "null"}};
}

// The environment of a program on the test's desktop: the window environment with the program's
// data in home/quenlo-data and GTK's accessibility bridge off.
inline Env desktop_env(const Display& display, const std::filesystem::path& home) {
    Env env = window_env(display, home);
    env["QUENLO_DATA"] = (home / "quenlo-data").string();
    env["NO_AT_BRIDGE"] = "1";
    return env;
}

// True as soon as `ok()` is, polled every `every` for at most `limit`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 60s,
                std::chrono::milliseconds every = 50ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(every);
    }
    return ok();
}

// Starts a D-Bus session bus of the test's own in `bus` (its address goes to home/bus.txt) and
// points `env` at it; false when it gave no address.
[[nodiscard]] inline bool start_session_bus(Child& bus, Env& env,
                                            const std::filesystem::path& home) {
    const auto file = home / "bus.txt";
    bus = Child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env, -1,
                file.string());
    std::string address;
    if (!eventually([&] { return (address = read_text(file)).find('\n') != std::string::npos; }))
        return false;
    address.erase(address.find('\n'));
    env["DBUS_SESSION_BUS_ADDRESS"] = address;
    return true;
}

// Runs a helper tool (gdbus, xdotool, ffprobe...) with `env`, its output to `out`: its exit code,
// or -1 when it did not end within a minute.
inline int run_tool(const std::vector<std::string>& argv, const Env& env,
                    const std::string& out = {}) {
    Child tool(argv, env, -1, out);
    return tool.wait(60s);
}

// An item of the tray indicator's menu of the program `program`, a dbusmenu object of its
// connection to the session bus of `env`: the connection's name and the item's id, or empty while
// the menu has no item labelled `label`. Only the program's own connections are asked: another
// client of the bus (the accessibility registry) can leave the call unanswered until D-Bus gives
// up on it, many seconds later.
struct TrayItem {
    std::string owner, id;
};
inline TrayItem tray_item(const Env& env, const std::filesystem::path& home, pid_t program,
                          const std::string& label) {
    const auto call = [&](const std::string& dest, const std::string& path,
                          const std::string& method, std::vector<std::string> args) {
        std::vector<std::string> argv = {"gdbus",         "call", "--session", "--dest", dest,
                                         "--object-path", path,   "--method",  method};
        if (!args.empty()) argv.push_back("--");
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = home / "gdbus.txt";
        return run_tool(argv, env, out.string()) == 0 ? read_text(out) : std::string();
    };
    const std::string bus = "org.freedesktop.DBus", bus_path = "/org/freedesktop/DBus";
    const std::string names = call(bus, bus_path, bus + ".ListNames", {});
    for (auto at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
        const std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
        // Answered as "(uint32 1234,)".
        const std::string pid = call(bus, bus_path, bus + ".GetConnectionUnixProcessID", {name});
        if (pid.find(" " + std::to_string(program) + ",") == std::string::npos) continue;
        // Items read "(8, {'label': <'Quit Tallowby'>}, @av [])".
        const std::string layout = call(name, "/org/ayatana/NotificationItem/main/Menu",
                                        "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
        const auto found = layout.find("{'label': <'" + label + "'>}");
        if (found == std::string::npos) continue;
        const auto open = layout.rfind('(', found);
        return {name, layout.substr(open + 1, layout.find(',', open) - open - 1)};
    }
    return {};
}

// Clicks `item` as the desktop's tray does; the answer may or may not come before the program
// goes.
inline void click_tray_item(const Env& env, const std::filesystem::path& home,
                            const TrayItem& item) {
    run_tool({"gdbus", "call", "--session", "--dest", item.owner, "--object-path",
              "/org/ayatana/NotificationItem/main/Menu", "--method", "com.canonical.dbusmenu.Event",
              "--", item.id, "clicked", "<int32 0>", "0"},
             env, (home / "event.txt").string());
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

// A WebDriver session on `binary --automation` under WebKitWebDriver.
class Session {
    static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
    // WebKitWebDriver gives the program a time of its own to answer its automation request, and a
    // busy machine can start the program more slowly than that: a start that made no session is
    // made again from the beginning, a few times.
    static constexpr int kStarts = 3;

  public:
    // `extra` adds to or replaces variables of the window environment of the program. ok() says
    // whether a session was made; error() says why not, for every start tried.
    Session(const Display& display, const std::string& binary, const std::filesystem::path& home,
            const Env& extra = {}) {
        auto env = window_env(display, home);
        for (const auto& [name, value] : extra) env[name] = value;
        for (int start = 1; start <= kStarts && id_.empty(); ++start) {
            const auto log = home / ("driver-" + std::to_string(start) + ".log");
            const std::string failed = open(env, binary, log);
            if (failed.empty()) {
                log_ = log;
                break;
            }
            error_ += "start " + std::to_string(start) + ": " + failed + "\n" + read_text(log);
            // The driver and the program it started go before the next start, which would
            // otherwise meet the program's single-instance lock.
            driver_.stop();
            eventually([&] { return processes_of(binary, home).empty(); }, 60s);
        }
        if (id_.empty()) return;
        // Shown in the test's output: how often a busy machine needs another start.
        if (!error_.empty())
            std::fprintf(stderr, "a WebDriver session made after failed starts:\n%s\n",
                         error_.c_str());
        http("POST", url("/timeouts"), R"({"script": 120000})");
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
        auto answer = on_element(css, [&](const std::string& id) {
            return http("POST", url("/element/" + id + "/click"), "{}");
        });
        if (answer.status != 200) ADD_FAILURE() << css << ": " << answer.body;
        return answer.status == 200;
    }
    bool type(const std::string& css, const std::string& text) {
        auto answer = on_element(css, [&](const std::string& id) {
            http("POST", url("/element/" + id + "/clear"), "{}");
            Json request = {{"text", text}};
            return http("POST", url("/element/" + id + "/value"), request.dump());
        });
        if (answer.status != 200) ADD_FAILURE() << css << ": " << answer.body;
        return answer.status == 200;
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
    // Waits until the main page has loaded with its bridge: the front end marks its body once
    // its first reads have been answered. A busy machine can take a minute for the first load.
    // False at once when the session has gone (with its program).
    bool wait_ready() {
        const bool ready = eventually(
            [&] {
                const Json r =
                    run("return document.readyState === 'complete' && !!window.__QUENLO__ &&"
                        " document.body.dataset.ready === 'true';");
                gone_ = r.is_object() && r.value("error", "") == "invalid session id";
                return r == true || gone_;
            },
            120s);
        return ready && !gone_;
    }
    // The driver has said that the session is no more.
    bool gone() const { return gone_; }
    // The end of what the driver and the program it started have written.
    std::string log_tail(std::size_t bytes = 6000) const {
        const std::string text = log_.empty() ? std::string() : read_text(log_);
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }

  private:
    // Runs `act` on the element that `css` names; the answer of the act, or of the finding when
    // nothing was found. A list drawn again between the finding and the act leaves the element
    // found stale: the element the selector names by then is taken instead, as a person's click
    // would land on it, a few times over.
    template <class Act>
    HttpAnswer on_element(const std::string& css, Act act) {
        HttpAnswer answer;
        for (int tries = 0; tries < 5; ++tries) {
            Json request = {{"using", "css selector"}, {"value", css}};
            answer = http("POST", url("/element"), request.dump());
            auto found = Json::parse(answer.body, nullptr, false);
            if (found.is_object() && found["value"].is_object() &&
                found["value"].contains(kElementKey))
                answer = act(found["value"][kElementKey].get<std::string>());
            if (answer.body.find("stale element reference") == std::string::npos) break;
        }
        return answer;
    }

    // One start of the driver and of a session on it; what went wrong, or nothing.
    std::string open(const Env& env, const std::string& binary, const std::filesystem::path& log) {
        port_ = free_port();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        driver_ =
            Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, -1, log.string());
        if (!eventually(
                [&] { return !driver_.running() || http("GET", base_ + "/status").status == 200; },
                60s))
            return "WebKitWebDriver did not answer within 60 s";
        if (!driver_.running()) return "WebKitWebDriver ended";
        Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions",
                          {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
        auto answer = http("POST", base_ + "/session", caps.dump());
        auto parsed = Json::parse(answer.body, nullptr, false);
        if (parsed.is_object() && parsed["value"].is_object() &&
            parsed["value"].contains("sessionId")) {
            id_ = parsed["value"]["sessionId"].get<std::string>();
            return {};
        }
        return "no session (HTTP " + std::to_string(answer.status) + "): " + answer.body;
    }

    int port_ = 0;
    std::filesystem::path log_;  // the driver's log of the start that made the session
    bool gone_ = false;
    Child driver_;
    std::string base_, id_, error_;
};

// The studio's page driven as its tests drive it: a display of the test's own, a fresh data folder
// named after the test, and a session started with `start`.
class WindowTest : public ::testing::Test {
  protected:
    WindowTest() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        home_ = fresh_dir(std::string(test->test_suite_name()) + "_" + test->name());
    }

    // Starts the studio with `extra` in its environment and waits for its page. A failure ends
    // the test.
    void start(const Env& extra = {}) { start_program(QUENLO_STUDIO, extra); }
    // The same for another program of the page: a session before it is ended first, and its
    // program has gone before the next starts, since a program holds its single-instance lock
    // until then.
    void start_program(const std::string& binary, const Env& extra = {}) {
        ASSERT_FALSE(display_.name().empty()) << "no X server started";
        for (int start = 1;; ++start) {
            session_.reset();
            ASSERT_TRUE(eventually([&] { return processes_of(binary, home_).empty(); }, 60s))
                << "the program of the session before is still running";
            session_ = std::make_unique<Session>(display_, binary, home_, extra);
            ASSERT_TRUE(session_->ok()) << session_->error();
            if (session_->wait_ready()) return;
            const std::string why =
                session_
                    ->run(
                        "return {href: location.href, state: document.readyState, bridge: "
                        "!!window.__QUENLO__, ready: document.body && document.body.dataset."
                        "ready, status: (document.getElementById('status-text') || {})."
                        "textContent};")
                    .dump() +
                "\nthe program is " + (processes_of(binary, home_).empty() ? "gone" : "running") +
                "; its log ends:\n" + session_->log_tail();
            // A session that went before its page loaded (seen once beside eight busy loops) is
            // made once more; what became of the first shows in the test's output.
            if (start == 1 && session_->gone()) {
                std::fprintf(stderr, "the session went before the page loaded: %s\n", why.c_str());
                continue;
            }
            FAIL() << "the page did not load: " << why;
        }
    }

    Json run(const std::string& body, Json args = Json::array()) {
        return session_->run(body, args);
    }
    // The answer of a command called directly: {"ok": value} or {"error": text}.
    Json direct(const std::string& cmd, Json args = Json::object()) {
        return session_->direct(cmd, args);
    }
    std::string element(const std::string& css) { return session_->element(css); }
    bool click(const std::string& css) { return session_->click(css); }
    bool type(const std::string& css, const std::string& text) { return session_->type(css, text); }
    void choose_language(const std::string& code) { session_->choose_language(code); }
    // Waits for the speech engine to be ready.
    void wait_engine() {
        ASSERT_TRUE(eventually([&] { return direct("get_status")["ok"]["state"] == "ready"; }, 90s))
            << direct("get_status");
    }
    // The texts of the error notices shown.
    std::vector<std::string> error_toasts() {
        auto v =
            run("return Array.from(document.querySelectorAll('.toast.error')).map((t) => "
                "t.firstChild.textContent);");
        return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    Display display_;
    std::filesystem::path home_;
    std::unique_ptr<Session> session_;
};

// An audiobook job as the "audiobook" event carries it: two chapters, running the second.
inline Json running_audiobook_job() {
    return {{"id", "a1-001"},
            {"doc_id", "d"},
            {"title", "Counted"},
            {"author", ""},
            {"voice_id", "v"},
            {"voice_name", "V"},
            {"speed", 1.0},
            {"rules", Json::array()},
            {"format", "single"},
            {"output", "/x.m4b"},
            {"chapters",
             Json::array({{{"title", "One"}, {"chars", 40}, {"secs", 0.0}, {"done", false}},
                          {{"title", "Two"}, {"chars", 40}, {"secs", 0.0}, {"done", false}}})},
            {"current", 1},
            {"pieces_done", 1},
            {"pieces_total", 4},
            {"partial_samples", 0},
            {"state", "running"},
            {"error", nullptr},
            {"created", 1},
            {"finished", 0},
            {"chars_total", 80},
            {"chars_done", 50},
            {"render_secs", 100.0}};
}

}  // namespace quenlo::testing_window
