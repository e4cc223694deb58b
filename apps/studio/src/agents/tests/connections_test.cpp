// The five agents' installers, removers and link readers on real files below a scratch home, with
// a fake `claude` on PATH that logs its arguments and environment and fails on demand.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "apps/studio/src/agents/connect.h"
#include "platform/system/process.h"
#include "platform/system/threads.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// Fifty-one characters that need no escape in JSON, TOML or YAML, so the expected texts below can
// set the key between quotes as it is.
const std::string kKey = "qn-" + std::string(48, 'a');
// The agents' files hold the port as text, so the checks compare it with a formatted string such
// as "47825" and not with a JSON number.
constexpr std::uint16_t kPort = 47825;

// Gives the bytes unchanged, CR LF and byte-order marks included. A file that cannot be opened
// reads as an empty string, the same as an empty file, so a test that must tell the two apart also
// asks fs::exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Makes the folders on the way, then replaces the whole content. The unnamed stream closes at the
// end of the statement, so the bytes are in the file before the next step runs. An existing file
// keeps its mode and a link is written through, which is why callers set permissions after this
// call.
void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// Finds the copies by name: for settings.json each entry beside it that starts with
// "settings.json.quenlo-backup-". The order is the folder's own, so callers look at the count, or
// at the first when there is exactly one. A folder that does not exist gives an empty list, where
// directory_iterator would throw.
std::vector<std::string> backups_of(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p.parent_path())) return out;
    for (const auto& e : fs::directory_iterator(p.parent_path()))
        if (e.path().filename().string().starts_with(p.filename().string() + ".quenlo-backup-"))
            out.push_back(e.path().string());
    return out;
}

// Gives each test a scratch root with a home, a bin folder and the environment variables pointing
// into it. These variables belong to the whole process and child processes inherit them, which is
// how the fake `claude` finds its log. TearDown puts back PATH alone, since SetUp adds to it; the
// other variables are set or unset afresh by the next SetUp, so a test may change them freely.
class Connections : public testing::Test {
  protected:
    // Runs once for the suite, because the companion lies beside the test program and not below a
    // test's root. The tests share that one script, and TearDown leaves it in place.
    static void SetUpTestSuite() {
        // The companion beside the test program, as beside the app.
        auto exe = platform::current_executable();
        ASSERT_TRUE(exe);
        companion_ = exe->parent_path() / "quenlo-say";
        // It logs its arguments, so that a hook command can be seen to start it.
        put(companion_,
            "#!/bin/sh\n[ -n \"$COMPANION_LOG\" ] && printf '%s\\n' \"$*\" >> \"$COMPANION_LOG\"\n"
            "exit 0\n");
        // A newly made file has no execute bit, and /bin/sh could not start the companion from a
        // hook command without it.
        fs::permissions(companion_, fs::perms(0755));
    }
    void SetUp() override {
        // The process id and the test's name keep runs side by side apart, for example
        // connections_4321_CursorFiles.
        root_ = fs::path(testing::TempDir()) /
                fmt::format("connections_{}_{}", getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run with the same process id may have ended before its TearDown; its files
        // would otherwise count as the user's.
        fs::remove_all(root_);
        home_ = root_ / "home";
        fs::create_directories(home_);
        fs::create_directories(root_ / "bin");
        // Each call appends one line: the argument count, each argument in brackets, then the two
        // home variables. The brackets show where an argument begins and ends, so a blank inside
        // one can be told from two arguments. The line is written before the look at CLAUDE_FAIL,
        // so a failing call is logged too; it then copies that file to standard error and exits
        // with 3.
        put(root_ / "bin" / "claude",
            "#!/bin/sh\n"
            "{ printf 'argc=%s' \"$#\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;\n"
            "  printf ' HOME=%s USERPROFILE=%s\\n' \"$HOME\" \"$USERPROFILE\"; } >> "
            "\"$CLAUDE_LOG\"\n"
            "if [ -f \"$CLAUDE_FAIL\" ]; then cat \"$CLAUDE_FAIL\" >&2; exit 3; fi\n");
        fs::permissions(root_ / "bin" / "claude", fs::perms(0755));
        setenv("HOME", home_.c_str(), 1);
        // While this is set, Hermes is looked for below it and HERMES_HOME does not count. Tests
        // that need HERMES_HOME or XDG_CONFIG_HOME to take effect unset it first.
        setenv("QUENLO_HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
        setenv("HERMES_HOME", (root_ / "hermes").c_str(), 1);
        // The machine's own values for these three must not reach a test: they would lead a lookup
        // out of the scratch home. With USERPROFILE unset here, a value in the fake's log can come
        // only from the code that starts it.
        unsetenv("USERPROFILE");
        unsetenv("APPDATA");
        unsetenv("LOCALAPPDATA");
        setenv("CLAUDE_LOG", (root_ / "claude.log").c_str(), 1);
        setenv("CLAUDE_FAIL", (root_ / "claude.fail").c_str(), 1);
        // Kept before the change, for TearDown to put back; without that each test would add one
        // more bin folder to the front.
        path_ = std::getenv("PATH");
        // The scratch bin comes first, so the fake is found before a real `claude`. The old
        // folders stay behind it because the scripts still need cat and sleep.
        setenv("PATH", ((root_ / "bin").string() + ":" + path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", path_.c_str(), 1);
        fs::remove_all(root_);
    }
    std::string exe() const { return companion_.string(); }
    // Empty until the fake has run once, so comparing the whole log also checks how many calls
    // were made and in which order.
    std::string claude_log() const { return slurp(root_ / "claude.log"); }

    // Static because SetUpTestSuite runs before a fixture object exists; inline lets it be defined
    // inside the class.
    static inline fs::path companion_;
    fs::path root_, home_;
    std::string path_;
};

// ---------------------------------------------------------------- Claude Code

TEST_F(Connections, ClaudeCodeHooksGoAfterTheUsersAndTheServerThroughTheCli) {
    // Connects twice over a settings.json that already has a Stop hook, then disconnects. The
    // second connect shows that entries are replaced and not added again, and the user's entry
    // must stay first throughout.
    const fs::path settings = home_ / ".claude" / "settings.json";
    put(settings,
        R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})");
    auto first = install_claude_code(kKey, kPort);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->front(),
              "Claude Code will read its replies, tell you when it needs permission or has a "
              "question, and can speak when you ask it to.");
    ASSERT_EQ(backups_of(settings).size(), 1u);
    // The backup is a copy of what the user had, and it must be readable by its owner alone
    // whatever mode the original has. The mask drops the file type bits that st_mode carries
    // beside the permissions.
    struct stat st {};
    ASSERT_EQ(::stat(backups_of(settings)[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(install_claude_code(kKey, kPort));

    Json v = *read_json_file(settings);
    // The path stands in double quotes because the agent hands the command to a shell. This
    // expected form holds while the test program's path has no character that needs stronger
    // quoting; see the shell_word checks further down.
    const std::string hook = fmt::format("\"{}\" --claude-hook", exe());
    // Two entries after two connects: the user's and one of ours. A connect that only appended
    // would leave three.
    ASSERT_EQ(v["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(v["hooks"]["Stop"][0]["hooks"][0]["command"], "mine");
    EXPECT_EQ(v["hooks"]["Stop"][1]["hooks"][0]["command"], hook);
    for (const char* event : {"Notification", "PermissionRequest", "PreToolUse"})
        EXPECT_EQ(v["hooks"][event].size(), 1u) << event;
    EXPECT_EQ(v["hooks"]["PreToolUse"][0]["matcher"], "AskUserQuestion");
    // Compared as text, so the order of the keys counts as well as their values. Json(hook).dump()
    // turns the quotes inside the command into \" for JSON, and the doubled braces are fmt's way
    // to write single ones.
    EXPECT_EQ(v["hooks"]["Stop"][1].dump(),
              fmt::format(R"({{"hooks":[{{"type":"command","command":{},"timeout":10}}]}})",
                          Json(hook).dump()));

    // Both variables must name the scratch home. SetUp unset USERPROFILE, so this also shows that
    // the CLI is started with an environment prepared for it.
    const std::string env = fmt::format(" HOME={0} USERPROFILE={0}\n", home_.string());
    const std::string remove = "argc=5 [mcp] [remove] [--scope] [user] [quenlo]" + env;
    // Twelve arguments: five up to the name, four for the two -e pairs, then the double dash, the
    // companion's path and --mcp. The double dash keeps --mcp from being read as an option of
    // `claude` itself.
    const std::string add = fmt::format(
        "argc=12 [mcp] [add] [--scope] [user] [quenlo] [-e] [QUENLO_PORT={}] [-e] [QUENLO_KEY={}] "
        "[--] [{}] [--mcp]{}",
        kPort, kKey, exe(), env);
    // Each connect removes the server before it adds it, so a second one replaces the registration
    // with the current port and key.
    EXPECT_EQ(claude_log(), remove + add + remove + add);

    // The third flag stays false here because the fake CLI writes no .claude.json. Once the file
    // below names the server under mcpServers, the same reader answers true, so the flag comes
    // from that file and not from the success of the CLI call.
    EXPECT_EQ(claude_code_link(), (AgentLink{true, true, false}));
    put(home_ / ".claude.json", R"({"mcpServers":{"quenlo":{}}})");
    EXPECT_EQ(claude_code_link(), (AgentLink{true, true, true}));

    ASSERT_TRUE(uninstall_claude_code());
    // The three events that the connect brought in must go with their entries; an empty list left
    // behind for Notification would show up in this comparison.
    v = *read_json_file(settings);
    EXPECT_EQ(
        v.dump(),
        R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})");
    EXPECT_EQ(claude_code_link().replies, false);
}

TEST_F(Connections, ClaudeCodeCliFailuresStillConnectTheHooks) {
    // The sentence below quotes a single trimmed line of this: the blanks in front, the CR and the
    // second line are all dropped, which leaves "boom: no such scope".
    put(root_ / "claude.fail", "  boom: no such scope\r\nsecond line\n");
    auto failed = install_claude_code(kKey, kPort);
    // A failing CLI is no failure of the connect. The hooks are written all the same, and the
    // answer's sentence carries the CLI's reason.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->front(),
              "Claude Code will read its replies and tell you when it needs you. The speak tool "
              "couldn't be added (boom: no such scope); see Other apps to add it by hand.");
    // A fresh settings.json gets no backup.
    EXPECT_TRUE(backups_of(home_ / ".claude" / "settings.json").empty());

    // Replaces the whole search path, so that neither the fake nor a real `claude` can be found.
    // TearDown restores it.
    setenv("PATH", "/nonexistent", 1);
    auto missing = install_claude_code(kKey, kPort);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->front().find("(claude command not found)"), std::string::npos)
        << missing->front();
    EXPECT_EQ(claude_code_link(), (AgentLink{true, true, false}));
}

// Whether the process has ended: gone, or a zombie its new parent has not collected yet.
bool process_ended(const std::string& pid) {
    // The line has the form "123 (sleep) S 1 ...". The name in brackets may itself hold brackets
    // and blanks, so the state is looked for after the last ") ". For "123 (sleep) Z 1" that is
    // the character two places on, Z, a zombie. No such file gives an empty text, no match, and so
    // the answer that the process has ended.
    const std::string stat = slurp(fs::path("/proc") / pid / "stat");
    const auto close = stat.rfind(") ");
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Killing only the script would leave its sleep running, perhaps still holding the output open. So
// the test notes the ids of both processes, lets the limit pass and checks that both have ended;
// then it runs a connect and a disconnect under the same short limit.
TEST_F(Connections, ClaudeCodeCliOverItsTimeLimitIsKilledWithEverythingItStarted) {
    // A `claude` that hangs in a program it started, as a stuck login prompt would.
    put(root_ / "bin" / "claude",
        "#!/bin/sh\necho $$ >> \"$CLAUDE_LOG\"\nsleep 30 &\necho $! >> \"$CLAUDE_LOG\"\n"
        "wait\n");
    fs::permissions(root_ / "bin" / "claude", fs::perms(0755));
    EXPECT_EQ(claude_cli_time_limit(), std::chrono::seconds(60));
    // Three hundred milliseconds, which the error text below gives as 0.3 seconds. The limit is
    // one setting for the whole process.
    set_claude_cli_time_limit(std::chrono::milliseconds(300));
    // A failed ASSERT returns from the test at once. The destructor still runs then, so later
    // tests do not inherit the short limit.
    struct Restore {
        ~Restore() { set_claude_cli_time_limit(std::chrono::seconds(60)); }
    } restore;

    const auto started = std::chrono::steady_clock::now();
    auto run = run_claude_cli({"mcp", "list"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().chain(), "claude took longer than 0.3 seconds");
    // Well below the 30 seconds of the sleep: a call that waited for the started program to finish
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The script and the sleep it started are both gone.
    std::istringstream pids(claude_log());
    std::vector<std::string> seen;
    for (std::string pid; pids >> pid;) seen.push_back(pid);
    // Stops the test on any other count, since the loop below indexes both entries. The script
    // wrote its own id first and then that of its sleep.
    ASSERT_EQ(seen.size(), 2u) << claude_log();
    // A killed process may take a moment to disappear, so this looks up to 100 times at 20 ms
    // apart, about two seconds, and leaves the verdict to the checks after it.
    for (int i = 0; i < 100 && !(process_ended(seen[0]) && process_ended(seen[1])); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& pid : seen) EXPECT_TRUE(process_ended(pid)) << pid;

    // Connecting still writes the hooks and answers with the speak tool's failure; disconnecting
    // still succeeds.
    auto connected = install_claude_code(kKey, kPort);
    ASSERT_TRUE(connected) << connected.error().chain();
    EXPECT_EQ(connected->front(),
              "Claude Code will read its replies and tell you when it needs you. The speak tool "
              "couldn't be added (claude took longer than 0.3 seconds); see Other apps to add it "
              "by hand.");
    // The hooks are in place although the CLI call ran out of time, so the first two flags are
    // set.
    EXPECT_EQ(claude_code_link(), (AgentLink{true, true, false}));
    ASSERT_TRUE(uninstall_claude_code());
    EXPECT_EQ(claude_code_link(), AgentLink{});
}

// Covers both ways to leave settings.json alone: a disconnect that finds no entry of ours, and a
// connect that meets content it cannot extend.
TEST_F(Connections, ClaudeCodeDisconnectWithNothingOursWritesNothing) {
    const fs::path settings = home_ / ".claude" / "settings.json";
    // The empty Stop list is the user's. A disconnect that swept out every empty list, and not
    // just those it emptied itself, would change this text.
    const std::string own = R"({"hooks":{"Stop":[],"Other":[{"command":"x"}]}})";
    put(settings, own);
    ASSERT_TRUE(uninstall_claude_code());
    EXPECT_EQ(slurp(settings), own);
    EXPECT_TRUE(backups_of(settings).empty());
    // The CLI is asked to remove the server even though settings.json has nothing of ours, because
    // the registration is kept elsewhere. It is one call, as no connect has run yet.
    EXPECT_EQ(claude_log(), fmt::format("argc=5 [mcp] [remove] [--scope] [user] [quenlo] HOME={0} "
                                        "USERPROFILE={0}\n",
                                        home_.string()));
    // A file that is no JSON is refused, untouched.
    put(settings, "{oops");
    EXPECT_FALSE(install_claude_code(kKey, kPort));
    EXPECT_EQ(slurp(settings), "{oops");
    // Valid JSON, but the events need an object to go into. The error names both the file and the
    // key at fault.
    put(settings, R"({"hooks":[]})");
    auto wrong = install_claude_code(kKey, kPort);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().chain(),
              fmt::format("{} has an unexpected format: hooks isn't an object", settings.string()));
}

// ---------------------------------------------------------------- Claude desktop app

std::string app_config(const std::string& exe, std::string_view before = "") {
    // The exact bytes a connect writes into a new file: two blanks per level and no line break at
    // the end. `before` goes right after the opening brace, for keys that stand ahead of
    // mcpServers. Json(exe).dump() adds the quotes and escapes, and doubled braces stand for
    // single ones.
    return fmt::format(R"({{{}
  "mcpServers": {{
    "quenlo": {{
      "command": {},
      "args": [
        "--mcp"
      ],
      "env": {{
        "QUENLO_PORT": "{}",
        "QUENLO_KEY": "{}"
      }}
    }}
  }}
}})",
                       before, Json(exe).dump(), kPort, kKey);
}

// Walks through both places the app keeps its configuration below QUENLO_HOME. A folder alone
// makes the app count as installed; the configuration file need not exist. A connect writes to
// every folder found, and the disconnect treats each file by what was there before.
TEST_F(Connections, ClaudeAppPackagedAndClassicUnderQuenloHome) {
    EXPECT_FALSE(claude_app_installed());
    auto none = install_claude_app(kKey, kPort);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "The Claude app isn't installed on this computer.");

    const fs::path packages = home_ / "AppData" / "Local" / "Packages";
    const fs::path packaged =
        packages / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Roaming" / "Claude";
    // Of the three package folders only this one counts: "claude_lower" differs in case, and
    // "Claude_empty" has no LocalCache/Roaming/Claude inside.
    fs::create_directories(packaged);
    fs::create_directories(packages / "claude_lower" / "LocalCache" / "Roaming" / "Claude");
    fs::create_directories(packages / "Claude_empty");
    const fs::path classic = home_ / "AppData" / "Roaming" / "Claude";
    fs::create_directories(classic);
    put(classic / "claude_desktop_config.json", R"({"theme":"dark","mcpServers":{"a":{}}})");
    // The order is part of the check: the packaged folder comes before the classic one.
    EXPECT_EQ(claude_app_config_dirs(), (std::vector<fs::path>{packaged, classic}));

    auto ok = install_claude_app(kKey, kPort);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->front(),
              "Quit and reopen the Claude app, then ask it to say something in your voice.");
    // The packaged folder had no file, so the connect makes one holding nothing but the server.
    EXPECT_EQ(slurp(packaged / "claude_desktop_config.json"), app_config(exe()));
    Json classic_v = *read_json_file(classic / "claude_desktop_config.json");
    EXPECT_EQ(classic_v["theme"], "dark");
    // The user's server keeps its place as the first key; ours comes after it.
    EXPECT_EQ(classic_v["mcpServers"].begin().key(), "a");
    EXPECT_EQ(classic_v["mcpServers"]["quenlo"]["env"]["QUENLO_PORT"], std::to_string(kPort));
    EXPECT_EQ(claude_app_link(), (AgentLink{false, false, true}));

    ASSERT_TRUE(uninstall_claude_app());
    // The file the connect made goes again; the user's keeps its other keys.
    EXPECT_FALSE(fs::exists(packaged / "claude_desktop_config.json"));
    EXPECT_EQ(read_json_file(classic / "claude_desktop_config.json")->dump(),
              R"({"theme":"dark","mcpServers":{"a":{}}})");
    EXPECT_EQ(claude_app_link(), AgentLink{});
}

TEST_F(Connections, ClaudeAppUsesXdgConfigWithoutQuenloHome) {
    // With QUENLO_HOME gone the lookup goes by the platform's own variables, which SetUp pointed
    // into the scratch root.
    unsetenv("QUENLO_HOME");
    const fs::path xdg = root_ / "xdg" / "Claude";
    fs::create_directories(xdg);
    // Packages only through LOCALAPPDATA.
    fs::create_directories(home_ / "AppData" / "Local" / "Packages" / "Claude_x" / "LocalCache" /
                           "Roaming" / "Claude");
    // The package folder made above is not listed, since LOCALAPPDATA is unset.
    EXPECT_EQ(claude_app_config_dirs(), std::vector<fs::path>{xdg});
    ASSERT_TRUE(install_claude_app(kKey, kPort));
    EXPECT_EQ(slurp(xdg / "claude_desktop_config.json"), app_config(exe()));
    unsetenv("XDG_CONFIG_HOME");
    // No XDG_CONFIG_HOME means ~/.config, and no Claude folder is there yet. Once it is made, the
    // same call finds it, so the lookup reads the environment and the disk each time.
    EXPECT_TRUE(claude_app_config_dirs().empty());
    fs::create_directories(home_ / ".config" / "Claude");
    EXPECT_EQ(claude_app_config_dirs(), std::vector<fs::path>{home_ / ".config" / "Claude"});
}

// ---------------------------------------------------------------- Codex

std::string codex_block(const std::string& exe) {
    // The text a connect puts at the end of config.toml. It begins with a blank line that sets it
    // off from the user's last table, and that line must go again on a disconnect. toml_quote
    // supplies the quotes round the path, so the template has none there.
    return fmt::format(
        "\n# Quenlo: the speak tool, so Codex can talk when you ask it to\n"
        "[mcp_servers.quenlo]\ncommand = {}\nargs = [\"--mcp\"]\n\n[mcp_servers.quenlo.env]\n"
        "QUENLO_PORT = \"{}\"\nQUENLO_KEY = \"{}\"\n",
        toml_quote(exe), kPort, kKey);
}
// Stands directly above our notify line in each expected file, and both are taken out together.
constexpr std::string_view kNotifyComment =
    "# Quenlo: speaks each reply, then runs the original notify program (if any)\n";

// Each case gives config.toml before the connect, after it and after the disconnect, byte for
// byte. The disconnect brings back the same settings but not always the same bytes: blank lines at
// the end, CR LF breaks and the quoting of notify's words come out in one plain form.
TEST_F(Connections, CodexGoldenConfigToml) {
    const fs::path config = home_ / ".codex" / "config.toml";
    const std::string e = toml_quote(exe());
    struct Case {
        std::string name, input, installed, restored;
    };
    // A notify at the top level must stand before the first table header, or TOML would read it as
    // part of that table; so a new one goes first in the file. An existing one is replaced where
    // it stands, its words kept after --codex-chain. In the literal case 'C:\tools\n.exe' has real
    // backslashes, so in double quotes it must become "C:\\tools\\n.exe", or the \t and \n would
    // turn into a tab and a line break.
    const std::vector<Case> cases = {
        {"fresh", "",
         fmt::format("{}notify = [{}, \"--codex\"]\n{}", kNotifyComment, e, codex_block(exe())),
         ""},
        {"notify only in a table", "model = \"o3\"\n\n[tui]\nnotify = true\n",
         fmt::format("{}notify = [{}, \"--codex\"]\nmodel = \"o3\"\n\n[tui]\nnotify = true\n{}",
                     kNotifyComment, e, codex_block(exe())),
         "model = \"o3\"\n\n[tui]\nnotify = true\n"},
        {"chain", "model = \"x\"\nnotify = [\"notify-send\", \"Codex\"]\n[a]\nb = 1\n\n\n",
         fmt::format(
             "model = \"x\"\n{}notify = [{}, \"--codex-chain\", \"notify-send\", \"Codex\"]\n"
             "[a]\nb = 1\n{}",
             kNotifyComment, e, codex_block(exe())),
         "model = \"x\"\nnotify = [\"notify-send\", \"Codex\"]\n[a]\nb = 1\n"},
        {"literal backslashes", "notify=['C:\\tools\\n.exe', \"tab\\there\"]\n",
         fmt::format(
             "{}notify = [{}, \"--codex-chain\", \"C:\\\\tools\\\\n.exe\", \"tab\\there\"]\n{}",
             kNotifyComment, e, codex_block(exe())),
         "notify = [\"C:\\\\tools\\\\n.exe\", \"tab\\there\"]\n"},
        {"crlf", "model = \"x\"\r\n[old]\r\nk = 1\r\n",
         fmt::format("{}notify = [{}, \"--codex\"]\nmodel = \"x\"\n[old]\nk = 1\n{}",
                     kNotifyComment, e, codex_block(exe())),
         "model = \"x\"\n[old]\nk = 1\n"},
    };
    for (const auto& c : cases) {
        // Takes away hooks.json and the backups along with config.toml, so that each case starts
        // like a first connect.
        fs::remove_all(home_ / ".codex");
        // An empty input means that there is no file at all, which is the state the "fresh" case
        // needs.
        if (!c.input.empty()) put(config, c.input);
        auto ok = install_codex(kKey, kPort);
        ASSERT_TRUE(ok) << c.name << ": " << ok.error().chain();
        EXPECT_EQ(slurp(config), c.installed) << c.name;
        if (c.name == "fresh") {
            std::string text = slurp(config);
            // One break for the comment, one for the notify line and nine in codex_block, with its
            // leading blank line and the one between its two tables.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << c.name;
        }
        // toml++ reads the companion's notify and server back.
        auto table = toml::parse_file(config.string());
        // A second reader confirms that the bytes mean what they should: the first word of notify
        // is the companion, so Codex would start it and not the user's program.
        EXPECT_EQ(table["notify"][0].value<std::string>(), exe()) << c.name;
        EXPECT_EQ(table["mcp_servers"]["quenlo"]["env"]["QUENLO_KEY"].value<std::string>(), kKey);
        EXPECT_EQ(codex_link(), (AgentLink{true, true, true})) << c.name;
        // Reinstalling changes nothing.
        ASSERT_TRUE(install_codex(kKey, kPort));
        // In the chain case a second connect must see its own notify line and leave it. Taking it
        // for the user's would chain the companion to itself.
        EXPECT_EQ(slurp(config), c.installed) << c.name;

        ASSERT_TRUE(uninstall_codex());
        // For the fresh case this also passes when the file is gone, as a missing file reads as
        // empty. The existence check below settles which it is.
        EXPECT_EQ(slurp(config), c.restored) << c.name;
        EXPECT_EQ(codex_link(), AgentLink{}) << c.name;
        // hooks.json did not exist before: the disconnect leaves none behind, and config.toml
        // only when the user had one.
        EXPECT_FALSE(fs::exists(home_ / ".codex" / "hooks.json")) << c.name;
        EXPECT_EQ(fs::exists(config), !c.input.empty()) << c.name;
    }
}

// What the notify editor and the array functions turn down. A connect either changes everything it
// needs or nothing, so after a refusal there is no hooks.json and no backup either.
TEST_F(Connections, CodexRefusesWhatItCannotSafelyChange) {
    const fs::path config = home_ / ".codex" / "config.toml";
    // In turn: a string where an array belongs, a comment after the array, an array over several
    // lines, one that is not closed, and a key given twice, which is no valid TOML.
    for (std::string input : {"notify = \"say\"\n", "notify = [\"a\"] # mine\n",
                              "notify = [\n  \"a\",\n]\n", "notify = [\"a\"\n", "a = 1\na = 2\n"}) {
        put(config, input);
        auto refused = install_codex(kKey, kPort);
        ASSERT_FALSE(refused) << input;
        EXPECT_EQ(slurp(config), input);
        EXPECT_FALSE(fs::exists(home_ / ".codex" / "hooks.json"));
        EXPECT_TRUE(backups_of(config).empty());
    }
    put(config, "notify = \"say\"\n");
    EXPECT_EQ(install_codex(kKey, kPort).error().chain(),
              "Codex's notify setting is in a format Tallowby can't safely change. Add Tallowby "
              "there by hand (see Other apps).");
    // A control character in an earlier program's words gets its TOML escape.
    EXPECT_EQ(toml_string_array({"a\x01"
                                 "b",
                                 "q\"\\"}),
              "[\"a\\u0001b\", \"q\\\"\\\\\"]");
    // Commas between the words are not required by this reader. The last expected word is written
    // as two literals because a C++ hex escape takes every hex digit after it: "\x041" would be
    // one escape and not two characters.
    EXPECT_EQ(parse_toml_string_array("[ 'a' \"b\\u0041\" \"\\u+0041\" ]"),
              (std::vector<std::string>{"a", "bA",
                                        "\x04"
                                        "1"}));
    EXPECT_EQ(parse_toml_string_array("[]"), std::vector<std::string>{});
    // A number, a word without its end, a closing quote that is escaped and so does not close,
    // text that is no array, and an escape for half of a surrogate pair, which stands for no
    // character.
    for (const char* bad : {"[1]", "['a", "[\"a\\\"]", "x", "[\"\\ud800\"]"})
        EXPECT_FALSE(parse_toml_string_array(bad)) << bad;
    // Uninstalling a file with nothing of ours leaves it, trailing blank lines and all.
    put(config, "model = \"x\"\n\n\n");
    // A connect trims blank lines at the end of the file; a disconnect that finds nothing of ours
    // does not write it at all, so they stay and no backup is made.
    ASSERT_TRUE(uninstall_codex());
    EXPECT_EQ(slurp(config), "model = \"x\"\n\n\n");
    EXPECT_TRUE(backups_of(config).empty());
}

// A disconnect works line by line and does not follow strings that span lines, so it must check
// its own result before it writes. These files are valid as they are and would stop being so after
// the edit.
TEST_F(Connections, CodexDisconnectLeavesAConfigItsEditWouldBreak) {
    const fs::path config = home_ / ".codex" / "config.toml";
    const fs::path hooks = home_ / ".codex" / "hooks.json";
    struct Case {
        std::string name, input;
    };
    // Each file reads as TOML, but dropping the companion's lines cuts a multi-line string.
    const std::vector<Case> cases = {
        {"a string closed on a line of ours",
         "model = \"x\"\nnote = \"\"\"\n# Quenlo: speaks \"\"\"\n"},
        {"a server value running past a table header",
         "[mcp_servers.quenlo]\ncommand = \"\"\"\n[x]\n\"\"\"\n"},
        {"a notify array running on to the next line",
         fmt::format("notify = [{}, \"\"\"\n\"\"\"]\n", toml_quote(exe()))},
    };
    // In the first file the line beginning "# Quenlo: speaks" also holds the quotes that close the
    // note. In the second, our table seems to end at "[x]", which is really inside the command's
    // string. In the third, only the first line of the notify array would go, leaving its end
    // behind.
    for (const auto& c : cases) {
        fs::remove_all(home_ / ".codex");
        // A real connect comes first so that hooks.json has an entry of ours; the test then
        // replaces config.toml alone.
        ASSERT_TRUE(install_codex(kKey, kPort)) << c.name;
        ASSERT_TRUE(fs::exists(hooks)) << c.name;
        put(config, c.input);
        // Shows that the input itself is valid, so the sentence expected below can only be about
        // the edited text.
        EXPECT_NO_THROW((void)toml::parse(c.input)) << c.name;

        auto left = uninstall_codex();
        // Leaving a file alone is not an error: the call succeeds, and its list of sentences says
        // what stayed.
        ASSERT_TRUE(left) << c.name << ": " << left.error().chain();
        EXPECT_EQ(slurp(config), c.input) << c.name;
        EXPECT_TRUE(backups_of(config).empty()) << c.name;
        EXPECT_EQ(*left,
                  Sentences{fmt::format("Left as it was: the edit of {} would not be valid TOML",
                                        config.string())})
            << c.name;
        // The refusal keeps only config.toml: the hook still goes.
        EXPECT_FALSE(fs::exists(hooks)) << c.name;
    }
}

TEST_F(Connections, CodexHookCarriesNoKey) {
    // The first check expects the bare path, so it relies on a test program path made of plain
    // characters. The direct calls after it cover the paths that need quotes.
    ASSERT_TRUE(install_codex(kKey, kPort));
    Json hooks = *read_json_file(home_ / ".codex" / "hooks.json");
    EXPECT_EQ(hooks["hooks"]["PermissionRequest"][0]["hooks"][0]["command"],
              exe() + " --codex-hook");
    // A blank would split the path into two words, hence the single quotes.
    EXPECT_EQ(codex_hook_command("/opt/my app/quenlo-say"),
              "'/opt/my app/quenlo-say' --codex-hook");
    // Inside single quotes a shell leaves $x alone, but a single quote cannot be escaped there. It
    // is written as '\'': close the quotes, add an escaped quote, open them again.
    EXPECT_EQ(codex_hook_command("/o'p/$x/quenlo-say"), "'/o'\\''p/$x/quenlo-say' --codex-hook");
    // The second argument is the form to use when the path has plain characters only, and it comes
    // back unchanged.
    EXPECT_EQ(shell_word("/a/b-1.2+x_y/quenlo-say", "\"/a/b-1.2+x_y/quenlo-say\""),
              "\"/a/b-1.2+x_y/quenlo-say\"");
    // Double quotes would still let the shell run what stands between backquotes, so the given
    // form is set aside for single quotes.
    EXPECT_EQ(shell_word("/a/`b`/q", "\"/a/`b`/q\""), "'/a/`b`/q'");
}

TEST_F(Connections, FilesThatCannotBeReadAreRefusedNamingThem) {
    // A folder where the file should be: a read failure other than "not found".
    const fs::path toml = home_ / ".codex" / "config.toml";
    // Opening this path as a file fails in another way than a missing file does. Taking every read
    // failure for "no file yet" would make a connect try to write over it.
    fs::create_directories(toml);
    auto codex = install_codex(kKey, kPort);
    ASSERT_FALSE(codex);
    EXPECT_NE(codex.error().chain().find(toml.string()), std::string::npos)
        << codex.error().chain();
    // A disconnect leaves it as it was and says so.
    auto left = uninstall_codex();
    // The disconnect succeeds with a single sentence naming the path, where the connect failed. A
    // user can therefore still disconnect while one file is out of order.
    ASSERT_TRUE(left) << left.error().chain();
    ASSERT_EQ(left->size(), 1u);
    EXPECT_NE(left->front().find(toml.string()), std::string::npos) << left->front();
    EXPECT_TRUE(fs::is_directory(toml));
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    fs::create_directories(yaml);
    auto hermes = install_hermes(kKey, kPort);
    ASSERT_FALSE(hermes);
    EXPECT_NE(hermes.error().chain().find(yaml.string()), std::string::npos)
        << hermes.error().chain();
    // The link readers have no way to report an error here; a file they cannot read counts as not
    // connected.
    EXPECT_EQ(hermes_link(), AgentLink{});
    EXPECT_EQ(codex_link(), AgentLink{});
}

// ---------------------------------------------------------------- Cursor

TEST_F(Connections, CursorFiles) {
    // Both of Cursor's files exist with content of the user's, and one also holds an outdated
    // entry under our name. The connect is run twice, so the counts below catch doubled entries
    // too.
    const fs::path mcp = home_ / ".cursor" / "mcp.json";
    const fs::path hooks = home_ / ".cursor" / "hooks.json";
    EXPECT_FALSE(cursor_installed());
    // The old "quenlo" entry stands between two others, so that the check on the names can tell
    // replacing in place from removing and adding at the end.
    put(mcp, R"({"mcpServers":{"a":{"command":"a"},"quenlo":{"old":1},"b":{}}})");
    put(hooks, R"({"version":2,"hooks":{"afterAgentResponse":[{"command":"mine"}]}})");
    auto ok = install_cursor(kKey, kPort);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_TRUE(cursor_installed());
    Json m = *read_json_file(mcp);
    std::vector<std::string> names;
    for (auto& [k, v] : m["mcpServers"].items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "quenlo", "b"}));
    EXPECT_EQ(m["mcpServers"]["quenlo"]["command"], exe());
    ASSERT_TRUE(install_cursor(kKey, kPort));
    Json h = *read_json_file(hooks);
    // The user's version number stays at 2; a connect does not put its own in its place.
    EXPECT_EQ(h["version"], 2);
    ASSERT_EQ(h["hooks"]["afterAgentResponse"].size(), 2u);
    EXPECT_EQ(
        h["hooks"]["afterAgentResponse"][1].dump(),
        fmt::format(R"({{"command":{},"timeout":10}})", Json(exe() + " --cursor-reply").dump()));
    // The second flag is false because the only hook Cursor gets is the one for replies.
    EXPECT_EQ(cursor_link(), (AgentLink{true, false, true}));

    ASSERT_TRUE(uninstall_cursor());
    EXPECT_EQ(read_json_file(mcp)->dump(), R"({"mcpServers":{"a":{"command":"a"},"b":{}}})");
    EXPECT_EQ(read_json_file(hooks)->dump(),
              R"({"version":2,"hooks":{"afterAgentResponse":[{"command":"mine"}]}})");
    EXPECT_EQ(cursor_link(), AgentLink{});

    // A hooks.json holding a list is refused before mcp.json is written.
    put(hooks, "[]");
    // mcp.json would be the first file written. Comparing it before and after shows that
    // hooks.json is checked ahead of any write, so no half-made connection remains.
    const std::string mcp_before = slurp(mcp);
    auto wrong = install_cursor(kKey, kPort);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().chain(), fmt::format("{} has an unexpected format", hooks.string()));
    EXPECT_EQ(slurp(mcp), mcp_before);
    EXPECT_EQ(slurp(hooks), "[]");
}

// ---------------------------------------------------------------- Hermes

std::string hermes_server(const std::string& exe, std::size_t u) {
    // The three prefixes are one, two and three steps of u blanks: 2, 4 and 6 for u = 2, or 4, 8
    // and 12 for u = 4. Each line ends in the mark "# quenlo", by which a disconnect can tell our
    // lines from the user's.
    const std::string a(u, ' '), b(2 * u, ' '), c(3 * u, ' ');
    return fmt::format(
        "{0}quenlo:  # quenlo\n{1}command: \"{3}\"  # quenlo\n{1}args: [\"--mcp\"]  # quenlo\n"
        "{1}env:  # quenlo\n{2}QUENLO_PORT: \"{4}\"  # quenlo\n{2}QUENLO_KEY: \"{5}\"  # quenlo\n",
        a, b, c, exe, kPort, kKey);
}
std::string hermes_event(const std::string& exe, std::string_view event) {
    // The indentation here is fixed at two, four and six blanks, unlike that of hermes_server. It
    // fits cases whose hooks key has no children yet or has children at two blanks.
    return fmt::format(
        "  {}:  # quenlo\n    - command: \"{} --hermes-hook\"  # quenlo\n      timeout: 10  # "
        "quenlo\n",
        event, exe);
}

// Each case gives config.yaml before the connect, after it and after the disconnect, and the link
// expected in between. The editing is done on lines, so the user's comments and layout must come
// through untouched, apart from blank lines at the end of the file.
TEST_F(Connections, HermesGoldenConfigYaml) {
    const fs::path config = home_ / ".hermes" / "config.yaml";
    const std::string e = exe();
    const std::string both_events =
        hermes_event(e, "pre_approval_request") + hermes_event(e, "on_human_input_request");
    struct Case {
        std::string name, input, installed, restored;
        AgentLink link;
    };
    // Missing keys are added at the end. Under an existing key our lines go first, with the
    // indentation of the children already there. An empty value such as {} or null cannot have
    // children below it, so it moves into the comment "quenlo-was {}", from which the disconnect
    // puts it back. When an event already has a list, our item goes ahead of the user's. Comments
    // that merely mention quenlo are not ours.
    const std::vector<Case> cases = {
        {"neither key",
         "model: x\n\n\n",
         "model: x\nmcp_servers:  # quenlo\n" + hermes_server(e, 2) + "hooks:  # quenlo\n" +
             both_events,
         "model: x\n",
         {false, true, true}},
        {"indentation 4",
         "mcp_servers:\n    other:\n        command: y\nhooks:  # mine, quenlo\n",
         "mcp_servers:\n" + hermes_server(e, 4) + "    other:\n        command: y\n" +
             "hooks:  # mine, quenlo\n" + both_events,
         "mcp_servers:\n    other:\n        command: y\nhooks:  # mine, quenlo\n",
         {false, true, true}},
        {"parked",
         "mcp_servers: {}\nhooks: null\nmodel: x  # quenlo is nice\n",
         "mcp_servers:  # quenlo-was {}\n" + hermes_server(e, 2) + "hooks:  # quenlo-was null\n" +
             both_events + "model: x  # quenlo is nice\n",
         "mcp_servers: {}\nhooks: null\nmodel: x  # quenlo is nice\n",
         {false, true, true}},
        // A no-break space is no white space to YAML: the value goes on over that last line.
        {"a last line of other white space",
         "note: first\n  \u00a0\n",
         "note: first\n  \u00a0\nmcp_servers:  # quenlo\n" + hermes_server(e, 2) +
             "hooks:  # quenlo\n" + both_events,
         "note: first\n  \u00a0\n",
         {false, true, true}},
        {"existing event",
         "hooks:\n  pre_approval_request:\n    - command: mine\n",
         "hooks:\n  pre_approval_request:\n    - command: \"" + e +
             " --hermes-hook\"  # quenlo\n      timeout: 10  # quenlo\n    - command: mine\n" +
             hermes_event(e, "on_human_input_request") + "mcp_servers:  # quenlo\n" +
             hermes_server(e, 2),
         "hooks:\n  pre_approval_request:\n    - command: mine\n",
         {false, false, true}},
    };
    for (const auto& c : cases) {
        put(config, c.input);
        EXPECT_TRUE(hermes_installed());
        auto ok = install_hermes(kKey, kPort);
        ASSERT_TRUE(ok) << c.name << ": " << ok.error().chain();
        EXPECT_EQ(slurp(config), c.installed) << c.name;
        // Read back with yaml-cpp, which shows that the inserted lines nest as meant and are not
        // just the expected text.
        YAML::Node y = YAML::LoadFile(config.string());
        EXPECT_EQ(y["mcp_servers"]["quenlo"]["command"].as<std::string>(), e) << c.name;
        EXPECT_EQ(
            y["hooks"]["pre_approval_request"].size() + y["hooks"]["on_human_input_request"].size(),
            c.name == "existing event" ? 3u : 2u)
            << c.name;
        EXPECT_EQ(hermes_link(), c.link) << c.name;
        ASSERT_TRUE(install_hermes(kKey, kPort));
        // A second connect finds its own lines and must give the same bytes, neither doubling them
        // nor parking a value a second time.
        EXPECT_EQ(slurp(config), c.installed) << c.name;
        ASSERT_TRUE(uninstall_hermes());
        EXPECT_EQ(slurp(config), c.restored) << c.name;
        EXPECT_EQ(hermes_link(), AgentLink{}) << c.name;
    }
    // Nothing of ours: the file is not written; a user's comment naming quenlo stays.
    const std::string own = "a: 1  # quenlo rocks\nb: 2 # quenlo-was x\nc: 3 # quenlo\n\n";
    put(config, own);
    // The connects above left backups beside this file. They are cleared so that the last check
    // speaks of this disconnect alone.
    for (const auto& b : backups_of(config)) fs::remove(b);
    ASSERT_TRUE(uninstall_hermes());
    EXPECT_EQ(slurp(config), own);
    EXPECT_TRUE(backups_of(config).empty());
}

TEST_F(Connections, HermesRefusesUnsafeFormsAndFindsItsFolder) {
    const fs::path config = home_ / ".hermes" / "config.yaml";
    // Two byte-order marks: the second would be a character before the first key.
    for (std::string input :
         {"mcp_servers: [a]\n", "hooks: x\n", "mcp_servers: {a: 1}\n",
          "hooks:\n  pre_approval_request: []\n", "a: [\n", "\xef\xbb\xbf\xef\xbb\xbfmodel: x\n"}) {
        put(config, input);
        auto refused = install_hermes(kKey, kPort);
        ASSERT_FALSE(refused) << input;
        EXPECT_NE(refused.error().chain().find(config.string()), std::string::npos)
            << refused.error().chain();
        EXPECT_EQ(slurp(config), input);
        EXPECT_TRUE(backups_of(config).empty());
    }
    // QUENLO_HOME set: only its .hermes counts.
    fs::remove(config);
    put(root_ / "hermes" / "config.yaml", "a: 1\n");
    EXPECT_FALSE(hermes_installed());
    EXPECT_EQ(install_hermes(kKey, kPort).error().chain(),
              "Hermes Agent's config.yaml wasn't found.");
    // Disconnecting when there is no file at all is a success, not an error.
    EXPECT_TRUE(uninstall_hermes());
    unsetenv("QUENLO_HOME");
    put(home_ / ".hermes" / "config.yaml", "b: 1\n");
    // Without QUENLO_HOME, HERMES_HOME wins over ~/.hermes. Both files exist, so the checks below
    // also show that the second one is left alone.
    EXPECT_EQ(hermes_config_path(), root_ / "hermes" / "config.yaml");
    ASSERT_TRUE(install_hermes(kKey, kPort));
    EXPECT_EQ(slurp(home_ / ".hermes" / "config.yaml"), "b: 1\n");
    EXPECT_EQ(hermes_link(), (AgentLink{false, true, true}));
}

// ---------------------------------------------------------------- Files the user changed

std::string crlf(std::string_view text) {
    // Expects text with plain line feeds: a break that is already CR LF would come out as CR CR
    // LF.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
std::string utf16(std::string_view ascii) {
    // Starts with the little-endian byte-order mark and follows each byte with a zero. That is
    // correct UTF-16 for ASCII alone, which the agents' files here are.
    std::string out = "\xff\xfe";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}
// The user's JSON as the program writes it, with a final line break, so that a byte comparison
// shows what a connect and a disconnect kept.
std::string pretty(std::string_view json) { return write_json(*parse_json(json), true) + "\n"; }

// In most tests `original` is both what is written first and what a disconnect must give back. In
// the test of refused connects it is the content that must still be there afterwards.
struct AgentFile {
    fs::path path;
    std::string original;
};
// Puts the agents' pairs of functions behind one shape, so that a test can loop over all five. The
// plain function pointers work because the installers share one signature and the removers
// another.
struct Agent {
    std::string name;
    Result<Sentences> (*connect)(std::string_view, std::uint16_t);
    Result<Sentences> (*disconnect)();
    std::vector<AgentFile> files;  // the first is the one damaged
    bool lines = false;            // edited as lines: a broken line elsewhere does not matter
    std::string broken{};          // such a broken line
};

// Only describes the files; the caller writes them. The contents are chosen so that a connect and
// a disconnect give them back byte for byte: JSON in the program's own layout, and TOML and YAML
// without the blank lines or quoting that an edit would change.
std::vector<Agent> agents_with_files(const fs::path& home) {
    const fs::path app = home / "AppData" / "Roaming" / "Claude";
    return {
        {"claude",
         install_claude_code,
         uninstall_claude_code,
         {{home / ".claude" / "settings.json",
           pretty(
               R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})")}}},
        {"claude-app",
         install_claude_app,
         uninstall_claude_app,
         {{app / "claude_desktop_config.json",
           pretty(R"({"theme":"dark","mcpServers":{"a":{"command":"a"}}})")}}},
        {"codex",
         install_codex,
         uninstall_codex,
         {{home / ".codex" / "config.toml",
           "model = \"x\"\nnotify = [\"notify-send\", \"Codex\"]\n[tui]\nk = 1\n"},
          {home / ".codex" / "hooks.json",
           pretty(
               R"({"hooks":{"PermissionRequest":[{"hooks":[{"type":"command","command":"mine"}]}]}})")}},
         true,
         "oops = = 1\n"},
        {"cursor",
         install_cursor,
         uninstall_cursor,
         {{home / ".cursor" / "mcp.json", pretty(R"({"mcpServers":{"a":{"command":"a"}}})")},
          {home / ".cursor" / "hooks.json",
           pretty(R"({"version":1,"hooks":{"afterAgentResponse":[{"command":"mine"}]}})")}}},
        {"hermes",
         install_hermes,
         uninstall_hermes,
         {{home / ".hermes" / "config.yaml",
           "model: x\nmcp_servers: {}\nhooks:\n  pre_approval_request:\n    - command: mine\n"}},
         true,
         "broken: [\n"},
    };
}

// Runs every agent against every kind of change, 35 rounds in all. Each round connects, changes
// the agent's first file as a user might, disconnects, and then compares with the original that
// has had the same change made to it.
TEST_F(Connections, DisconnectTakesOutOnlyOursFromFilesTheUserChanged) {
    enum class Damage { none, syntax, utf16, bom, crlf, link, read_only };
    const std::vector<std::pair<Damage, std::string>> damages = {
        {Damage::none, "none"},          {Damage::syntax, "bad syntax elsewhere"},
        {Damage::utf16, "UTF-16"},       {Damage::bom, "byte-order mark"},
        {Damage::crlf, "CR LF"},         {Damage::link, "a link"},
        {Damage::read_only, "read-only"}};
    for (const auto& agent : agents_with_files(home_)) {
        for (const auto& [damage, what] : damages) {
            const std::string label = agent.name + ", " + what;
            fs::remove_all(home_);
            fs::remove_all(root_ / "dotfiles");
            // The Claude app counts as installed only if its folder exists. The other agents do
            // not mind it.
            fs::create_directories(home_ / "AppData" / "Roaming" / "Claude");
            for (const auto& f : agent.files) put(f.path, f.original);
            auto connected = agent.connect(kKey, kPort);
            ASSERT_TRUE(connected) << label << ": " << connected.error().chain();
            const AgentFile& file = agent.files.front();
            // Without this check a connect that wrote nothing would pass every comparison below.
            ASSERT_NE(slurp(file.path), file.original) << label;

            // The user changes the file while it is connected.
            const std::string now = slurp(file.path);
            std::string damaged = now;
            fs::path target = file.path;
            switch (damage) {
                case Damage::none:
                    break;
                case Damage::syntax:
                    // In a JSON file a comma goes in after the first brace, turning "{ ..." into
                    // "{, ...", which no longer parses as a whole. In a file edited by lines, a
                    // broken line goes on top and the rest can still be handled.
                    damaged = agent.lines ? agent.broken + now : "{," + now.substr(1);
                    break;
                case Damage::utf16:
                    damaged = utf16(now);
                    break;
                case Damage::bom:
                    damaged = "\xef\xbb\xbf" + now;
                    break;
                case Damage::crlf:
                    damaged = crlf(now);
                    break;
                case Damage::link:
                    // Outside the home folder, as with a folder of dotfiles. From here on the
                    // result is read through `target`, so a link replaced by a new file cannot
                    // pass for an edited one.
                    target = root_ / "dotfiles" / file.path.filename();
                    put(target, now);
                    fs::remove(file.path);
                    fs::create_symlink(target, file.path);
                    break;
                case Damage::read_only:
                    break;
            }
            if (damage != Damage::link) put(file.path, damaged);
            // Done after the write, since the file could no longer be opened for writing
            // afterwards.
            if (damage == Damage::read_only) fs::permissions(file.path, fs::perms(0444));
            // The connect has called the fake already; the text after this point belongs to the
            // disconnect.
            const std::string log_before = claude_log();

            auto left = agent.disconnect();
            ASSERT_TRUE(left) << label << ": " << left.error().chain();
            // The cases in which the disconnect must leave the file alone. Read-only is among them
            // although its text could be read. Bad syntax matters only for JSON, which has to be
            // parsed as a whole.
            const bool unreadable = damage == Damage::utf16 || damage == Damage::read_only ||
                                    (damage == Damage::syntax && !agent.lines);
            if (unreadable) {
                // Left as it was, and the answer names it.
                EXPECT_EQ(slurp(file.path), damaged) << label;
                ASSERT_EQ(left->size(), 1u) << label;
                EXPECT_NE(left->front().find(file.path.string()), std::string::npos)
                    << label << ": " << left->front();
            } else {
                // The user's change must outlive the disconnect: a byte-order mark, CR LF breaks
                // or a broken line stay, and only our part goes.
                std::string expected = file.original;
                if (damage == Damage::syntax) expected = agent.broken + expected;
                if (damage == Damage::bom) expected = "\xef\xbb\xbf" + expected;
                if (damage == Damage::crlf) expected = crlf(expected);
                EXPECT_EQ(slurp(target), expected) << label;
                // The text after << is evaluated only when the check fails, so front() is not
                // called on an empty list.
                EXPECT_TRUE(left->empty()) << label << ": " << left->front();
            }
            if (damage == Damage::link) {
                // Writing a temporary file and renaming it over this path would replace the link
                // itself. The edit has to land in the file it points to.
                EXPECT_TRUE(fs::is_symlink(file.path)) << label;
            }
            if (damage == Damage::read_only) {
                EXPECT_EQ(fs::status(file.path).permissions(), fs::perms(0444)) << label;
            }
            // The agent's other files are cleaned whatever became of the first.
            for (std::size_t i = 1; i < agent.files.size(); ++i)
                EXPECT_EQ(slurp(agent.files[i].path), agent.files[i].original) << label;
            if (agent.name == "claude") {
                // The server registration is removed through the CLI even when settings.json had
                // to be left as it was.
                EXPECT_NE(claude_log().substr(log_before.size()).find("[mcp] [remove]"),
                          std::string::npos)
                    << label;
            }
            for (const auto& e : fs::directory_iterator(file.path.parent_path()))
                EXPECT_FALSE(e.path().string().ends_with(".quenlo-tmp")) << label;
        }
    }
}

TEST_F(Connections, DisconnectRemovesTheFilesItsConnectMade) {
    // The Claude app and Hermes are the two agents that must be there beforehand: one needs its
    // folder, the other its config.yaml. That is also why the yaml file is left out of the
    // removals below.
    fs::create_directories(home_ / "AppData" / "Roaming" / "Claude");
    put(home_ / ".hermes" / "config.yaml", "model: x\n");
    for (const auto& agent : agents_with_files(home_)) {
        for (const auto& f : agent.files)
            if (f.path.extension() != ".yaml") fs::remove(f.path);
        // Twice, so that backups of the program's own files lie beside them.
        ASSERT_TRUE(agent.connect(kKey, kPort)) << agent.name;
        // The second connect finds files that the first one made and may back them up. The
        // disconnect must not take such a backup as proof that the user had a file before.
        ASSERT_TRUE(agent.connect(kKey, kPort)) << agent.name;
        ASSERT_TRUE(agent.disconnect()) << agent.name;
        for (const auto& f : agent.files) {
            if (f.path.extension() != ".yaml") {
                EXPECT_FALSE(fs::exists(f.path)) << f.path;
            }
        }
    }
    EXPECT_EQ(slurp(home_ / ".hermes" / "config.yaml"), "model: x\n");
    // A file the user had, holding nothing else, stays.
    const fs::path hooks = home_ / ".codex" / "hooks.json";
    put(hooks, "{}\n");
    ASSERT_TRUE(install_codex(kKey, kPort));
    ASSERT_TRUE(uninstall_codex());
    // The user's file stays although nothing is left in it but an empty object. It is rewritten in
    // the program's layout and keeps its final line break.
    EXPECT_EQ(slurp(hooks), "{\n  \"hooks\": {}\n}\n");
}

TEST_F(Connections, TheNextEditRemovesTemporaryFilesOfAnEditCutShort) {
    put(home_ / ".hermes" / "config.yaml", "model: x\n");
    // The names a cut-short edit leaves: the file's own name with ".quenlo-tmp" added, or the name
    // of a backup that was being written with the same ending.
    const std::vector<fs::path> stale = {
        home_ / ".codex" / "hooks.json.quenlo-tmp",
        home_ / ".codex" / "config.toml.quenlo-backup-17.quenlo-tmp",
        home_ / ".hermes" / "config.yaml.quenlo-tmp",
        home_ / ".cursor" / "mcp.json.quenlo-tmp",
    };
    for (const auto& p : stale) put(p, "half");
    // Disconnects that find nothing of ours to change.
    ASSERT_TRUE(uninstall_codex());
    ASSERT_TRUE(uninstall_hermes());
    ASSERT_TRUE(uninstall_cursor());
    // The files themselves do not exist for Codex and Cursor, and Hermes has nothing to change, so
    // the clearing cannot depend on a write taking place.
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
}

// Connects and disconnects in a child killed at random moments: after each kill the next
// disconnect gives every file back as the user had it, with no temporary file left.
TEST_F(Connections, KilledConnectsAndDisconnectsLoseNothing) {
    // Only the files of the agents used in the child. Every round begins and must end with these
    // contents.
    std::vector<AgentFile> files;
    for (auto& agent : agents_with_files(home_))
        if (agent.name == "codex" || agent.name == "hermes" || agent.name == "cursor")
            for (auto& f : agent.files) files.push_back(f);
    for (const auto& f : files) put(f.path, f.original);
    // Seeded from the process id, so that each run kills at other moments than the last.
    std::srand(static_cast<unsigned>(getpid()));
    for (int round = 0; round < 150; ++round) {
        // The child keeps connecting and disconnecting and has no way out of its loop, so it
        // cannot return into the test framework; the parent's SIGKILL ends it. That signal cannot
        // be caught, so no cleanup code runs in the child.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)install_codex(kKey, kPort);
                (void)install_hermes(kKey, kPort);
                (void)install_cursor(kKey, kPort);
                (void)uninstall_codex();
                (void)uninstall_hermes();
                (void)uninstall_cursor();
            }
        }
        // Between 0 and 19,999 microseconds, so that the kills fall at different steps over the
        // 150 rounds.
        std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone. Otherwise it might still be writing while the
        // parent's disconnects below work on the same files.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        auto codex = uninstall_codex();
        auto hermes = uninstall_hermes();
        auto cursor = uninstall_cursor();
        ASSERT_TRUE(codex && hermes && cursor) << round;
        // Empty answers mean that no file was left as it was: whatever state the kill left, the
        // disconnect could still read it and finish.
        ASSERT_TRUE(codex->empty() && hermes->empty() && cursor->empty()) << round;
        for (const auto& f : files) {
            ASSERT_EQ(slurp(f.path), f.original) << round << " " << f.path;
            for (const auto& e : fs::directory_iterator(f.path.parent_path()))
                ASSERT_FALSE(e.path().string().ends_with(".quenlo-tmp")) << round << e.path();
        }
    }
}

// The files that hold the service key, as a program started with umask 022 leaves them.
TEST_F(Connections, FilesHoldingTheKeyAreTheOwnersAlone) {
    const fs::path app = home_ / "AppData" / "Roaming" / "Claude";
    fs::create_directories(app);
    fs::permissions(app, fs::perms(0755));
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    put(yaml, "model: x\n");
    fs::permissions(yaml, fs::perms(0644));
    // An existing .cursor folder with an mcp.json the group may read.
    const fs::path mcp = home_ / ".cursor" / "mcp.json";
    put(mcp, "{}");
    fs::permissions(home_ / ".cursor", fs::perms(0755));
    fs::permissions(mcp, fs::perms(0664));
    // The child cannot return its sentences directly, so it leaves them in this file for the
    // parent to check.
    const fs::path answers = root_ / "answers";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The umask belongs to the whole process, so it is set in a child and cannot leak into other
    // tests. _exit ends that child without TearDown, which would delete the scratch root while the
    // parent still needs it.
    if (child == 0) {
        ::umask(022);
        std::string out;
        for (auto* install : {install_codex, install_cursor, install_claude_app, install_hermes}) {
            auto said = install(kKey, kPort);
            if (!said) _exit(1);
            for (const auto& s : *said) out += s + "\n";
        }
        put(answers, out);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // As a plain number, so that it can be compared with an octal constant and shows up in a
    // failure message.
    auto mode = [](const fs::path& p) { return unsigned(fs::status(p).permissions()); };
    // Made by the connect: the file 0600 and its folder 0700.
    EXPECT_EQ(mode(home_ / ".codex"), 0700u);
    EXPECT_EQ(mode(home_ / ".codex" / "config.toml"), 0600u);
    EXPECT_EQ(mode(app / "claude_desktop_config.json"), 0600u);
    // There already, tightened before the key went in, and the answer says so; the user's folder
    // keeps its mode.
    EXPECT_EQ(mode(yaml), 0600u);
    EXPECT_EQ(mode(mcp), 0600u);
    EXPECT_EQ(mode(home_ / ".cursor"), 0755u);
    const std::string said = slurp(answers);
    for (const auto& p : {yaml, mcp})
        EXPECT_NE(said.find(fmt::format("Only you can read {} now, since it holds the service key.",
                                        p.string())),
                  std::string::npos)
            << said;
    // New files and folders are not mentioned, since nobody lost access to them.
    EXPECT_EQ(said.find("Only you can read " + (home_ / ".codex").string()), std::string::npos)
        << said;
    // Connecting again says nothing more of it.
    auto again = install_hermes(kKey, kPort);
    ASSERT_TRUE(again);
    // Only the usual sentence is left: the mode is 0600 already, so nothing was tightened this
    // time.
    EXPECT_EQ(again->size(), 1u);
}

// New files without the key are made as the user's umask says; the key's files are the owner's
// alone whatever it says.
TEST_F(Connections, NewFilesFollowTheUmaskUnlessTheyHoldTheKey) {
    auto mode = [](const fs::path& p) { return unsigned(fs::status(p).permissions()); };
    // For the two files without the key these give 0644, 0600 and 0664, which is 0666 less the
    // bits of the mask. config.toml holds the key and stays at 0600 for all three.
    for (unsigned mask : {022u, 077u, 002u}) {
        fs::remove_all(home_);
        fs::create_directories(home_);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::umask(mask);
            // The exit code is the child's whole answer: 0 if both connects succeeded. A forked
            // child has its own umask, so the next mask starts from the parent's.
            _exit(install_codex(kKey, kPort) && install_claude_code(kKey, kPort) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::oct << mask;
        EXPECT_EQ(mode(home_ / ".codex" / "hooks.json"), 0666u & ~mask) << std::oct << mask;
        EXPECT_EQ(mode(home_ / ".claude" / "settings.json"), 0666u & ~mask) << std::oct << mask;
        EXPECT_EQ(mode(home_ / ".codex" / "config.toml"), 0600u) << std::oct << mask;
    }
}

// A file tightened for the key gets its mode back when the key leaves it, unless the user has
// set another mode meanwhile.
TEST_F(Connections, RemoveGivesBackTheModeTheKeyTookAway) {
    auto mode = [](const fs::path& p) { return unsigned(fs::status(p).permissions()); };
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    const fs::path mcp = home_ / ".cursor" / "mcp.json";
    const fs::path app = home_ / "AppData" / "Roaming" / "Claude" / "claude_desktop_config.json";
    put(yaml, "model: x\n");
    put(mcp, "{}");
    put(app, "{}");
    // Three different modes, all wider than 0600, so that giving back one fixed mode could not
    // pass for the right one.
    fs::permissions(yaml, fs::perms(0644));
    fs::permissions(mcp, fs::perms(0664));
    fs::permissions(app, fs::perms(0640));
    // Round 0 leaves the modes alone while connected and expects all three back. Round 1 also
    // starts from files that have been through one connect and remove, so nothing stale may be
    // left of the first.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(install_hermes(kKey, kPort));
        ASSERT_TRUE(install_cursor(kKey, kPort));
        ASSERT_TRUE(install_claude_app(kKey, kPort));
        // Connecting twice keeps the first mode to give back.
        ASSERT_TRUE(install_hermes(kKey, kPort));
        EXPECT_EQ(mode(yaml), 0600u);
        EXPECT_EQ(mode(mcp), 0600u);
        EXPECT_EQ(mode(app), 0600u);
        // The user's own change meanwhile. The remove must then keep 0620 and not go back to the
        // 0640 it noted.
        if (round == 1) fs::permissions(app, fs::perms(0620));
        ASSERT_TRUE(uninstall_hermes());
        ASSERT_TRUE(uninstall_cursor());
        ASSERT_TRUE(uninstall_claude_app());
        EXPECT_EQ(mode(yaml), 0644u) << round;
        EXPECT_EQ(mode(mcp), 0664u) << round;
        EXPECT_EQ(mode(app), round == 0 ? 0640u : 0620u) << round;
        EXPECT_EQ(slurp(yaml), "model: x\n");
        for (const auto& p : {yaml, mcp, app}) {
            // += adds to the name itself, giving config.yaml.quenlo-mode; the / operator would
            // name a file inside a folder. The note must be gone, or a later remove could go by an
            // outdated mode.
            auto note = p;
            note += ".quenlo-mode";
            EXPECT_FALSE(fs::exists(note)) << note;
        }
        // Sets the starting mode again, so that both rounds begin alike.
        fs::permissions(app, fs::perms(0640));
    }
}

// A process of this program that made `name` in `folder` and was then killed, as a Connect or
// Remove is when the program is killed while it notes a file's mode.
pid_t killed_writer(const fs::path& folder, const std::string& prefix) {
    // The name carries the child's process id, for example config.yaml.quenlo-mode.4321-0.tmp. The
    // stream is closed before the kill, so the file is complete on disk. The parent then collects
    // the child, so that its id no longer names a process, and returns the id for the caller to
    // build the name from.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string name = prefix + std::to_string(::getpid()) + "-0.tmp";
        std::ofstream((folder / name).string()) << "644\n";
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Whether such a file is a leftover is decided by the process id in its name: it stays while that
// process is a running copy of this program. The test lays out files of live, dead and foreign
// processes and names that only look similar, then compares what each trigger leaves behind.
TEST_F(Connections, LeftoversOfAKilledModeNoteGoAtTheNextConnectRemoveOrStart) {
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    const fs::path folder = yaml.parent_path();
    const std::string prefix = "config.yaml.quenlo-mode.";
    // A live copy of this program, and a live process of another program.
    const pid_t alive = ::fork();
    if (alive == 0) {
        ::pause();
        ::_exit(0);
    }
    // Stands for an id that the system has given to another program since. Its file must go,
    // although a process with that id exists.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    // Until exec has taken effect this child is still a copy of the test program, and its file
    // would rightly be kept. Hence the wait for its new name, up to 500 looks at 10 ms apart.
    const auto other_pid = std::to_string(other);
    // Its name is "sleep" once it has started the other program.
    for (int i = 0; i < 500 && slurp("/proc/" + other_pid + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Each trigger must clear the folder by itself. A std::map runs them by name: connect, remove,
    // start. An ASSERT inside a lambda leaves only that lambda, and the check on the folder still
    // follows.
    const std::map<std::string, std::function<void()>> triggers = {
        {"connect", [] { ASSERT_TRUE(install_hermes(kKey, kPort)); }},
        {"remove", [] { ASSERT_TRUE(uninstall_hermes()); }},
        {"start", [] { remove_stale_agent_mode_temps(); }},
    };
    for (const auto& [trigger, run] : triggers) {
        SCOPED_TRACE(trigger);
        fs::remove_all(folder);
        put(yaml, "model: x\n");
        // The remove needs something to remove. The connect comes before the files are laid out,
        // because it would clear them itself.
        if (trigger == "remove") {
            ASSERT_TRUE(install_hermes(kKey, kPort));
        }
        const std::string dead = std::to_string(killed_writer(folder, prefix));
        // The test's own process and the paused copy: both might still be about to use their
        // files.
        const std::vector<std::string> ours_alive = {
            prefix + std::to_string(::getpid()) + "-3.tmp",
            prefix + std::to_string(alive) + "-0.tmp",
        };
        // Names that must not match, each off in one way: another file's name, no counter after
        // the id, something after ".tmp", a letter before the id, and no ".tmp" at all.
        const std::vector<std::string> not_ours = {
            "other.yaml.quenlo-mode." + dead + "-0.tmp",
            prefix + dead + ".tmp",
            prefix + dead + "-0.tmpx",
            prefix + "x" + dead + "-0.tmp",
            prefix + dead + "-0",
        };
        for (const auto& name : ours_alive) put(folder / name, "644\n");
        for (const auto& name : not_ours) put(folder / name, "644\n");
        // Missing from the expected set below on purpose, like the dead process's file: both have
        // to go.
        put(folder / (prefix + other_pid + "-1.tmp"), "644\n");
        ASSERT_TRUE(fs::exists(folder / (prefix + dead + "-0.tmp")));
        run();
        // The filter leaves out config.yaml, its backups and the finished note
        // config.yaml.quenlo-mode, which lacks the prefix's final dot. A set makes the folder's
        // order irrelevant.
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(prefix) || name.starts_with("other.yaml")) left.insert(name);
        }
        std::set<std::string> expected(ours_alive.begin(), ours_alive.end());
        expected.insert(not_ours.begin(), not_ours.end());
        EXPECT_EQ(left, expected);
    }
    // Neither helper would end soon by itself: one pauses without limit and the other sleeps for a
    // minute. Waiting for them collects them too.
    for (const pid_t pid : {alive, other}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A config that is a link to the user's own file elsewhere (a dotfiles folder): its mode note is
// written beside that file, and so a start removes a killed note's leftover there.
TEST_F(Connections, AStartRemovesAKilledModeNoteBesideTheFileALinkedConfigNames) {
    const fs::path dotfiles = root_ / "dotfiles";
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    put(dotfiles / "config.yaml", "model: x\n");
    fs::create_directories(yaml.parent_path());
    // The path below home is only a link, so a search in .hermes alone would find nothing to
    // clear.
    fs::create_symlink(dotfiles / "config.yaml", yaml);
    const std::string prefix = "config.yaml.quenlo-mode.";
    const std::string dead = prefix + std::to_string(killed_writer(dotfiles, prefix)) + "-0.tmp";
    // Carries the id of this running test, so it must stay. That shows the start sorts the files
    // in the linked folder by the same rule and does not just empty it.
    const std::string live = prefix + std::to_string(::getpid()) + "-1.tmp";
    put(dotfiles / live, "644\n");
    ASSERT_TRUE(fs::exists(dotfiles / dead));
    remove_stale_agent_mode_temps();
    EXPECT_FALSE(fs::exists(dotfiles / dead));
    EXPECT_TRUE(fs::exists(dotfiles / live));
    EXPECT_TRUE(fs::is_symlink(yaml));
}

TEST_F(Connections, CodexKeepsTheUsersNotifyWordsExactly) {
    const fs::path config = home_ / ".codex" / "config.toml";
    // Mixes short escapes, an escaped quote and backslash, a character beyond 16 bits and a
    // literal string in which \e is just two characters.
    const std::string input =
        "notify = [\"say\", \"a\\bb\\fc\\rd\", \"q\\\"u\\\\o\", \"\\U0001F600\", 'lit\\eral', "
        "\"\\u00e9\\t\\n\"]\n";
    put(config, input);
    // Compares the words as toml++ reads them and not the bytes, because a connect writes them in
    // its own quoting.
    const auto words = [](const fs::path& p) {
        std::vector<std::string> out;
        auto table = toml::parse_file(p.string());
        for (const auto& w : *table["notify"].as_array()) out.push_back(*w.value<std::string>());
        return out;
    };
    const std::vector<std::string> users = words(config);
    // Makes sure that the input holds the characters meant, so that the comparisons below do not
    // merely compare two equal mistakes.
    ASSERT_EQ(users[1], "a\bb\fc\rd");
    ASSERT_EQ(users[3], "\xf0\x9f\x98\x80");
    auto ok = install_codex(kKey, kPort);
    ASSERT_TRUE(ok) << ok.error().chain();
    // While connected the companion chains the user's very words.
    std::vector<std::string> chained = {exe(), "--codex-chain"};
    // The companion and its option come first, then the user's words in their old order, so that
    // it can start the original program with them.
    chained.insert(chained.end(), users.begin(), users.end());
    EXPECT_EQ(words(config), chained);
    ASSERT_TRUE(uninstall_codex());
    EXPECT_EQ(words(config), users);
    // An escape that TOML does not have is refused, the file untouched.
    for (std::string odd : {"notify = [\"a\\eb\"]\n", "notify = [\"a\\qb\"]\n"}) {
        put(config, odd);
        EXPECT_FALSE(install_codex(kKey, kPort)) << odd;
        // Rewriting a word that cannot be read would change what the user's program is given, so
        // the connect stops before it writes.
        EXPECT_EQ(slurp(config), odd);
    }
    // The array reader by itself takes \e as the byte 0x1b, although install_codex refuses a file
    // with that escape, as checked above. The two must not be taken to accept the same input.
    EXPECT_EQ(parse_toml_string_array(R"(["\b\f\r\e\"\\", "\U0001F600"])"),
              (std::vector<std::string>{"\b\f\r\x1b\"\\", "\xf0\x9f\x98\x80"}));
    EXPECT_FALSE(parse_toml_string_array(R"(["\q"])"));
    // The last code point of Unicode is 10FFFF, so this one names no character.
    EXPECT_FALSE(parse_toml_string_array(R"(["\U0011FFFF"])"));
}

TEST_F(Connections, ConnectsCheckEveryFileFirstAndNameTheFileInEveryError) {
    const fs::path toml = home_ / ".codex" / "config.toml";
    const fs::path codex_hooks = home_ / ".codex" / "hooks.json";
    const std::string own = "model = \"x\"\n";
    // `spoil` prepares the home folder, `named` is the path the error must mention, and
    // `untouched` lists what must be the same afterwards. For agents with two files the fault is
    // mostly in the second, which shows that it is looked at before the first is written.
    struct Case {
        std::string name;
        std::function<void()> spoil;
        Result<Sentences> (*connect)(std::string_view, std::uint16_t);
        fs::path named;
        std::vector<AgentFile> untouched;
    };
    const fs::path settings = home_ / ".claude" / "settings.json";
    const fs::path app = home_ / "AppData" / "Roaming" / "Claude" / "claude_desktop_config.json";
    const fs::path mcp = home_ / ".cursor" / "mcp.json";
    const fs::path cursor_hooks = home_ / ".cursor" / "hooks.json";
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    const std::vector<Case> cases = {
        {"settings.json no JSON",
         [&] { put(settings, "{oops"); },
         install_claude_code,
         settings,
         {{settings, "{oops"}}},
        {"desktop config no JSON",
         [&] { put(app, "{oops"); },
         install_claude_app,
         app,
         {{app, "{oops"}}},
        {"codex hooks.json no JSON",
         [&] { put(toml, own), put(codex_hooks, "{oops"); },
         install_codex,
         codex_hooks,
         {{toml, own}, {codex_hooks, "{oops"}}},
        {"codex hooks.json a list",
         [&] { put(toml, own), put(codex_hooks, "[1]"); },
         install_codex,
         codex_hooks,
         {{toml, own}, {codex_hooks, "[1]"}}},
        {"cursor hooks.json no JSON",
         [&] { put(mcp, "{}"), put(cursor_hooks, "{oops"); },
         install_cursor,
         cursor_hooks,
         {{mcp, "{}"}, {cursor_hooks, "{oops"}}},
        {"cursor mcpServers a list",
         [&] { put(mcp, R"({"mcpServers":[]})"); },
         install_cursor,
         mcp,
         {{mcp, R"({"mcpServers":[]})"}}},
        {"codex hooks.json read-only",
         [&] {
             // The comma operator keeps this order: the content has to be written while the file
             // can still be opened for writing.
             put(toml, own), put(codex_hooks, "{}"), fs::permissions(codex_hooks, fs::perms(0444));
         },
         install_codex,
         codex_hooks,
         {{toml, own}, {codex_hooks, "{}"}}},
        {"config.toml read-only",
         [&] { put(toml, own), fs::permissions(toml, fs::perms(0444)); },
         install_codex,
         toml,
         {{toml, own}}},
        {"config.yaml read-only",
         [&] { put(yaml, "a: 1\n"), fs::permissions(yaml, fs::perms(0444)); },
         install_hermes,
         yaml,
         {{yaml, "a: 1\n"}}},
        {"mcp.json read-only",
         [&] { put(mcp, "{}"), fs::permissions(mcp, fs::perms(0444)); },
         install_cursor,
         mcp,
         {{mcp, "{}"}}},
        // A file where the folder should be: the write fails.
        {"cursor folder a file",
         [&] { put(home_ / ".cursor", "x"); },
         install_cursor,
         mcp,
         {{home_ / ".cursor", "x"}}},
    };
    for (const auto& c : cases) {
        // The last case puts a plain file where the .cursor folder belongs, and others leave
        // read-only files, so each case starts from an empty home.
        fs::remove_all(home_);
        fs::create_directories(home_ / "AppData" / "Roaming" / "Claude");
        c.spoil();
        std::map<fs::path, fs::perms> modes;
        // Taken after spoil has run, since some cases change the mode themselves. A refused
        // connect must not have tightened a file for a key that it then did not write.
        for (const auto& f : c.untouched) modes[f.path] = fs::status(f.path).permissions();
        auto refused = c.connect(kKey, kPort);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().chain().find(c.named.string()), std::string::npos)
            << c.name << ": " << refused.error().chain();
        for (const auto& f : c.untouched) {
            EXPECT_EQ(slurp(f.path), f.original) << c.name << " " << f.path;
            EXPECT_EQ(fs::status(f.path).permissions(), modes[f.path]) << c.name;
            EXPECT_TRUE(backups_of(f.path).empty()) << c.name << " " << f.path;
        }
    }
    put(toml, own);
    fs::permissions(toml, fs::perms(0444));
    // Checks the whole message here, where the loop looked only for the path in it.
    EXPECT_EQ(install_codex(kKey, kPort).error().chain(),
              fmt::format("{} is read-only", toml.string()));
}

// The Hermes check follows yaml-cpp's events; it must find what YAML::Node lookups find, refuse
// what YAML::Load refuses with the same words, and answer the same when a text comes again.
TEST(HermesYaml, CheckAnswersAsTheNodeTreeDoes) {
    // A text for which the answer is true. An empty list is enough for an event, since only its
    // being a sequence counts. Other texts are built by adding to this one.
    const std::string ours =
        "mcp_servers:\n  quenlo:\n    command: x\nhooks:\n  pre_approval_request: []\n"
        "  on_human_input_request:\n    - a\n";
    const std::vector<std::string> texts = {
        ours,
        "",
        "# only a comment\n",
        "- a\n- b\n",
        "mcp_servers: {quenlo: {command: \"x\"}}\nhooks: {pre_approval_request: [], "
        "on_human_input_request: [a]}\n",
        // The first of two equal keys is the one a lookup finds.
        ours + "mcp_servers: 5\n",
        "mcp_servers: 5\n" + ours,
        "hooks:\n  pre_approval_request: []\n  pre_approval_request: x\n"
        "  on_human_input_request: []\nmcp_servers:\n  quenlo:\n    command: x\n",
        // Quoted and tagged keys and values, a null and a mapping where a scalar belongs.
        "\"mcp_servers\":\n  'quenlo':\n    command: !!str 7\nhooks:\n  pre_approval_request: []\n"
        "  on_human_input_request: []\n",
        "mcp_servers:\n  quenlo:\n    command:\nhooks:\n  pre_approval_request: []\n"
        "  on_human_input_request: []\n",
        "mcp_servers:\n  quenlo:\n    command: {a: 1}\nhooks:\n  pre_approval_request: []\n"
        "  on_human_input_request: []\n",
        "mcp_servers:\n  quenlo:\n    command: x\nhooks:\n  pre_approval_request: {}\n"
        "  on_human_input_request: []\n",
        // Names at the wrong depth, or under a key that is no scalar.
        "x:\n  mcp_servers:\n    quenlo:\n      command: x\n",
        "? [mcp_servers]\n: {quenlo: {command: x}}\nhooks: {pre_approval_request: [], "
        "on_human_input_request: []}\n",
        "mcp_servers: [quenlo, command]\nhooks: [pre_approval_request, on_human_input_request]\n",
        // Anchors and aliases share nodes.
        "base: &b {command: x}\nmcp_servers: {quenlo: *b}\nhooks: &h {pre_approval_request: [], "
        "on_human_input_request: []}\n",
        "l: &l []\nmcp_servers: {quenlo: {command: x}}\nhooks: {pre_approval_request: *l, "
        "on_human_input_request: *l}\n",
        // Only the first document counts.
        ours + "---\nother: 1\n",
        "a: 1\n---\n" + ours,
        // Refused.
        "a: [\n",
        "a: *missing\n",
        "a: b: c\n",
        "a:\n  - x\n  y: 2\n",
    };
    // Used only to name the file in error messages; the text is passed in and nothing is read from
    // here.
    const fs::path path = "/nowhere/config.yaml";
    // The second pass brings back every text after all the others, so an answer remembered for one
    // text and given for another would show.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& text : texts) {
            // Has three states: empty when the text does not load at all, otherwise the answer
            // that the node tree gives.
            std::optional<bool> tree;
            std::string refusal;
            try {
                const YAML::Node root = YAML::Load(text);
                try {
                    // Looking up a key in a plain value, or asking a missing node for its type,
                    // can throw in yaml-cpp. The inner catch counts that as "not there", apart
                    // from the outer one, which is for texts that do not load.
                    tree = root["mcp_servers"]["quenlo"]["command"].IsScalar() &&
                           root["hooks"]["pre_approval_request"].IsSequence() &&
                           root["hooks"]["on_human_input_request"].IsSequence();
                } catch (const YAML::Exception&) {
                    tree = false;
                }
            } catch (const YAML::Exception& e) {
                // yaml-cpp counts lines from 0, hence the 1 added for the reader.
                refusal = fmt::format("{} isn't valid YAML ({} at line {})", path.string(), e.msg,
                                      e.mark.line + 1);
            }
            auto checked = hermes_yaml_holds_companion(text, path);
            // Asks whether there is an answer, not whether it is true; a false answer is compared
            // in this branch as well.
            if (tree) {
                ASSERT_TRUE(checked) << text << checked.error().chain();
                EXPECT_EQ(*checked, *tree) << text;
            } else {
                ASSERT_FALSE(checked) << text;
                EXPECT_EQ(checked.error().chain(), refusal) << text;
            }
        }
    }
    // Fixes one true answer directly, since the loop above only shows that the two ways agree.
    EXPECT_TRUE(*hermes_yaml_holds_companion(ours, path));
}

// Installs the four agents that have hooks, then runs each hook command through /bin/sh -c, as
// the agents do. Run by the test below from a copy of this program in a folder whose name holds a
// blank and a "$"; disabled, so that only that run runs it.
TEST_F(Connections, DISABLED_HookCommandsStartTheCompanion) {
    // The companion script logs only when this is set, and the test that starts this one reads the
    // log. Stopping here makes a run without it fail at once.
    ASSERT_TRUE(std::getenv("COMPANION_LOG"));
    put(home_ / ".hermes" / "config.yaml", "model: x\n");
    for (auto* install : {install_claude_code, install_codex, install_cursor, install_hermes}) {
        auto ok = install(kKey, kPort);
        ASSERT_TRUE(ok) << ok.error().chain();
    }
    // The home is new, so our entries are the first and only ones, and index 0 can be used
    // throughout.
    Json claude = *read_json_file(home_ / ".claude" / "settings.json");
    Json codex = *read_json_file(home_ / ".codex" / "hooks.json");
    Json cursor = *read_json_file(home_ / ".cursor" / "hooks.json");
    YAML::Node hermes = YAML::LoadFile((home_ / ".hermes" / "config.yaml").string());
    const std::vector<std::string> commands = {
        claude["hooks"]["Stop"][0]["hooks"][0]["command"].get<std::string>(),
        codex["hooks"]["PermissionRequest"][0]["hooks"][0]["command"].get<std::string>(),
        cursor["hooks"]["afterAgentResponse"][0]["command"].get<std::string>(),
        hermes["hooks"]["pre_approval_request"][0]["command"].as<std::string>(),
    };
    for (const auto& c : commands) {
        // A command line can be seen by other processes of the system, so the key must not be part
        // of it.
        EXPECT_EQ(c.find(kKey), std::string::npos) << c;
        // The companion script ends with 0. If the quoting were wrong, the shell would look for a
        // cut or altered path and answer with an error code such as 127.
        auto ran = platform::run_program({"/bin/sh", "-c", c});
        ASSERT_TRUE(ran) << c;
        EXPECT_EQ(*ran, 0) << c;
    }
}

TEST(HookCommands, RunFromAFolderWithABlankAndADollar) {
    auto exe = platform::current_executable();
    ASSERT_TRUE(exe);
    // Unquoted, the blanks would split this path into words; in double quotes the shell would
    // still replace $HOME. Only stronger quoting gets through unchanged.
    const fs::path dir =
        fs::path(testing::TempDir()) / fmt::format("hooks {}", getpid()) / "my $HOME app";
    fs::remove_all(dir.parent_path());
    fs::create_directories(dir);
    // Hook commands name the companion beside the running program. Running a copy from this folder
    // is therefore what brings the awkward path into them; SetUpTestSuite in the copy writes the
    // companion there.
    fs::copy_file(*exe, dir / "connections_test");
    const fs::path log = dir.parent_path() / "companion.log";
    platform::RunOptions options;
    // Reaches the companion through the copied test program and the shell, each of which passes
    // its environment on.
    options.environment = {{"COMPANION_LOG", log.string()}};
    auto run = platform::program_output(
        {(dir / "connections_test").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=Connections.DISABLED_HookCommandsStartTheCompanion"},
        1 << 20, options);
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    // A filter that matches no test also ends with 0, for instance after a rename. This line makes
    // sure that the test really ran.
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
    // One line per command, in the order in which the other test runs them. Each holds just the
    // option, so the path was taken as the program's name and no part of it slipped into the
    // arguments.
    EXPECT_EQ(slurp(log), "--claude-hook\n--codex-hook\n--cursor-reply\n--hermes-hook\n");
    fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace quenlo
